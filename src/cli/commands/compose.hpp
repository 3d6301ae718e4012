#pragma once
// `tamrow compose <QUERY>`: one query fanned out over the semantic, code and
// Lean layers, printed as a summary or as the pack's JSON envelope.
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"

namespace tamrow::cli::commands {

errors::CmdStatus run_compose_command(const ComposeArgs& args);

}  // namespace tamrow::cli::commands
