#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace tamrow::testing {
namespace {

// The directories alive in this process, with the process that made each: a
// forked child sees its parent's list and must leave those alone.
struct LiveDir {
  std::filesystem::path path;
  pid_t owner;
};

// Never destroyed: a TempDir held by a static made before the first
// TempDir (a benchmark's cache of fixtures) is destroyed after any static
// of this file would be.
std::mutex& live_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::vector<LiveDir>& live_dirs() {
  static auto* dirs = new std::vector<LiveDir>;
  return *dirs;
}

}  // namespace

void exit_removing_temp_dirs(int status) {
  {
    std::lock_guard lock(live_mutex());
    const pid_t self = ::getpid();
    for (const auto& d : live_dirs()) {
      std::error_code ec;
      if (d.owner == self) std::filesystem::remove_all(d.path, ec);
    }
  }
  std::_Exit(status);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tamrow-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(buf.data());
  std::lock_guard lock(live_mutex());
  live_dirs().push_back({path_, ::getpid()});
}

TempDir::~TempDir() {
  {
    std::lock_guard lock(live_mutex());
    auto& dirs = live_dirs();
    std::erase_if(dirs, [&](const LiveDir& d) { return d.path == path_; });
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& text) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return p;
}

std::string TempDir::read(const std::string& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> TempDir::names(const std::string& rel) const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(rel.empty() ? path_ : path_ / rel))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tamrow::testing
