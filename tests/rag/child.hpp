#pragma once
// Runs a step in a forked child process, for the behaviours that need a
// second process (a lock held elsewhere) or a process that dies mid-write.

#include "base/files_fault.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tamrow::testing {

struct ChildOutcome {
  bool killed = false;  // ended by a signal
  int signal = 0;
  int exit_code = -1;
  std::string output;   // what the child's step returned
};

// Forks; the child runs `step`, writes its answer to a pipe and ends with
// _exit(0) (or dies on the way, if the step kills it). The parent waits.
inline ChildOutcome run_in_child(const std::function<std::string()>& step) {
  int fds[2];
  ChildOutcome outcome;
  if (::pipe(fds) != 0) return outcome;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string answer = step();
    std::size_t done = 0;
    while (done < answer.size()) {
      const ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    outcome.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    outcome.killed = true;
    outcome.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  }
  return outcome;
}

// Ends the calling process at once, as a crash or `kill -9` would.
[[noreturn]] inline void die_now() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(99);
}

// Makes the atomic writers of the calling process die, as `kill -9` would,
// when they are about to rename a finished temporary into place: the
// moment a killed writer leaves the most behind. For a step in run_in_child.
inline void die_at_next_rename() {
  fs::fault::writer_calls().rename = [](const char*, const char*) -> int { die_now(); };
}

}  // namespace tamrow::testing
