#pragma once
// `tamrow formalize`: the formal CI between a manuscript's LaTeX theorems
// and the Lean declarations bound to them (check, status), and the sign-off
// that records a person's approval in the formalization lock (approve,
// receipt).
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"

namespace tamrow::cli::commands {

errors::CmdStatus run_formalize_command(const FormalizeCommand& cmd);

}  // namespace tamrow::cli::commands
