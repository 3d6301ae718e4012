#pragma once
// `tamrow build`: the style checks as a gate, xelatex, biber, xelatex
// twice, and the checks again on the fresh log.

#include "cli/errors/fatal.hpp"

namespace tamrow::cli::commands {

// Runs in the current directory, whose latex/ holds main.tex. Error
// findings in either check run end the process with status 10.
errors::CmdStatus run_build_command();

}  // namespace tamrow::cli::commands
