#pragma once
// The output context: how this run answers (human text or one compact JSON
// line per envelope), chosen once at start-up and read by every command.

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::output {

enum class OutputFormat { Human, Json, NdJson };

// A format name that is not one of ours; `text` is the name in lower case.
struct OutputFormatError {
  std::string text;
  // "unknown output format: {} (want: human, json, ndjson)"
  std::string message() const;
  // Unknown("...")
  std::string debug() const;
};

// Names compared ASCII case-insensitively: human, text, auto -> Human;
// json -> Json; ndjson, jsonl, nd-json -> NdJson. The empty text is unknown.
Result<OutputFormat, OutputFormatError> parse_output_format(std::string_view name);

// Reads one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// The start-up choice: the --format value when given (the environment is not
// read then); else, with TAMROW_FORMAT unset or not valid UTF-8, json on a
// pipe or file and human on a terminal; an empty TAMROW_FORMAT is human;
// any other value is parsed like the option's.
Result<OutputFormat, OutputFormatError> choose_output_format(const std::optional<std::string>& flag,
                                                             bool stdout_is_tty, const EnvLookup& env = process_env);

// Deterministic output is asked for by TAMROW_DETERMINISTIC set to exactly "1".
bool deterministic_value(const std::optional<std::string>& value);
// Reads TAMROW_DETERMINISTIC afresh on every call.
bool is_deterministic();

struct OutputCtx {
  OutputFormat format = OutputFormat::Human;
  bool quiet = false;
  std::uint8_t verbose = 0;
  bool stdout_is_tty = false;
  bool deterministic = false;

  bool machine() const { return format != OutputFormat::Human; }
};

// OutputCtx { format: Json, quiet: false, verbose: 0, stdout_is_tty: false, deterministic: true }
std::string debug_string(const OutputCtx& c);

// Stores the context for the rest of the process; a second call is a
// programming error and stops the process.
void init(const OutputCtx& c);
// The stored context; stops the process when called before init().
const OutputCtx& ctx();
// The stored context, or null before init() (the failure report needs to
// tell the two apart).
const OutputCtx* try_ctx();

}  // namespace tamrow::output
