#include "daemon/update/reexec.hpp"

#include "base/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tamrow::update {

Res<std::vector<std::string>> own_arguments() {
  auto raw = fs::read_file("/proc/self/cmdline");
  if (!raw) return tl::unexpected(raw.error());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw->size()) {
    const auto nul = raw->find('\0', start);
    const std::size_t end = nul == std::string::npos ? raw->size() : nul;
    args.emplace_back(raw->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void mark_descriptors_close_on_exec() {
  // One call where the kernel has it (5.11 on); else every descriptor the
  // process lists, one by one.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

Error reexec_current_binary(const fs::Path& exe) {
  auto args = own_arguments();
  Error err;
  if (!args) {
    err = std::move(args.error());
  } else {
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
