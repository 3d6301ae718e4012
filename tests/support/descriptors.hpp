#pragma once
// Running out of file descriptors on purpose: a lower soft limit on open
// files for one scope, and a fill that takes every free descriptor but a
// few, so that the next open fails with EMFILE exactly where a test wants.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace tamrow::testing {

// This process's soft RLIMIT_NOFILE lowered to `soft` while it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

// Every descriptor free at construction but `spare` taken (duplicates of
// standard input) until release() or the end of its scope.
class DescriptorFill {
 public:
  explicit DescriptorFill(std::size_t spare = 0) {
    for (;;) {
      const int fd = ::dup(0);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) break;
        throw std::runtime_error("dup failed");
      }
      held_.push_back(fd);
    }
    for (std::size_t i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorFill() { release(); }
  DescriptorFill(const DescriptorFill&) = delete;
  DescriptorFill& operator=(const DescriptorFill&) = delete;

  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  std::vector<int> held_;
};

// How many descriptors this process has open.
inline std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace tamrow::testing
