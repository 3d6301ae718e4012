#pragma once
// `tamrow results`: theorem statuses (status), a theorem's trace through the
// workspace graph (trace), and persisting the theorem graph (sync).
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"

namespace tamrow::cli::commands {

errors::CmdStatus run_results_command(const ResultsArgs& args);

}  // namespace tamrow::cli::commands
