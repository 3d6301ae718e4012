#pragma once
// `tamrow numerics`: every \numverify check the compiled manuscript
// declares, run through the runner of its script's language, reported and
// recorded in the workspace graph.
#include "cli/errors/fatal.hpp"

namespace tamrow::cli::commands {
errors::CmdStatus run_numerics();
}  // namespace tamrow::cli::commands
