#include "daemon/mcp/run_mcp.hpp"

#include "base/ids.hpp"
#include "base/log.hpp"
#include "daemon/lib/engine.hpp"
#include "daemon/mcp/server.hpp"
#include "paths/install.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tamrow::daemon::mcp {

namespace {

constexpr const char* kTarget = "tamrow_daemon";

// The workspace this run serves, in its upper-case text form.
Result<std::string, Error> bound_workspace(const Cli& cli) {
  if (cli.workspace) {
    auto id = ids::Ulid::parse(*cli.workspace);
    if (!id)
      return tl::unexpected(
          Error(fmt::format("invalid --workspace id {}: invalid ULID: {}", *cli.workspace, ids::to_string(id.error()))));
    return id->to_string();
  }
  return ids::Ulid::generate().to_string();
}

}  // namespace

Status run_mcp_mode(const Cli& cli, const std::filesystem::path& data_root) {
  auto engine = new_engine(data_root, cli.worker, paths::current_exe());
  auto workspace = bound_workspace(cli);
  if (!workspace) return tl::unexpected(workspace.error());
  log::info(kTarget, "tamrow-daemon MCP stdio mode", {{"workspace", *workspace}});

  auto server = build_mcp_server(engine, *workspace, server_settings_from_env());
  if (!server) return tl::unexpected(server.error());

  // The protocol gets a private copy of standard output; standard output
  // itself then points at standard error, so a stray print or a child that
  // inherits it can never corrupt the message stream.
  const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0) return tl::unexpected(Error::from_errno(errno, "mcp: duplicate standard output"));
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int err = errno;
    ::close(protocol_fd);
    return tl::unexpected(Error::from_errno(err, "mcp: point standard output at standard error"));
  }
  auto served = serve_mcp(std::make_shared<const McpServer>(std::move(*server)), STDIN_FILENO, protocol_fd);
  ::close(protocol_fd);
  return served;
}

}  // namespace tamrow::daemon::mcp
