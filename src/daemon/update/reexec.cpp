#include "daemon/update/reexec.hpp"

#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>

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
    ::execv(program.c_str(), argv.data());
    err = Error::from_errno(errno, "execv " + fs::display(exe));
  }
  log::error("tamrow_daemon::autoupdate", "re-exec after update failed; daemon should be restarted by its supervisor",
             {{"error", err.message()}, {"exe", fs::display(exe)}});
  return err;
}

}  // namespace tamrow::update
