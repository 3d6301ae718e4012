/*
 * Builds the self-description that `tamrow schema` prints, from tables compiled into the program.
 * render_cli_schema first parses the embedded compatibility text, then streams one JSON object
 * through a single writer: the command tree, then the sections produced by the write_* helpers,
 * then the breaking changes and the meta field. The helpers share that writer and depend on the
 * order of calls, since each one adds a member to whatever object is open at the time.
 * print_cli_schema picks the style from the output context and sends the result to standard
 * output.
 */
#include "cli/commands/schema.hpp"

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "cli/errors/codes.hpp"
#include "cli/grammar/grammar.hpp"
#include "cli/grammar/schema.hpp"
#include "output/context.hpp"

#include <array>

namespace tamrow::cli::commands {

namespace {

// Kept as JSON text rather than C++ data so that the document agents read is
// the one the release notes were written against, and so that a broken edit
// of it fails loudly (E9001) instead of shipping a half-filled list.
constexpr std::string_view kCompatJson = R"json({
  "schema_version": 1,
  "changes": [
    {
      "version": "0.2.0",
      "field": "vorlane",
      "kind": "binary-rename",
      "description": "The `vorlane` binary (and every vorlane-prefixed binary) was renamed to `tamrow`. No shim was provided at the old name.",
      "remedy": "Invoke `tamrow` instead of `vorlane`. `VORLANE_*` environment variables are still bridged to their `TAMROW_*` equivalents (see `tamrow-paths::env_bridge`); only the binary name itself has no fallback."
    },
    {
      "version": "0.2.1",
      "field": "GET /healthz",
      "kind": "status-code",
      "description": "The daemon's /healthz now answers 503 (not always 200) when a required subsystem is unhealthy, naming the failing subsystem in the body.",
      "remedy": "Read the JSON body's `ok` field rather than the HTTP status code alone. A 503 still means the daemon process is alive and holding the SQLite FTS5 writer -- callers deciding daemon liveness (not health) must treat any response, 503 included, as reachable."
    }
  ]
}
)json";

// Both members are views, so they must point at text that outlives the table, such as string
// literals or constants.
struct EnvVar {
  std::string_view name;
  std::string_view purpose;
};

// The variables that steer output; the log filter's name is the one the
// logging set-up reads, so the two can never disagree.
const std::array<EnvVar, 3>& env_vars() {
  // Built on the first call and shared afterwards. The size is part of the type, so adding a
  // variable means changing the count here and in the return type.
  static const std::array<EnvVar, 3> vars = {{
      {"TAMROW_FORMAT", "Default value for --format when no flag is given. Accepts human/json/ndjson."},
      {"TAMROW_DETERMINISTIC",
       "When set to \"1\", envelope meta omits timestamp and elapsed_ms for byte-stable output."},
      {log::kFilterEnv, "Override the tracing filter directive selected by --quiet/--verbose."},
  }};
  return vars;
}

// A hand-kept list, printed in this order. Nothing ties it to the code that writes real envelopes,
// so a field added there has to be added here too.
constexpr std::array<std::string_view, 6> kEnvelopeFields = {"ok", "verdict", "data", "diagnostics", "evidence",
                                                             "meta"};
constexpr std::string_view kEnvelopeNotes =
    "Verdict and evidence are present only on verification-emitting commands. `ok` is true for Clean and "
    "Flagged, false for Unknown.";

// Expects the writer to be inside an open object and leaves it there, with one member added. The
// rows come from the table in errors, so a new exit status shows up here without an edit.
void write_exit_codes(json::Writer& w) {
  w.key("exit_codes").begin_array();
  for (const auto& row : errors::EXIT_CODES) {
    w.begin_object();
    w.key("code").unsigned_integer(static_cast<std::uint8_t>(row.code));
    w.key("name").string(row.name);
    w.key("meaning").string(row.meaning);
    w.end_object();
  }
  w.end_array();
}

// Gives both forms of a code, the formatted text and the bare number, so a reader can match
// whichever one it was given.
void write_error_codes(json::Writer& w) {
  w.key("error_codes").begin_array();
  for (auto c : errors::ERROR_CODES) {
    w.begin_object();
    w.key("code").string(errors::format_error_code(c));
    w.key("numeric").unsigned_integer(errors::code_number(c));
    w.key("title").string(errors::error_code_title(c));
    w.end_object();
  }
  w.end_array();
}

