#include "daemon/process/setup.hpp"

#include "base/hash.hpp"
#include "base/ids.hpp"

#include <algorithm>
#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamrow::daemon {

Res<fs::FileLock> acquire_instance_lock(const std::filesystem::path& data_root) {
  if (auto made = fs::create_private_dirs(data_root); !made) {
    return tl::unexpected(std::move(made.error()).context(fmt::format("create {}", fs::display(data_root))));
  }
  // Another account that may write to the data root, or made a folder in
  // it, could swap the token, port or log files, or the data the daemon
  // serves.
  if (auto sound = fs::hold_private_tree(data_root, data_root, fs::MissingDirs::Leave); !sound)
    return tl::unexpected(std::move(sound.error()));
  const auto lock_path = data_root / "daemon.lock";
  auto attempt = fs::try_lock_exclusive(lock_path, 0600);
  if (!attempt) return tl::unexpected(std::move(attempt.error()));
  if (!*attempt) {
    return failf("another tamrow-daemon is already running with the data root {} (it holds {})",
                 fs::display(data_root), fs::display(lock_path));
  }
  return std::move(**attempt);
}

Res<bool> prepare_socket_dir(const std::filesystem::path& socket) {
  const auto parent = socket.parent_path();
  if (parent.empty() || fs::link_exists(parent)) return false;
  if (auto made = fs::create_dirs(parent); !made) {
    return tl::unexpected(std::move(made.error()).context(fmt::format("create {}", fs::display(parent))));
  }
  if (::chmod(parent.c_str(), 0700) != 0) {
    return fail_errno(errno, fmt::format("restrict {} to 0700", fs::display(parent)));
  }
  return true;
}

namespace {

// True when something accepts a connection on the socket at `path`.
Res<bool> socket_answers(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof(addr.sun_path)) return failf("socket path {} is too long", fs::display(path));
  std::memcpy(addr.sun_path, s.data(), s.size());
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail_errno(errno, "create a socket");
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  const int err = errno;
  if (err == ECONNREFUSED || err == ENOENT) return false;
  // EAGAIN: a live listener whose backlog is full.
  if (err == EAGAIN) return true;
  return fail_errno(err, fmt::format("probe {}", fs::display(path)));
}

}  // namespace

Status clear_stale_socket(const std::filesystem::path& socket) {
  // A folder another account may write to could have the socket replaced
  // by one of its own; the system's shared temporary folder is fine.
  if (const auto parent = socket.parent_path(); !parent.empty()) {
    if (auto sound = fs::secure_private_dir(parent, true); !sound) return sound;
  }
  auto st = fs::lstat_of(socket);
  if (!st) {
    if (st.error().sys_errno() == ENOENT) return {};
    return tl::unexpected(std::move(st.error()));
  }
  if (!S_ISSOCK(st->st_mode)) {
    return failf("{} exists and is not a socket; move it away or choose another socket path", fs::display(socket));
  }
  auto live = socket_answers(socket);
  if (!live) return tl::unexpected(std::move(live.error()));
  if (*live) return failf("a daemon is already listening on {}", fs::display(socket));
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
    return fail_errno(errno, fmt::format("remove the stale socket {}", fs::display(socket)));
  }
  return {};
}

std::size_t raise_descriptor_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // An unlimited soft limit: no descriptor count binds the connections.
  if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t descriptors_beside_connections(std::size_t descriptors) {
  return std::max<std::size_t>(128, descriptors / 4);
}

std::string make_token() {
  std::uint8_t bytes[32];
  ids::fill_random(bytes, sizeof(bytes));
  return hash::to_hex(hash::ByteView(bytes, sizeof(bytes)));
}

Status write_token_file(const std::filesystem::path& path, const std::string& token) {
  if (auto parent = path.parent_path(); !parent.empty()) (void)fs::create_private_dirs(parent);  // the write names the failure
  return fs::write_file_atomic(path, token, fs::AtomicWriteOptions{.mode = 0600});
}

Status write_port_file(const std::filesystem::path& path, std::uint16_t port) {
  if (auto parent = path.parent_path(); !parent.empty()) (void)fs::create_private_dirs(parent);  // the write names the failure
  return fs::write_file_atomic(path, std::to_string(port));
}

}  // namespace tamrow::daemon
