#pragma once
// A directory that no walk can list, for tests of how walks pass over what
// they cannot read.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tamrow::style::testing {

// A directory below `parent` that no walk can list, whoever runs the tests
// (root reads past permission bits, so those would not do): a chain of
// directories whose full path is longer than the system accepts. The chain
// is built and removed with calls relative to open directories.
class UnlistableDir {
 public:
  explicit UnlistableDir(const std::filesystem::path& parent) : parent_(parent) {
    std::filesystem::create_directories(parent);
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kLevels && fd >= 0; ++i) {
      ::mkdirat(fd, name().c_str(), 0755);
      int next = ::openat(fd, name().c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) {
      // Something worth finding at the bottom, that no walk will reach.
      int f = ::openat(fd, "deep.tex", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (f >= 0) {
        (void)::write(f, "x---y\n", 6);
        ::close(f);
      }
      ::close(fd);
    }
  }
  ~UnlistableDir() {
    int fd = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) remove_level(fd, 0);
    if (fd >= 0) ::close(fd);
  }
  UnlistableDir(const UnlistableDir&) = delete;
  UnlistableDir& operator=(const UnlistableDir&) = delete;

 private:
  static constexpr int kLevels = 24;  // 24 * 201 bytes > PATH_MAX
  static std::string name() { return std::string(200, 'd'); }
  static void remove_level(int dirfd, int level) {
    if (level == kLevels) {
      ::unlinkat(dirfd, "deep.tex", 0);
      return;
    }
    int fd = ::openat(dirfd, name().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      remove_level(fd, level + 1);
      ::close(fd);
    }
    ::unlinkat(dirfd, name().c_str(), AT_REMOVEDIR);
  }
  std::filesystem::path parent_;
};

}  // namespace tamrow::style::testing
