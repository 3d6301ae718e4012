/*
 * Holds the steps the verifier backends share: limits read from the environment, the artefact
 * located, a tool run under those limits, and its result made into a hashed record. The SymPy
 * check shows the usual order: locate_artefact, run_tool, then finish_record, which also asks the
 * backend for its version. run_tool_raw keeps the kind of a start failure for callers that act on
 * it, and run_tool folds it into an Io error. Version probes go through probe_version instead,
 * with a time limit of their own.
 */
#include "verifier-api/verifier.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <fmt/core.h>

#include <cmath>
#include <cstdlib>

namespace tamrow::verifier {

// These names are written into the hashed text by compute_output_hash, so renaming one changes the
// hash of every record with that status.
std::string_view status_name(VerificationStatus status) {
  switch (status) {
    case VerificationStatus::Verified: return "verified";
    case VerificationStatus::Failed: return "failed";
    case VerificationStatus::NotFound: return "not_found";
    case VerificationStatus::ToolchainError: return "toolchain_error";
  }
  return "failed";
}

std::string VerifierError::message() const {
  switch (kind) {
    case VerifierErrorKind::ToolchainNotFound: return fmt::format("toolchain not found: {}", text);
    case VerifierErrorKind::ArtefactNotFound: return fmt::format("artefact not found: {}", text);
    case VerifierErrorKind::Io: return fmt::format("io error: {}", text);
    case VerifierErrorKind::Encoding: return fmt::format("encoding error: {}", text);
    case VerifierErrorKind::NoRunner:
      return fmt::format("no runner registered for {} (extension {}); registered: {}", text,
                         quoted_debug(extension), registered);
  }
  return text;
}

// Leaves extension and registered empty; message() reads those two only for NoRunner, so an error
// of that kind has to fill them in elsewhere.
VerifierError verifier_error(VerifierErrorKind kind, std::string text) {
  return VerifierError{kind, std::move(text), {}, {}};
}

namespace {

std::optional<std::chrono::milliseconds> seconds_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  const double n = std::strtod(value, &end);
  // The whole value must be a number, so "30s" is refused. Written as !(n > 0), the test also
  // catches NaN, and the upper bound keeps infinity and huge values away from llround.
  if (end == nullptr || *end != '\0' || !(n > 0) || n >= 1e9) return std::nullopt;
  // "1.5" gives 1500 ms. "0.0001" would round to 0 and is raised to 1 ms, so a positive setting
  // never becomes a zero limit.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(n * 1000)));
}

// Characters that would not show as themselves in a message: controls,
// separators other than the blank, invisible formatting marks, private use.
bool prints(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c != 0x20 && text::is_white_space(c)) return false;
  // The soft hyphen, zero-width and direction marks, invisible operators and the byte order mark:
  // left raw, they could make two different texts look the same.
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF)
    return false;
  // From U+F0000 up there are only the two private use planes.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  return true;
}

// Tool output passes through here before it is hashed, so the hash is over the decoded text and
// not the raw bytes.
std::string decode(std::string_view bytes) { return text::from_utf8_lossy(bytes); }

}  // namespace

// A variable that is unset or refused leaves that limit at its default without a message; the two
// are independent.
VerifierSettings verifier_settings_from_env() {
  VerifierSettings s;
  if (auto v = seconds_from_env("TAMROW_VERIFY_TIMEOUT_SECS")) s.check_limit = *v;
  if (auto v = seconds_from_env("TAMROW_VERIFY_PROBE_TIMEOUT_SECS")) s.probe_limit = *v;
  return s;
}

// Six significant digits without trailing zeros: 30000 ms is "30", 1500 ms is "1.5", and 1234567
// ms is "1234.57".
std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

// A verified a.py that printed ok is hashed as
// {"artefact":"a.py","entry":null,"status":"verified","stdout":"ok","verifier":"sympy"}. Any
// change to keys, order or spacing breaks every pinned hash.
std::string compute_output_hash(std::string_view verifier, std::string_view artefact,
                                const std::optional<std::string>& entry, VerificationStatus status,
                                std::string_view hashed_text) {
  // Keys in byte order, no blanks; json::append_quoted escapes exactly the
  // quote, the backslash and the characters below U+0020, so U+007F and
  // every non-ASCII character stay raw UTF-8, as the pinned hashes expect.
  std::string j = "{\"artefact\":";
  json::append_quoted(j, artefact);
  j += ",\"entry\":";
  // An absent entry is a bare null, so it cannot hash like an entry whose name is the text null.
  if (entry) json::append_quoted(j, *entry);
  else j += "null";
  j += ",\"status\":";
  json::append_quoted(j, status_name(status));
  j += ",\"stdout\":";
  json::append_quoted(j, hashed_text);
  j += ",\"verifier\":";
  json::append_quoted(j, verifier);
  j += "}";
  return hash::sha256_hex(j);
}

// A value that is not valid UTF-8 is treated as if it were unset.
std::string resolve_python() {
  const char* value = std::getenv("TAMROW_PYTHON");
  if (value != nullptr && text::is_valid_utf8(value)) return value;
  return "python3";
}

