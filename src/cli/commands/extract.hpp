#pragma once
// `tamrow extract`: the ten claim-extraction subcommands. Each calls one
// operation of the extract library and answers with human lines or one
// compact envelope line ("extract-segment", "extract-batch", ...); `prompt`
// prints its text in both formats. Every failure ends with exit status 1.

#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"

namespace tamrow::cli::commands {

errors::CmdStatus run_extract_command(const ExtractCommand& command);

}  // namespace tamrow::cli::commands
