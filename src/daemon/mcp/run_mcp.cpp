#include "daemon/mcp/run_mcp.hpp"

#include "base/ids.hpp"
#include "base/log.hpp"
#include "daemon/lib/background.hpp"
#include "daemon/lib/engine.hpp"
#include "daemon/lib/gpu.hpp"
#include "daemon/lib/monitor.hpp"
#include "daemon/lib/ticker.hpp"
#include "daemon/lib/workspaces.hpp"
#include "daemon/mcp/server.hpp"
#include "paths/install.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/core.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tamrow::daemon::mcp {

namespace {

constexpr const char* kRunMcpTarget = "tamrow_daemon";

}  // namespace

Status run_mcp_mode(const Cli& cli, const std::filesystem::path& data_root) {
  auto built = new_engine(data_root, cli.worker, paths::current_exe());
  if (!built) return tl::unexpected(built.error());
  auto engine = *built;
  if (auto n = rehydrate_workspaces(*engine); n) {
    log::info(kRunMcpTarget, "rehydrated workspaces from disk",
              {{"n", std::to_string(*n)}, {"path", (data_root / "workspaces").string()}});
  } else {
    log::error(kRunMcpTarget, "rehydration failed; continuing with empty registry", {{"error", n.error().message()}});
  }
  start_ml_worker_warm_up(*engine);
  auto chosen = choose_workspace(*engine, cli.workspace);
  if (!chosen) return tl::unexpected(chosen.error());
  const std::string workspace = chosen->to_string();
  // The background tasks' passes block on the network: they run on a pool
  // of their own, which outlives the ticker that schedules them.
  boost::asio::thread_pool pool(2);
  // The reaper's timers run on a thread of their own for as long as this
  // mode serves.
  ThreadTicker ticker;
  if (auto idle = gpu_idle_timeout_from_env()) start_gpu_idle_reaper(ticker, engine, *idle);
  start_index_saver(ticker, engine, [](std::function<void()> work) { work(); });
  log::info(kRunMcpTarget, "tamrow-daemon MCP stdio mode", {{"workspace", workspace}});

  auto server = build_mcp_server(engine, workspace, server_settings_from_env());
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
  // Started only now that standard output is no longer the protocol's.
  start_background_tasks(
      ticker, [&pool](std::function<void()> work) { boost::asio::post(pool, std::move(work)); }, RunMode::Mcp);
  auto served = serve_mcp(std::make_shared<const McpServer>(std::move(*server)), STDIN_FILENO, protocol_fd);
  ::close(protocol_fd);
  // A pass under way ends while the ticker it schedules its next turn on
  // still runs; passes not yet begun are dropped.
  pool.stop();
  pool.join();
  return served;
}

}  // namespace tamrow::daemon::mcp
