#pragma once
// `tamrow-daemon --mcp`: builds the engine, chooses the workspace this run
// is bound to, and serves MCP on standard input and output until the
// client closes its end.

#include "base/result.hpp"
#include "daemon/process/cli.hpp"

#include <filesystem>
#include <string>

namespace tamrow::daemon::mcp {

Status run_mcp_mode(const Cli& cli, const std::filesystem::path& data_root);

}  // namespace tamrow::daemon::mcp
