#pragma once
// Real, throw-away git repositories for the dirty-tree checks. Git runs with
// no global or system configuration, so the tester's own settings cannot
// change what a test sees.

#include "base/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::testing {

inline void git(const std::filesystem::path& repo, std::vector<std::string> args) {
  proc::RunOptions opts;
  opts.argv = {"git", "-C", repo.string(), "-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  auto r = proc::run(opts);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->success()) << r->err;
}

// Keeps git away from the tester's configuration while a test runs.
class IsolatedGit {
 public:
  IsolatedGit() {
    set("GIT_CONFIG_GLOBAL", "/dev/null", global_);
    set("GIT_CONFIG_NOSYSTEM", "1", nosystem_);
  }
  ~IsolatedGit() {
    restore("GIT_CONFIG_GLOBAL", global_);
    restore("GIT_CONFIG_NOSYSTEM", nosystem_);
  }
  IsolatedGit(const IsolatedGit&) = delete;
  IsolatedGit& operator=(const IsolatedGit&) = delete;

 private:
  static void set(const char* name, const char* value, std::optional<std::string>& old) {
    if (const char* v = std::getenv(name)) old = v;
    ::setenv(name, value, 1);
  }
  static void restore(const char* name, const std::optional<std::string>& old) {
    if (old)
      ::setenv(name, old->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> global_;
  std::optional<std::string> nosystem_;
};

// A repository at `dir` with everything in it committed.
inline void init_committed_repo(const std::filesystem::path& dir) {
  git(dir, {"init", "-q"});
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "start"});
}

}  // namespace tamrow::testing
