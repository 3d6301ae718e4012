#pragma once
// `tamrow explain`: the title and explanation of one error code, or the
// index of the whole taxonomy. Reads only the compiled-in tables.

#include "base/result.hpp"
#include "cli/errors/codes.hpp"
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"
#include "output/envelope.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tamrow::cli::commands {

// Why a code text was not accepted.
struct ErrorCodeParseError {
  enum class Kind {
    MissingPrefix,  // `text`: the whole text as typed
    NotANumber,     // `text`: what followed the first letter
    UnknownCode,    // `number`: the parsed number
  };
  Kind kind = Kind::MissingPrefix;
  std::string text;
  std::uint32_t number = 0;

  std::string message() const;
};

// "E3002", "e3002", "E03002", "E+3002" and "E5" style texts: the letter E in
// either case, then an unsigned 32-bit decimal with an optional "+".
Result<errors::ErrorCode, ErrorCodeParseError> parse_error_code(std::string_view text);

using MetaFactory = std::function<output::EnvelopeMeta(std::string_view command)>;

// What the command prints: human lines, or one envelope line (`machine`).
// Fails, printing nothing, when the code is missing or not accepted.
Res<std::string> render_explain(const ExplainArgs& args, bool machine,
                                const MetaFactory& make_meta = output::new_envelope_meta);

// Writes the answer on standard output in the active format.
errors::CmdStatus run_explain(const ExplainArgs& args);

}  // namespace tamrow::cli::commands
