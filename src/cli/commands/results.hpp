#pragma once
// `tamrow results`: theorem statuses (status), a theorem's trace through the
// workspace graph (trace), and persisting the theorem graph (sync).
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"

namespace tamrow::cli::commands {

// `results sync` without an embedder still writes the theorem graph and
// ends with exit status 11 (verdict unknown), naming what it did not index.
Result<std::uint8_t, errors::CommandError> run_results_command(const ResultsArgs& args);

}  // namespace tamrow::cli::commands
