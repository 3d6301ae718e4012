// The `tamrow-daemon` of a fake release: run in the daemon's place after an
// auto-update, it records its pid, its arguments (one a line) and its open
// descriptors (number and target, one a line) into $RECORD_DIR, then says
// so on standard error and ends.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

bool write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string open_descriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?\n";
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == ".." || std::atoi(n.c_str()) == own) continue;
    fds.insert(std::atoi(n.c_str()));
  }
  ::closedir(d);
  std::string out;
  for (const int fd : fds) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out += std::to_string(fd) + " " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("RECORD_DIR");
  if (dir == nullptr) return 2;
  const std::string fds = open_descriptors();
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
  const std::string base(dir);
  const bool ok = write(base + "/fds", fds) && write(base + "/args", args) &&
                  write(base + "/pid", std::to_string(::getpid()));
  std::fputs(ok ? "release recorder done\n" : "release recorder failed\n", stderr);
  return ok ? 0 : 2;
}
