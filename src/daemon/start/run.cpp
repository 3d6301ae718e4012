#include "daemon/start/run.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/setting.hpp"
#include "base/version.hpp"
#include "daemon/background/background.hpp"
#include "daemon/background/monitor.hpp"
#include "daemon/background/zotero_sync.hpp"
#include "daemon/client/daemon_client.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/gpu.hpp"
#include "daemon/ops/workspaces.hpp"
#include "daemon/process/cli.hpp"
#include "daemon/process/logging.hpp"
#include "daemon/process/setup.hpp"
#include "daemon/process/start_time.hpp"
#include "daemon/process/ticker.hpp"
#include "daemon/routes/routes.hpp"
#include "daemon/server/server.hpp"
#include "paths/env_bridge.hpp"
#include "paths/install.hpp"
#include "paths/paths.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tamrow::daemon {

namespace asio = boost::asio;

namespace {

constexpr const char* kRunTarget = "tamrow_daemon";

// Threads of the blocking pool, where every reply that does file, index or
// model work is made. A reply that waits (for a group of claims to be
// stored, for the model) holds its thread meanwhile, so the pool is sized
// for requests in flight, not for cores: with only a few threads, the
// requests beyond them queue before their work starts, and claims cannot
// gather into groups larger than the pool.
constexpr std::size_t kBlockingThreads = 64;

// A whole unsigned decimal number, an optional leading "+", nothing else.
std::optional<std::uint64_t> env_count(const char* name) {
  const char* v = std::getenv(name);
  return v ? setting::parse_unsigned(v) : std::nullopt;
}

// The connection limits, which tests and unusual deployments may narrow.
ServerLimits limits_from_env() {
  ServerLimits l;
  auto ms = [](const char* name, std::chrono::milliseconds& slot) {
    if (auto n = env_count(name); n && *n > 0) slot = std::chrono::milliseconds(*n);
  };
  ms("TAMROW_DAEMON_IDLE_TIMEOUT_MS", l.idle_timeout);
  ms("TAMROW_DAEMON_HEADER_TIMEOUT_MS", l.header_timeout);
  ms("TAMROW_DAEMON_BODY_TIMEOUT_MS", l.body_timeout);
  ms("TAMROW_DAEMON_WRITE_TIMEOUT_MS", l.write_timeout);
  if (auto n = env_count("TAMROW_DAEMON_MAX_CONNECTIONS"); n && *n > 0) l.max_connections = *n;
  // Connections stop short of the descriptor limit, so accept never fails
  // for want of one while a surplus client can still be answered.
  l.max_connections = connection_cap(l.max_connections, raise_descriptor_limit());
  return l;
}

int fail_start(const Error& e) {
  log::error(kRunTarget, "start-up failed", {{"error", e.message()}});
  log::drain_before_exit();
  const std::string report = error_report(e);
  std::fputs(report.c_str(), stderr);
  return 1;
}

// The library sync of start-up, deep and unforced, over the configured
// library (else .tamrow/library under the working directory). A daemon
// without a library gets zero counts before any model is loaded.
void start_up_sync(std::shared_ptr<Engine> engine) {
  auto configured = paths::resolve_library_root();
  const std::filesystem::path root = configured ? *configured : std::filesystem::path(".tamrow/library");
  auto report = sync_library(*engine, root, true, false, {});
  if (!report) {
    log::warn(kRunTarget, "library sync failed; continuing", {{"error", report.error().message()}});
    return;
  }
  log::info(kRunTarget, "synced citation library",
            {{"entries", std::to_string(report->entries)}, {"units", std::to_string(report->units)}});
}

}  // namespace

std::string error_report(const Error& e) {
  if (e.steps().empty()) return fmt::format("Error: {}\n", e.cause());
  std::vector<std::string> causes(e.steps().begin() + 1, e.steps().end());
  causes.push_back(e.cause());
  std::string out = fmt::format("Error: {}\n\nCaused by:\n", e.steps().front());
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += causes.size() == 1 ? fmt::format("    {}\n", causes[i]) : fmt::format("    {}: {}\n", i, causes[i]);
  }
  return out;
}

