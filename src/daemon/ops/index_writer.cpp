/*
 * Names the process that holds the writer lock of the retrieval index and moves that role between
 * processes. A description starts from the lock file's device and inode, finds the pid in
 * /proc/locks, and turns the pid into text from the root's listen file or, failing that, from the
 * holder's command line. A write asks take_index_for_write, which goes through retry_index_writer
 * to the store; release_index_writer gives the role up again. The engine's index_unsaved flag and
 * its on_index_taken hook change hands along with it.
 */
#include "daemon/ops/index_writer.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "daemon/client/daemon_client.hpp"
#include "daemon/process/cli.hpp"
#include "rag/index.hpp"
#include "rag/writer.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <utility>
#include <variant>
#include <vector>

namespace tamrow::daemon {

namespace {

constexpr const char* kIndexWriterTarget = "tamrow_daemon::engine";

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
  // Device numbers are in hex and the inode in decimal, as the kernel prints them: major 259,
  // minor 2 and inode 77 give "103:02:77".
  const std::string wanted = fmt::format("{:02x}:{:02x}:{}", major(device), minor(device), inode);
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, type, mode, access, pid, file;
    if (!(fields >> number >> type >> mode >> access >> pid >> file)) continue;
    if (number == "->") continue;  // a waiter, not the holder
    if (file != wanted) continue;
    char* end = nullptr;
    // The whole field must be a positive number. The kernel prints -1 for a lock owned by an open
    // file description, which names no process, so the search goes on.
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
  // A REST daemon says where it listens; its command line would name no
  // port, and a relative socket only against its working directory.
  if (auto listening = daemon_client::read_listening(data_root / std::string(daemon_client::kListenFile));
      listening && listening->pid == *pid) {
    // The pids agree at this point, so a listen file left behind by an earlier daemon is not taken
    // for the holder's.
    if (const auto* socket = std::get_if<std::filesystem::path>(&listening->where))
      return fmt::format("tamrow-daemon (pid {}, socket {})", *pid, fs::display(*socket));
    return fmt::format("tamrow-daemon (pid {}, TCP on 127.0.0.1:{})", *pid, std::get<std::uint16_t>(listening->where));
  }
  const std::string proc = fmt::format("/proc/{}", *pid);
  auto cmdline = read_small_file(proc + "/cmdline");
  std::vector<std::string> argv;
  if (cmdline) {
    std::string arg;
    for (char c : *cmdline) {
      // A NUL ends each argument; exchange hands the finished word over and leaves arg empty for
      // the next one.
      if (c == '\0') argv.push_back(std::exchange(arg, {}));
      else arg += c;
    }
  }
  // A command line that is empty or cannot be read, for instance because the process has just
  // exited, leaves only the pid to report.
  if (argv.empty()) return fmt::format("process {}", *pid);
  const std::string program = std::filesystem::path(argv.front()).filename().string();
  if (program != "tamrow-daemon") return fmt::format("{} (pid {})", program, *pid);
  auto parsed = parse_cli(std::vector<std::string>(argv.begin() + 1, argv.end()), std::nullopt);
  const Cli* cli = std::get_if<Cli>(&parsed);
  if (cli == nullptr) return fmt::format("tamrow-daemon (pid {})", *pid);
  if (cli->mcp) return fmt::format("tamrow-daemon --mcp (pid {})", *pid);
  if (cli->tcp) return fmt::format("tamrow-daemon (pid {}, TCP on 127.0.0.1)", *pid);
  std::filesystem::path socket = cli->socket ? *cli->socket : data_root / "daemon.sock";
  // A relative socket was given against the holder's working directory, not this process's. When
  // that link cannot be read, the path is shown as it was given.
  if (socket.is_relative()) {
    std::error_code ec;
    const auto cwd = std::filesystem::read_symlink(proc + "/cwd", ec);
    if (!ec) socket = cwd / socket;
  }
  return fmt::format("tamrow-daemon (pid {}, socket {})", *pid, fs::display(socket));
}

std::string index_read_only_detail(const std::filesystem::path& data_root) {
  return fmt::format(
      "read only: the retrieval index is written by {}; this process takes it over for writing once that one lets go",
      describe_index_writer(data_root));
}

bool retry_index_writer(Engine& engine) {
  if (!engine.rag) return false;
  if (index_writable(engine)) return true;
  // One attempt at a time, so the work that follows a take runs once.
  static std::mutex attempts;
  std::lock_guard one(attempts);
  // Another thread may have taken the role while this one waited; without the second check
  // on_index_taken could run twice for one take.
  if (index_writable(engine)) return true;
  auto taken = rag::take_store_writer(*engine.rag);
  if (!taken) {
    log::warn(kIndexWriterTarget, "taking the retrieval index for writing failed", {{"error", taken.error().message()}});
    return false;
  }
  // Another process still holds the lock. That is an ordinary outcome, so nothing is logged.
  if (!*taken) return false;
  log::info(kIndexWriterTarget, "the retrieval index is free again; this process now writes it",
            {{"path", engine.rag_dir.string()}});
  if (engine.on_index_taken) engine.on_index_taken();
  return true;
}

EngineResult<void> take_index_for_write(Engine& engine) {
  if (engine.rag && retry_index_writer(engine)) return {};
  return tl::unexpected(EngineError{engine_error::IndexHeld{describe_index_writer(engine.data_root)}});
}

Status release_index_writer(Engine& engine) {
  if (!engine.rag || !index_writable(engine)) return {};
  // Cleared ahead of the release, which does the owed save itself, and set again when it fails, so
  // that the save is still owed.
  engine.index_unsaved = false;
  if (auto released = rag::release_store_writer(*engine.rag); !released) {
    engine.index_unsaved = true;
    return tl::unexpected(std::move(released.error()).context("hand over the retrieval index"));
  }
  log::info(kIndexWriterTarget, "handed the retrieval index over; this process reads it only",
            {{"path", engine.rag_dir.string()}});
  return {};
}

}  // namespace tamrow::daemon