// The schema version here is that of the output envelope, not the compatibility document's version
// checked below.
void write_envelope_shape(json::Writer& w) {
  w.key("envelope").begin_object();
  w.key("schema_version").string(output::kSchemaVersion);
  w.key("fields").begin_array();
  for (auto f : kEnvelopeFields) w.string(f);
  w.end_array();
  w.key("notes").string(kEnvelopeNotes);
  w.end_object();
}

void write_envs(json::Writer& w) {
  w.key("envs").begin_array();
  for (const auto& v : env_vars()) {
    w.begin_object();
    w.key("name").string(v.name);
    w.key("purpose").string(v.purpose);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

// Maps JSON member names to struct fields. The strings are the document's keys, so renaming one
// breaks the reading of kCompatJson and changes the printed `breaking_changes` as well.
const json::Record<BreakingChange>& json_record(json::Tag<BreakingChange>) {
  static const auto r = json::Record<BreakingChange>("BreakingChange")
                            .field("version", &BreakingChange::version)
                            .field("field", &BreakingChange::field)
                            .field("kind", &BreakingChange::kind)
                            .field("description", &BreakingChange::description)
                            .field("remedy", &BreakingChange::remedy);
  return r;
}

// Used for reading alone: the renderer encodes the `changes` list by itself, so this record's
// `schema_version` is not printed.
const json::Record<CompatDocument>& json_record(json::Tag<CompatDocument>) {
  static const auto r = json::Record<CompatDocument>("CompatDocument")
                            .field("schema_version", &CompatDocument::schema_version)
                            .field("changes", &CompatDocument::changes);
  return r;
}

std::string_view compat_json_text() { return kCompatJson; }

// Works in two steps, shape first and version second. A well-formed document with schema_version 2
// fails with "unsupported schema_version 2 (expected 1)", while one that also has a different
// shape already fails in the reader with that reader's message.
Result<CompatDocument, errors::CommandError> parse_compat_document(std::string_view text) {
  auto doc = json::from_text<CompatDocument>(text);
  if (!doc) return tl::unexpected(errors::CommandError::malformed_compat_json(doc.error().message()));
  if (doc->schema_version != kCompatSchemaVersion)
    return tl::unexpected(errors::CommandError::malformed_compat_json(
        fmt::format("unsupported schema_version {} (expected {})", doc->schema_version, kCompatSchemaVersion)));
  return std::move(*doc);
}

Result<std::string, errors::CommandError> render_cli_schema(bool machine, const output::EnvelopeMeta& meta,
                                                            std::string_view compat_text) {
  // Parsed before any output is built, which is why `ok` below can be a constant true: a bad
  // document has already returned.
  auto compat = parse_compat_document(compat_text);
  if (!compat) return tl::unexpected(std::move(compat.error()));

  std::string out;
  json::Writer w(out, machine ? json::Style::Compact : json::Style::Pretty);
  w.begin_object();
  w.key("ok").boolean(true);
  w.key("data").begin_object();
  // The key is written here and its value by write_cli_schema; nothing may be written between the
  // two calls.
  w.key("cli");
  grammar::write_cli_schema(w, build_root_command());
  write_exit_codes(w);
  write_error_codes(w);
  write_envelope_shape(w);
  write_envs(w);
  w.key("breaking_changes");
  json::encode(w, compat->changes);
  w.end_object();
  // `data` is closed by now, so meta becomes its sibling at the top level of the envelope.
  output::write_meta_field(w, meta);
  w.end_object();
  out += '\n';
  return out;
}

errors::CmdStatus print_cli_schema() {
  // The compatibility text is left to its default argument, the compiled-in document; passing
  // another text is how a caller can exercise the failure path.
  auto text = render_cli_schema(output::ctx().machine(), output::new_envelope_meta("schema"));
  if (!text) return tl::unexpected(std::move(text.error()));
  if (auto st = output::write_stdout_line(*text); !st) return tl::unexpected(errors::CommandError(st.error()));
  return {};
}

}  // namespace tamrow::cli::commands
