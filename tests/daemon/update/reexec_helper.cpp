// Stands in for the daemon in the re-exec test. First run: records its
// pid, holds a lock and a log file as the daemon does (close-on-exec),
// swaps its own program file the way the installer does (the running file
// becomes "<target>.bak") and re-executes the target. Second run (the pid
// file exists): records its pid, arguments, program and open descriptors;
// the descriptors it was started with are recorded by the first run too,
// since a test runner may hand down some of its own.
//   update_reexec_helper <record dir> <target> [args...]
#include "base/files.hpp"
#include "daemon/update/reexec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

using namespace tamrow;

namespace {

// The open descriptors, one number a line (the listing's own left out).
std::string open_fds() {
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == ".." || n == std::to_string(::dirfd(d))) continue;
      fds += n + "\n";
    }
    ::closedir(d);
  }
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path record = argv[1];
  const std::filesystem::path target = argv[2];
  if (!fs::path_exists(record / "pid1")) {
    // What the process was started with, before it opens anything.
    if (!fs::write_file_atomic(record / "fds1", open_fds())) return 2;
    if (!fs::write_file_atomic(record / "pid1", std::to_string(::getpid()))) return 2;
    auto lock = fs::try_lock_exclusive(record / "daemon.lock");
    auto log = fs::open_fd(record / "daemon.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!lock || !*lock || !log) return 2;
    if (!fs::write_file_atomic(record / "held", std::to_string((*lock)->fd()) + "\n" + std::to_string(log->get()) + "\n"))
      return 2;
    std::filesystem::path bak = target;
    bak += ".bak";
    std::error_code ec;
    std::filesystem::rename(target, bak, ec);
    std::filesystem::copy_file(bak, target, ec);
    if (ec) return 2;
    std::filesystem::permissions(target, std::filesystem::perms(0755), ec);
    (void)update::reexec_current_binary(target);
    return 3;
  }
  const std::string fds = open_fds();
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const bool ok = fs::write_file_atomic(record / "pid2", std::to_string(::getpid())) &&
                  fs::write_file_atomic(record / "args", args) && fs::write_file_atomic(record / "fds2", fds) &&
                  fs::write_file_atomic(record / "exe", exe);
  return ok ? 0 : 2;
}