std::string quoted_debug(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto d = text::decode_next(s, pos);
    const char32_t c = d.cp;
    pos += d.length;
    if (tamrow::json::append_debug_escape(out, c)) continue;
    // What prints is this file's own measure (prints above), not
    // json::debug_quoted's Unicode categories, so the texts stay as they were.
    if (prints(c)) text::append_utf8(out, c);
    else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
  out += "\"";
  return out;
}

VResult<std::filesystem::path> locate_artefact(const std::filesystem::path& root, const VerificationRequest& request) {
  // The artefact enters the output hash as text; a path that is not UTF-8
  // has no faithful text, so it is refused before anything runs.
  if (!text::is_valid_utf8(request.artefact))
    return tl::unexpected(verifier_error(VerifierErrorKind::Encoding,
                                         fmt::format("artefact path is not valid UTF-8: {}",
                                                     text::from_utf8_lossy(request.artefact))));
  std::filesystem::path path = root / std::filesystem::path(request.artefact);
  // Only existence is tested, so a directory passes too and it is left to the tool to refuse it.
  if (!fs::stat_of(path)) return tl::unexpected(verifier_error(VerifierErrorKind::ArtefactNotFound, fs::display(path)));
  return path;
}

// An error here means that proc::run itself failed. A non-zero exit, a timeout or too much output
// comes back as a ToolRun, for the caller to judge.
Result<ToolRun, proc::RunError> run_tool_raw(std::vector<std::string> argv, const VerifierSettings& settings) {
  proc::RunOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = proc::Input::Null;
  o.timeout = settings.check_limit;
  o.max_output = settings.max_output;
  // The tool stays in our process group: an interrupt at the terminal stops
  // a long solver run together with us instead of leaving it behind.
  const auto start = std::chrono::steady_clock::now();
  auto ran = proc::run(o);
  const auto end = std::chrono::steady_clock::now();
  if (!ran) return tl::unexpected(std::move(ran.error()));
  ToolRun t;
  t.runtime_ms = end < start ? 0
                             : static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  t.out = decode(ran->out);
  t.err = decode(ran->err);
  t.exited_zero = ran->success();
  std::string note;
  // One note at most: a run with both flags set is reported as timed out.
  if (ran->timed_out) note = fmt::format("timed out after {} s", seconds_text(settings.check_limit));
  else if (ran->output_capped)
    note = fmt::format("output exceeded {} bytes; the check was stopped", settings.max_output);
  if (!note.empty()) {
    t.stopped = true;
    t.stop_note = note;
    // Puts the note on a line of its own: "abc" becomes "abc", a newline and the note. A backend
    // that hashes err therefore hashes the note as well.
    if (!t.err.empty() && t.err.back() != '\n') t.err += '\n';
    t.err += note;
  }
  return t;
}

// For callers that need only the message; run_numerics_script uses run_tool_raw because it must
// tell a missing program from other failures.
VResult<ToolRun> run_tool(std::vector<std::string> argv, const VerifierSettings& settings) {
  auto ran = run_tool_raw(std::move(argv), settings);
  if (!ran) return tl::unexpected(verifier_error(VerifierErrorKind::Io, ran.error().message()));
  return std::move(*ran);
}

// Failing to start, running out of time and a non-zero exit all become ToolchainNotFound, told
// apart by their text alone.
VResult<std::string> probe_version(std::vector<std::string> argv, std::string_view failed_text,
                                   const VerifierSettings& settings) {
  // Kept for the messages, since argv is moved into the options below.
  const std::string program = argv.empty() ? std::string() : argv.front();
  proc::RunOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = proc::Input::Null;
  o.timeout = settings.probe_limit;
  o.max_output = settings.max_output;
  auto ran = proc::run(o);
  if (!ran)
    return tl::unexpected(
        verifier_error(VerifierErrorKind::ToolchainNotFound, fmt::format("{}: {}", program, ran.error().message())));
  if (ran->timed_out)
    return tl::unexpected(verifier_error(
        VerifierErrorKind::ToolchainNotFound,
        fmt::format("{}: timed out after {} s", program, seconds_text(settings.probe_limit))));
  if (!ran->success()) return tl::unexpected(verifier_error(VerifierErrorKind::ToolchainNotFound, std::string(failed_text)));
  return std::string(text::trim(decode(ran->out)));
}

// The status must be final, as it is hashed. hashed_text must not be a view into out or err when
// the caller moves those in, which is why the backends pass a separate string.
VerificationRecord finish_record(const Verifier& backend, const VerificationRequest& request,
                                 VerificationStatus status, std::string_view hashed_text, std::string out,
                                 std::string err, std::uint64_t runtime_ms) {
  VerificationRecord r;
  r.verifier = std::string(backend.name());
  r.artefact = request.artefact;
  r.entry = request.entry;
  r.status = status;
  r.output_hash = compute_output_hash(r.verifier, request.artefact, request.entry, status, hashed_text);
  r.stdout_text = std::move(out);
  r.stderr_text = std::move(err);
  r.runtime_ms = runtime_ms;
  // Starts the tool once more for each record. A failed probe only gives "unknown": the version is
  // not hashed, and neither the status nor runtime_ms changes.
  auto v = backend.version();
  r.version = v ? std::move(*v) : std::string("unknown");
  return r;
}

}  // namespace tamrow::verifier
