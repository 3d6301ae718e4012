/*
 * Picks the run's output format and keeps the one process-wide context that commands read back.
 * choose_output_format decides which text names the format and leaves the reading of that text to
 * parse_output_format, so the option and the variable accept the same names. The caller fills an
 * OutputCtx and hands it to init once; after that ctx and try_ctx give out the same stored object.
 */
#include "output/context.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <atomic>
#include <cstdlib>

namespace tamrow::output {

namespace {
std::string_view format_debug(OutputFormat f) {
  switch (f) {
    case OutputFormat::Human: return "Human";
    case OutputFormat::Json: return "Json";
    case OutputFormat::NdJson: return "NdJson";
  }
  return "Human";
}

// Written only by init, before g_ctx_set becomes true; readers must test the flag first. The
// release store there pairs with the acquire loads here, so a thread that sees true also sees the
// whole context.
OutputCtx g_ctx;
std::atomic<bool> g_ctx_set{false};
}  // namespace

std::string OutputFormatError::message() const {
  return fmt::format("unknown output format: {} (want: human, json, ndjson)", text);
}

std::string OutputFormatError::debug() const {
  std::string q = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return "Unknown(" + q + "\")";
}

Result<OutputFormat, OutputFormatError> parse_output_format(std::string_view name) {
  const std::string n = text::ascii_lower(name);
  if (n == "human" || n == "text" || n == "auto") return OutputFormat::Human;
  if (n == "json") return OutputFormat::Json;
  if (n == "ndjson" || n == "jsonl" || n == "nd-json") return OutputFormat::NdJson;
  return tl::unexpected(OutputFormatError{n});
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may overwrite or free what getenv
  // points to.
  return std::string(v);
}

Result<OutputFormat, OutputFormatError> choose_output_format(const std::optional<std::string>& flag,
                                                             bool stdout_is_tty, const EnvLookup& env) {
  // An empty flag still counts as given and fails in the parser, unlike an empty variable, which
  // means human.
  if (flag) return parse_output_format(*flag);
  const std::optional<std::string> v = env("TAMROW_FORMAT");
  if (!v || !text::is_valid_utf8(*v)) return stdout_is_tty ? OutputFormat::Human : OutputFormat::Json;
  // Has to come before the parse, which would refuse the empty text.
  if (v->empty()) return OutputFormat::Human;
  return parse_output_format(*v);
}

bool deterministic_value(const std::optional<std::string>& value) { return value && *value == "1"; }

bool is_deterministic() { return deterministic_value(process_env("TAMROW_DETERMINISTIC")); }

std::string debug_string(const OutputCtx& c) {
  // Doubled braces print as single ones, and verbose prints as a number although it is one byte
  // wide.
  return fmt::format("OutputCtx {{ format: {}, quiet: {}, verbose: {}, stdout_is_tty: {}, deterministic: {} }}",
                     format_debug(c.format), c.quiet, c.verbose, c.stdout_is_tty, c.deterministic);
}

void init(const OutputCtx& c) {
  // Tested before the assignment, so a second call stops before it can change an object that ctx
  // has already handed out by reference.
  if (g_ctx_set.load(std::memory_order_acquire))
    log::panic("io::init called twice (this is a programmer error): " + debug_string(c));
  g_ctx = c;
  g_ctx_set.store(true, std::memory_order_release);
}

const OutputCtx& ctx() {
  if (!g_ctx_set.load(std::memory_order_acquire)) log::panic("io::ctx called before io::init (this is a programmer error)");
  return g_ctx;
}

const OutputCtx* try_ctx() { return g_ctx_set.load(std::memory_order_acquire) ? &g_ctx : nullptr; }

}  // namespace tamrow::output
