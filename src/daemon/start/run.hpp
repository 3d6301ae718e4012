#pragma once
// The daemon from its command line to its exit status.

#include "base/result.hpp"
#include "base/time.hpp"
#include "daemon/process/cli.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tamrow::daemon {

// What the process prints on standard error when it ends with `e`: "Error: "
// and the outermost step, then, when there are causes, a blank line,
// "Caused by:" and each cause on its own indented line, numbered when there
// are several.
std::string error_report(const Error& e);

// MCP mode, which the program supplies: the MCP server sits above this
// library. Without one, `--mcp` is refused.
using McpModeRunner = std::function<Status(const Cli& cli, const std::filesystem::path& data_root)>;

int run_daemon(int argc, char** argv, const McpModeRunner& mcp = {});

}  // namespace tamrow::daemon
