#pragma once
// `tamrow-daemon --mcp`: builds the engine, chooses the workspace this run
// is bound to, and serves MCP on standard input and output until the
// client closes its end.

#include "base/result.hpp"
#include "daemon/lib/cli.hpp"

#include <filesystem>
#include <string>

namespace tamrow::daemon::mcp {

Status run_mcp_mode(const Cli& cli, const std::filesystem::path& data_root);

// Who holds the writer lock of <data root>/rag, read from /proc/locks and
// the holder's command line: "tamrow-daemon (pid N, socket S)", with
// "TCP on 127.0.0.1" for a daemon started with --tcp, "<program> (pid N)"
// for another program, "another process" when the holder cannot be found.
std::string describe_index_writer(const std::filesystem::path& data_root);

// Why a session beside that writer refuses its write tools, and what to do.
std::string read_only_session_text(const std::filesystem::path& data_root);

}  // namespace tamrow::daemon::mcp
