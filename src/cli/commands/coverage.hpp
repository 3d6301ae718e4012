#pragma once
// `tamrow coverage`: how many of the workspace's claims are backed, and
// which theorems are not yet proven.
#include "cli/errors/fatal.hpp"
#include "project/workspace_ops.hpp"

#include <string>

namespace tamrow::cli::commands {

// The human report (styled words when `styled`).
std::string render_coverage(const project::CoverageReport& r, bool styled);

errors::CmdStatus run_coverage();

}  // namespace tamrow::cli::commands
