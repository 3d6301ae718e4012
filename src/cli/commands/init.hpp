#pragma once
// `tamrow init <name>`: makes the current directory a project workspace.
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"

namespace tamrow::cli::commands {
errors::CmdStatus run_init(const Init& args);
}  // namespace tamrow::cli::commands
