#pragma once
// `tamrow materialize`: the manuscript's bibliography and claim records into
// the workspace graph.
#include "cli/errors/fatal.hpp"

namespace tamrow::cli::commands {
errors::CmdStatus run_materialize();
}  // namespace tamrow::cli::commands
