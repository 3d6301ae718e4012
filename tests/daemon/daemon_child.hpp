#pragma once
// tamrow-daemon as a real child process of a test, and curl as its client.

#include "base/process.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tamrow::testing::daemon_child {

namespace sfs = std::filesystem;

// tamrow-daemon running in the background; killed at the end of the test
// if the test has not stopped it.
class DaemonChild {
 public:
  // `program` runs in place of the built daemon (another link of it, or a
  // copy in an installation of the test's own).
  DaemonChild(const Harness& h, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
              std::optional<sfs::path> program = std::nullopt) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The console log goes to standard output when serving REST; both
    // streams are collected.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nothing of the test process but the three streams, so a test can tell
    // what the daemon itself opened.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> argv_s = {program ? program->string() : Harness::daemon_binary().string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = h.environment(HarnessRun{.env = std::move(env)});
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    err_fd_ = pipe_fds[0];
  }
  ~DaemonChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (reader_.joinable()) reader_.join();
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Reads the daemon's log until it serves (true) or ends (false);
  // afterwards its log is collected in the background.
  bool wait_listening() {
    std::string line;
    char c;
    while (::read(err_fd_, &c, 1) == 1) {
      log_ += c;
      if (c != '\n') continue;
      if (log_.find("tamrow-daemon serving requests") != std::string::npos) {
        reader_ = std::thread([this] {
          char buf[4096];
          ssize_t n;
          while ((n = ::read(err_fd_, buf, sizeof buf)) > 0) {
            std::lock_guard lock(mutex_);
            log_.append(buf, static_cast<std::size_t>(n));
            log_grew_.notify_all();
          }
          std::lock_guard lock(mutex_);
          log_ended_ = true;
          log_grew_.notify_all();
        });
        return true;
      }
    }
    return false;
  }

  // After wait_listening: true once the log holds `text`; false when the
  // output ends (the process and whatever it ran have closed it) or
  // `limit` passes first.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return log_grew_.wait_for(lock, limit, [&] { return log_.find(text) != std::string::npos || log_ended_; }) &&
           log_.find(text) != std::string::npos;
  }
  // After wait_listening: true once the output has ended within `limit`.
  bool wait_output_end(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return log_grew_.wait_for(lock, limit, [&] { return log_ended_; });
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit status, or -signal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  std::string log() {
    if (reader_.joinable() && reaped_) reader_.join();
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int err_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable log_grew_;
  bool log_ended_ = false;
  std::string log_;
};

struct Reply {
  int status = 0;
  std::string body;
};

// curl prints the body, then a line with the status.
inline Reply curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "30", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(proc::RunOptions{.argv = argv, .timeout = std::chrono::milliseconds(60000)});
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  auto nl = r->out.rfind('\n');
  if (nl == std::string::npos) return {};
  return Reply{std::atoi(r->out.c_str() + nl + 1), r->out.substr(0, nl)};
}

inline Reply unix_get(const sfs::path& socket, const std::string& path) {
  return curl({"--unix-socket", socket.string(), "http://daemon" + path});
}

// Worker paths that exist, so that the health report is ok.
inline std::vector<std::pair<std::string, std::string>> healthy_env(const TempDir& t) {
  t.write("workers/tamrow-pdf-worker", "#!/bin/sh\n");
  t.write("workers/ocr/pyproject.toml", "");
  t.write("workers/ml/pyproject.toml", "");
  return {{"TAMROW_PDF_WORKER", (t.path() / "workers/tamrow-pdf-worker").string()},
          {"TAMROW_OCR_WORKER_CRATE", (t.path() / "workers/ocr").string()},
          {"TAMROW_ML_WORKER_CRATE", (t.path() / "workers/ml").string()}};
}

}  // namespace tamrow::testing::daemon_child
