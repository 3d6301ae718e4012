/*
 * Replaces the running process image through execv. The descriptors open during static
 * initialization are recorded once. Just before the exec the open ones are listed again, and those
 * absent from that record are marked close-on-exec. The argument list is rebuilt from
 * /proc/self/cmdline, with its first entry replaced by the path given. Control returns to the
 * caller only when reading the arguments or the exec fails.
 */
#include "daemon/update/reexec.hpp"

#include "base/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tamrow::update {

Res<std::vector<std::string>> own_arguments() {
  auto raw = fs::read_file("/proc/self/cmdline");
  if (!raw) return tl::unexpected(raw.error());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw->size()) {
    const auto nul = raw->find('\0', start);
    // Each argument ends in a NUL, so an empty one survives: "d\0\0-x\0" yields "d", "" and "-x".
    const std::size_t end = nul == std::string::npos ? raw->size() : nul;
    args.emplace_back(raw->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

namespace {

// The descriptors above standard error open in this process now, in order.
std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this directory stream,
    // which is closed before returning.
    if (end == e->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    out.push_back(static_cast<int>(fd));
  }
  ::closedir(d);
  // The binary_search over started_with needs ascending order.
  std::sort(out.begin(), out.end());
  return out;
}

// What the process was started with (a parent's or a service manager's
// descriptors) goes on to the new image, as a fresh start would get it.
const std::vector<int> started_with = open_descriptors();

}  // namespace

void mark_descriptors_close_on_exec() {
  for (const int fd : open_descriptors()) {
    if (std::binary_search(started_with.begin(), started_with.end(), fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

Error reexec_current_binary(const fs::Path& exe) {
  auto args = own_arguments();
  Error err;
  if (!args) {
    err = std::move(args.error());
  } else {
    // These pointers borrow from program and args, so neither may change before execv.
    std::vector<char*> argv;
    std::string program = exe.native();
    argv.push_back(program.data());
    for (auto& a : *args) argv.push_back(a.data());
    argv.push_back(nullptr);
    mark_descriptors_close_on_exec();
    ::execv(program.c_str(), argv.data());
    err = Error::from_errno(errno, "execv " + fs::display(exe));
  }
  log::error("tamrow_daemon::autoupdate", "re-exec after update failed; daemon should be restarted by its supervisor",
             {{"error", err.message()}, {"exe", fs::display(exe)}});
  return err;
}

}  // namespace tamrow::update