namespace {

int run_daemon_unguarded(int argc, char** argv, const McpModeRunner& mcp) {
  // Before anything opens a file: a closed standard stream would otherwise
  // hand its descriptor to the lock or the log file, and the console log
  // would be written into it.
  proc::reopen_closed_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);
  paths::bridge_legacy_env_vars();

  auto root = paths::resolve_data_root();
  // Without a data root there is nowhere for a crash report; the default
  // output stays.
  if (root) log::install_crash_log_hook(*root / "logs", kProgramVersion);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_cli(args, paths::home_dir());
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->code;
  }
  const Cli cli = std::get<Cli>(parsed);

  // The one REST daemon of a data root is decided before the log is opened:
  // a second one refused here says so on its own standard error only, and
  // the running daemon's log keeps no error of a process that never served.
  // A data root that another account made a folder in, or may change, is
  // refused here too, in either mode, before a log line is written into it.
  std::optional<fs::FileLock> instance;
  if (root && cli.mcp) {
    if (auto held = fs::hold_private_tree(*root, *root, fs::MissingDirs::Leave); !held) {
      std::fputs(error_report(held.error()).c_str(), stderr);
      return 1;
    }
  } else if (root) {
    auto taken = acquire_instance_lock(*root);
    if (!taken) {
      std::fputs(error_report(taken.error()).c_str(), stderr);
      return 1;
    }
    instance = std::move(*taken);
  }

  auto logging = init_daemon_logging(
      daemon_log_options_from_env(cli.mcp, root ? std::optional(*root / "logs") : std::nullopt));
  if (!logging) {
    std::fprintf(stderr, "Error: %s\n", logging.error().message().c_str());
    return 1;
  }
  std::optional<log::WriterGuard> log_guard = std::move(*logging);
  struct GuardRelease {
    std::optional<log::WriterGuard>& g;
    ~GuardRelease() {
      if (g) log::shut_down_log_writer(*g);
    }
  } release{log_guard};
  note_daemon_started();

  if (!root) return fail_start(root.error());
  // The library either mode syncs and serves: one in the data root that
  // another account made or may change stops the start, before a
  // workspace is made, rather than a daemon that serves without it.
  if (auto library = paths::resolve_library_root()) {
    if (auto held = paths::hold_data_dir(*library, paths::DataUse::Read); !held)
      return fail_start(std::move(held.error()).context(fmt::format("open library at {}", fs::display(*library))));
  }
  if (cli.mcp) {
    if (!mcp) return fail_start(Error("MCP mode (--mcp) is not part of this program"));
    if (auto served = mcp(cli, *root); !served) return fail_start(served.error());
    log::info(kRunTarget, "stopped");
    return 0;
  }

  // The soft limit on descriptors is raised first: how many workspace
  // stores stay open is drawn from it.
  (void)raise_descriptor_limit();
  // The workspace graphs are read while the index opens: over many claims
  // each is a large part of the time before the daemon listens.
  auto ahead = std::async(std::launch::async, [dir = *root] { return read_workspaces_ahead(dir); });
  auto built = new_engine(*root, cli.worker, paths::current_exe());
  if (!built) return fail_start(built.error());
  auto engine = *built;
  if (auto n = rehydrate_workspaces(*engine, time::system_clock(), ahead.get()); n) {
    log::info(kRunTarget, "rehydrated workspaces from disk",
              {{"n", std::to_string(*n)}, {"path", (*root / "workspaces").string()}});
  } else {
    log::error(kRunTarget, "rehydration failed; continuing with empty registry", {{"error", n.error().message()}});
  }
  start_ml_worker_warm_up(*engine);

  asio::io_context io;
  asio::thread_pool pool(kBlockingThreads);
  // A daemon that started beside another writer of the index does what
  // start-up skipped once the index is its own: the workspaces indexed
  // again and the library synced.
  engine->on_index_taken = [weak = std::weak_ptr<Engine>(engine), &pool] {
    asio::post(pool, [weak] {
      auto taken = weak.lock();
      if (!taken) return;
      if (auto n = rehydrate_workspaces(*taken); !n)
        log::error(kRunTarget, "re-indexing the workspaces failed", {{"error", n.error().message()}});
      start_up_sync(taken);
    });
  };
  AsioTicker ticker(io);
  if (auto idle = gpu_idle_timeout_from_env()) start_gpu_idle_reaper(ticker, engine, *idle);

  auto state = std::make_shared<ServerState>(io, pool);
  state->limits = limits_from_env();
  ConnectionLoops loops(proc::usable_cores());
  state->loops = &loops;

  std::optional<Listener> listener;
  std::filesystem::path socket_path;
  ino_t socket_inode = 0;
  // The files this daemon writes into the data root, each with what it
  // wrote: where it listens, and a TCP daemon's port and token.
  std::vector<std::pair<std::filesystem::path, std::string>> own_files;
  daemon_client::DaemonListening listening{.pid = static_cast<long>(::getpid())};

  if (!cli.tcp) {
    socket_path = cli.socket ? *cli.socket : *root / "daemon.sock";
    if (auto dir = prepare_socket_dir(socket_path); !dir) {
      log::warn(kRunTarget, "failed to restrict daemon socket directory permissions",
                {{"error", dir.error().message()}, {"parent", socket_path.parent_path().string()}});
    }
    log::info(kRunTarget, "tamrow-daemon listening (REST over Unix socket)", {{"socket", socket_path.string()}});
    if (auto cleared = clear_stale_socket(socket_path); !cleared) return fail_start(cleared.error());
    if (socket_path.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
      return fail_start(Error(fmt::format("socket path {} is too long for a Unix socket", fs::display(socket_path))));
    }
    boost::system::error_code ec;
    auto& acceptor = listener.emplace(std::in_place_type<asio::local::stream_protocol::acceptor>, io);
    auto& unix_acceptor = std::get<asio::local::stream_protocol::acceptor>(acceptor);
    asio::local::stream_protocol::endpoint ep(socket_path.string());
    if (unix_acceptor.open(ep.protocol(), ec); !ec) unix_acceptor.bind(ep, ec);
    if (!ec) unix_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail_start(Error(fmt::format("listen on {}: {}", fs::display(socket_path), ec.message())));
    if (::chmod(socket_path.c_str(), 0600) != 0) {
      return fail_start(Error::from_errno(errno, fmt::format("restrict {} to 0600", fs::display(socket_path))));
    }
    if (auto st = fs::lstat_of(socket_path)) socket_inode = st->st_ino;
    listening.where = std::filesystem::absolute(socket_path);
    state->log_name = "tamrow-daemon connection terminated";
  } else {
    const std::string token = make_token();
    auto token_path = paths::daemon_token_path();
    if (!token_path) return fail_start(token_path.error());
    if (auto wrote = write_token_file(*token_path, token); !wrote) {
      return fail_start(std::move(wrote.error()).context(fmt::format("write {}", fs::display(*token_path))));
    }
    auto port_path = paths::daemon_port_path();
    if (!port_path) return fail_start(port_path.error());
    boost::system::error_code ec;
    auto& acceptor = listener.emplace(std::in_place_type<asio::ip::tcp::acceptor>, io);
    auto& tcp_acceptor = std::get<asio::ip::tcp::acceptor>(acceptor);
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    if (tcp_acceptor.open(ep.protocol(), ec); !ec) tcp_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) tcp_acceptor.bind(ep, ec);
    if (!ec) tcp_acceptor.listen(128, ec);
    if (ec) return fail_start(Error(fmt::format("listen on 127.0.0.1: {}", ec.message())));
    const auto port = tcp_acceptor.local_endpoint(ec).port();
    if (ec) return fail_start(Error(fmt::format("read the bound port: {}", ec.message())));
    if (auto wrote = write_port_file(*port_path, port); !wrote) {
      return fail_start(std::move(wrote.error()).context(fmt::format("write {}", fs::display(*port_path))));
    }
    own_files = {{*token_path, token}, {*port_path, std::to_string(port)}};
    listening.where = port;
    log::info(kRunTarget, "tamrow-daemon listening (REST over loopback TCP)",
              {{"port", std::to_string(port)}, {"port_file", port_path->string()}});
    state->token = token;
    state->log_name = "tamrow-daemon TCP connection terminated";
  }

  // Where this daemon listens, for the sessions and commands on its root
  // that look for it: its socket need not be the default one, and a TCP
  // daemon's command line names no port.
  {
    const auto listen_path = *root / std::string(daemon_client::kListenFile);
    const std::string record = daemon_client::listening_json(listening);
    if (auto wrote = fs::write_file_atomic(listen_path, record, fs::AtomicWriteOptions{.mode = 0600}); !wrote)
      return fail_start(std::move(wrote.error()).context(fmt::format("write {}", fs::display(listen_path))));
    own_files.emplace_back(listen_path, record);
  }

  // Connections wait in the backlog until the first report is in; later
  // checks run on the blocking pool, never on an I/O thread.
  (void)probe_health(*engine, kProbeTimeout);  // stored in the engine
  start_health_loop(ticker, engine, [&pool](std::function<void()> work) { asio::post(pool, std::move(work)); });
  start_index_saver(ticker, engine, [&pool](std::function<void()> work) { asio::post(pool, std::move(work)); });
  asio::post(pool, [engine] { start_up_sync(engine); });

  const BlockingRunner on_pool = [&pool](std::function<void()> work) { asio::post(pool, std::move(work)); };
  start_background_tasks(ticker, on_pool, RunMode::Server);
  (void)start_zotero_sync(ticker, on_pool);

  mount(*state, build_router(engine));
  std::optional<std::string> fatal;
  std::mutex fatal_mutex;
  auto stop = [&] {
    boost::system::error_code ignored;
    std::visit([&](auto& acceptor) { acceptor.close(ignored); }, *listener);
    io.stop();
  };
  auto on_fatal = [&](std::string why) {
    {
      std::lock_guard lock(fatal_mutex);
      fatal = std::move(why);
    }
    asio::post(io, stop);
  };
  serve(state, *listener, on_fatal);

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log::info(kRunTarget, "shutting down", {{"signal", sig == SIGTERM ? "SIGTERM" : "SIGINT"}});
    stop();
  });
  log::info(kRunTarget, "tamrow-daemon serving requests");

  const unsigned n_threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n_threads; ++i) threads.emplace_back([&io] { run_event_loop(io); });
  run_event_loop(io);
  for (auto& t : threads) t.join();
  loops.stop();

  // Only the socket this daemon bound goes; one another process put there
  // since is left alone.
  if (!socket_path.empty()) {
    if (auto st = fs::lstat_of(socket_path); st && S_ISSOCK(st->st_mode) && st->st_ino == socket_inode) {
      ::unlink(socket_path.c_str());
    }
  }
  // The listen record, port and token go with the daemon, as the socket does: a client
  // that still found them would send the token to whatever listens on that
  // port next. Files another daemon has written since are left alone.
  for (const auto& [path, written] : own_files) {
    if (auto now = fs::read_file(path, 4096); now && *now == written) ::unlink(path.c_str());
  }
  pool.join();
  if (fatal) return fail_start(Error(fmt::format("accept: {}", *fatal)));
  log::info(kRunTarget, "stopped");
  return 0;
}

}  // namespace

// What the event loops' set-up throws (no descriptor left for an epoll or
// a listener, say) ends the start with its reason, not with an abort.
int run_daemon(int argc, char** argv, const McpModeRunner& mcp) {
  try {
    return run_daemon_unguarded(argc, argv, mcp);
  } catch (const std::exception& e) {
    return fail_start(Error(fmt::format("set up the daemon: {}", e.what())));
  }
}

}  // namespace tamrow::daemon
