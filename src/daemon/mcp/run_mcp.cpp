#include "daemon/mcp/run_mcp.hpp"

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/json_value.hpp"
#include "base/log.hpp"
#include "daemon/background/background.hpp"
#include "daemon/background/monitor.hpp"
#include "daemon/mcp/daemon_link.hpp"
#include "daemon/mcp/server.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/gpu.hpp"
#include "daemon/ops/health.hpp"
#include "daemon/ops/index_writer.hpp"
#include "daemon/ops/workspaces.hpp"
#include "daemon/process/ticker.hpp"
#include "paths/install.hpp"
#include "rag/index.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <chrono>
#include <utility>
#include <variant>
#include <vector>

namespace tamrow::daemon::mcp {

namespace {

constexpr const char* kRunMcpTarget = "tamrow_daemon";
// How often a session that is not sending to a daemon looks for one: a
// look is a stat of the socket and the port file, and a health request
// only when one is there.
constexpr std::chrono::seconds kDaemonLookInterval{1};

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
  // Taking the root back from a daemon that went away: what it made meanwhile
  // is registered here too.
  engine->on_index_taken = [weak = std::weak_ptr<Engine>(engine)] {
    if (auto taken = weak.lock())
      if (auto n = rehydrate_workspaces(*taken); !n)
        log::error(kRunMcpTarget, "re-indexing the workspaces failed", {{"error", n.error().message()}});
  };
  static time::RealSleeper sleeper;
  const auto places = daemon_places(data_root, cli.socket);
  auto link = std::make_shared<DaemonLink>(engine, places, sleeper);
  const auto first = link->route();
  // With a daemon on the root, a new workspace is the daemon's: it knows it
  // from its creation on.
  std::function<Res<hypergraph::Ulid>()> create_at_daemon;
  if (first.where == Where::Daemon) create_at_daemon = [&link]() -> Res<hypergraph::Ulid> {
    auto sent = link->send({"/workspaces", json::json::object()});
    if (!sent) return tl::unexpected(std::move(sent.error()).context("create a workspace at the daemon"));
    if (!*sent) return fail("create a workspace at the daemon: the daemon stopped answering");
    if ((*sent)->status != 201) return tl::unexpected(daemon_client::daemon_status_error((*sent)->status, (*sent)->body)
                                                          .context("create a workspace at the daemon"));
    auto reply = json::parse_sorted((*sent)->body);
    if (!reply || !reply->is_object() || !reply->contains("id") || !(*reply)["id"].is_string())
      return failf("create a workspace at the daemon: unexpected reply {}", (*sent)->body);
    auto id = hypergraph::Ulid::parse((*reply)["id"].get<std::string>());
    if (!id) return failf("create a workspace at the daemon: unexpected reply {}", (*sent)->body);
    return *id;
  };
  auto chosen = choose_workspace(*engine, cli.workspace, create_at_daemon);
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
  // A daemon that appears on the root gets it without waiting for a call,
  // within a second: until then its writes are refused.
  every(ticker, kDaemonLookInterval, [link] { (void)link->route(); });
  log::info(kRunMcpTarget, "tamrow-daemon MCP stdio mode", {{"workspace", workspace}});

  auto server = build_mcp_server(engine, workspace, server_settings_from_env());
  if (!server) return tl::unexpected(server.error());
  server->link = link;
  // Another process writes the index and no daemon serves the root to send
  // writes to: every write tool refuses before it stores anything, and says
  // who, until that process lets go.
  if (first.where == Where::ReadOnlyHere)
    log::warn(kRunMcpTarget, "write tools refused for this session", {{"reason", read_only_session_text(data_root)}});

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
  // A daemon that came up while this session wrote the root takes it now,
  // not at its next health check.
  if (index_writable(*engine))
    if (auto daemon = find_daemon(places)) {
      if (auto released = release_index_writer(*engine); !released)
        log::warn(kRunMcpTarget, "handing the index over at exit failed", {{"error", released.error().message()}});
      daemon_client::DaemonClientOptions opts;
      opts.read_timeout = daemon_client::kHealthzReadTimeout;
      if (auto ready = daemon_client::daemon_get(*daemon, "/readyz", opts)) (void)ready->read_body();
    }
  return served;
}

}  // namespace tamrow::daemon::mcp
