#include "daemon/mcp/run_mcp.hpp"

#include "base/files.hpp"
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
#include <utility>
#include <variant>
#include <vector>

namespace tamrow::daemon::mcp {

namespace {

constexpr const char* kRunMcpTarget = "tamrow_daemon";

// A file of /proc, which states no size: read to its end, up to 1 MiB.
std::optional<std::string> read_small_file(const std::string& path) {
  auto text = fs::read_file(path, std::size_t{1} << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The pid holding a whole-file lock on the file of (device, inode), as
// /proc/locks lists it: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
std::optional<long> lock_holder(dev_t device, ino_t inode) {
  auto text = read_small_file("/proc/locks");
  if (!text) return std::nullopt;
  const std::string wanted = fmt::format("{:02x}:{:02x}:{}", major(device), minor(device), inode);
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, type, mode, access, pid, file;
    if (!(fields >> number >> type >> mode >> access >> pid >> file)) continue;
    if (number == "->") continue;  // a waiter, not the holder
    if (file != wanted) continue;
    char* end = nullptr;
    const long value = std::strtol(pid.c_str(), &end, 10);
    if (end != pid.c_str() && *end == '\0' && value > 0) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string describe_index_writer(const std::filesystem::path& data_root) {
  struct stat st {};
  const auto lock_file = data_root / "rag" / rag::kStoreLockFile;
  if (::stat(lock_file.c_str(), &st) != 0) return "another process";
  const auto pid = lock_holder(st.st_dev, st.st_ino);
  if (!pid) return "another process";
  const std::string proc = fmt::format("/proc/{}", *pid);
  auto cmdline = read_small_file(proc + "/cmdline");
  std::vector<std::string> argv;
  if (cmdline) {
    std::string arg;
    for (char c : *cmdline) {
      if (c == '\0') argv.push_back(std::exchange(arg, {}));
      else arg += c;
    }
  }
  if (argv.empty()) return fmt::format("process {}", *pid);
  const std::string program = std::filesystem::path(argv.front()).filename().string();
  if (program != "tamrow-daemon") return fmt::format("{} (pid {})", program, *pid);
  auto parsed = parse_cli(std::vector<std::string>(argv.begin() + 1, argv.end()), std::nullopt);
  const Cli* cli = std::get_if<Cli>(&parsed);
  if (cli == nullptr) return fmt::format("tamrow-daemon (pid {})", *pid);
  if (cli->tcp) return fmt::format("tamrow-daemon (pid {}, TCP on 127.0.0.1)", *pid);
  std::filesystem::path socket = cli->socket ? *cli->socket : data_root / "daemon.sock";
  if (socket.is_relative()) {
    std::error_code ec;
    const auto cwd = std::filesystem::read_symlink(proc + "/cwd", ec);
    if (!ec) socket = cwd / socket;
  }
  return fmt::format("tamrow-daemon (pid {}, socket {})", *pid, fs::display(socket));
}

std::string read_only_session_text(const std::filesystem::path& data_root) {
  return fmt::format(
      "this MCP session cannot write: the retrieval index of {} is written by {}, so this session only reads it "
      "and stores nothing; write through that daemon (its HTTP routes or `tamrow claim add`), or stop it and start "
      "this session again",
      fs::display(data_root), describe_index_writer(data_root));
}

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
  // Another process writes the index (a REST daemon on this data root):
  // every write tool refuses before it stores anything, and says who.
  if (!index_writable(*engine)) {
    server->writes_refused = read_only_session_text(data_root);
    log::warn(kRunMcpTarget, "write tools refused for this session", {{"reason", *server->writes_refused}});
  }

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
