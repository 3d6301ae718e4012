/*
 * Starts child programs with posix_spawn, moves their input and output through pipes, and spreads
 * loops over threads. A run goes from building the environment and finding the program, through
 * wiring the pipes and spawning, to one poll loop that feeds stdin, collects stdout and stderr and
 * watches for the child's end, the deadline and the cancel flag. The child is then killed if the
 * loop stopped early, and reaped, in that order, because its pid stays reserved until the reaping.
 * Detached helpers skip the loop and leave the reaping to their caller. The parallel loop borrows
 * helper threads that are kept between calls, and falls back to the calling thread when they are
 * taken.
 */
#include "base/process.hpp"

#include "base/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace tamrow::proc {
namespace {

using Fd = fs::UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

tl::unexpected<RunError> run_fail(RunFailure kind, Error e) {
  return tl::unexpected(RunError{kind, std::move(e)});
}

tl::unexpected<RunError> run_fail_errno(RunFailure kind, int err, std::string what) {
  return run_fail(kind, Error::from_errno(err, what));
}

// Both ends are close-on-exec, so a child started meanwhile by another thread does not inherit
// them and hold the pipe open. The copies that dup2 puts on descriptors 0 to 2 in our own child do
// not carry the flag and survive the exec.
bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

// Used on our write end of the child's stdin. A blocking write of a large input could stall while
// the child itself waits for us to read its output. The child's read end is a separate open file
// description, so its stdin stays blocking.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string_view env_name(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Starts from the replacement list or else this process's environment, then applies the removals,
// then the additions, so a name in both env_unset and env_set ends up set. Dropping a name before
// pushing it leaves a single entry for it, even when the base list held duplicates.
std::vector<std::string> build_env(const RunOptions& o) {
  std::vector<std::string> env;
  if (o.env_replace) {
    env = *o.env_replace;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  auto drop = [&](std::string_view name) {
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& s) { return env_name(s) == name; }),
              env.end());
  };
  for (const auto& n : o.env_unset) drop(n);
  for (const auto& [k, v] : o.env_set) {
    drop(k);
    env.push_back(k + "=" + v);
  }
  return env;
}

// A replaced environment counts as a changed PATH without comparing the two; the cost is just that
// run looks the program up itself.
bool changes_path(const RunOptions& o) {
  if (o.env_replace) return true;
  for (const auto& n : o.env_unset)
    if (n == "PATH") return true;
  for (const auto& kv : o.env_set)
    if (kv.first == "PATH") return true;
  return false;
}

std::string child_path(const std::vector<std::string>& env) {
  for (const auto& e : env)
    if (env_name(e) == "PATH") return e.substr(5);
  // No PATH at all: the system's default search path, as exec*p would use.
  size_t n = ::confstr(_CS_PATH, nullptr, 0);
  // confstr's size counts the terminating null: "/bin:/usr/bin" gives 14, and the pop_back below
  // brings the string back to 13 characters.
  std::string def(n, '\0');
  if (n > 0) ::confstr(_CS_PATH, def.data(), n);
  if (!def.empty() && def.back() == '\0') def.pop_back();
  return def;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Retries when a signal interrupts the wait. On any other error it returns with `status` as the
// caller set it.
void wait_child(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Blocks SIGPIPE for the calling thread only, so that writing to a child that closed its stdin
// returns EPIPE instead of ending the process. The previous mask is kept for the destructor and
// for the child.
SigpipeBlock::SigpipeBlock() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &s, &old_);
  was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  // When SIGPIPE was blocked before, the mask needs no change, and a pending signal is left for
  // whoever blocked it.
  if (was_blocked_) return;
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  timespec zero{0, 0};
  // Takes any pending SIGPIPE with a zero timeout before the old mask returns; otherwise the
  // signal would be delivered at the moment of unblocking.
  while (sigtimedwait(&s, nullptr, &zero) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// sigabbrev_np gives the name without its prefix, "KILL" for 9, which becomes "SIGKILL". It gives
// null for numbers it has no name for, and those are shown as a number.
std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  if (abbrev == nullptr) return fmt::format("signal {}", sig);
  return fmt::format("SIG{}", abbrev);
}

// The reasons for stopping come first because a child killed by run also has a signal: a run that
// timed out reads "timed out", not "killed by signal SIGKILL".
std::string RunResult::describe() const {
  if (timed_out) return "timed out";
  if (output_capped) return "output too large";
  if (cancelled) return "cancelled";
  if (exit_code) return fmt::format("exit code {}", *exit_code);
  return fmt::format("killed by signal {}", signal_name);
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name,
                                                          std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    size_t colon = path_value.find(':');
    std::string_view dir = path_value.substr(0, colon);
    // Empty and relative entries, which stand for places under the current directory, are passed
    // over: with ":bin:/usr/bin" only /usr/bin is tried. The first entry holding an executable
    // regular file wins.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_value.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Keeps the order of the entries and drops the empty and relative ones: "/a::b:/c" becomes
// "/a:/c". The result is empty when no entry is absolute.
std::string absolute_path_entries(std::string_view path_value) {
  std::string out;
  while (true) {
    const size_t colon = path_value.find(':');
    const std::string_view dir = path_value.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      if (!out.empty()) out += ':';
      out += dir;
    }
    if (colon == std::string_view::npos) break;
    path_value.remove_prefix(colon + 1);
  }
  return out;
}

// An ended child gives a RunResult even when it failed, timed out or was cancelled; the error side
// is for a child that could not be started or a failing poll. Blocks the calling thread until the
// child is reaped.
Result<RunResult, RunError> run(const RunOptions& o) {
  if (o.argv.empty() || o.argv[0].empty())
    return run_fail(RunFailure::SpawnFailed, Error("no program given"));
  const std::string& program = o.argv[0];
  std::vector<std::string> env = build_env(o);

  // posix_spawnp searches the parent's PATH; when the child gets another one,
  // look the program up there ourselves.
  std::string exe = program;
  bool search = false;
  if (program.find('/') == std::string::npos) {
    if (changes_path(o)) {
      auto found = find_program_on_path(program, child_path(env));
      if (!found)
        return run_fail_errno(RunFailure::NotFound, ENOENT,
                              fmt::format("program not found: {}", program));
      // Only the file to execute changes; the child's argv[0] is still the name the caller gave.
      exe = found->string();
    } else {
      search = true;
    }
  }

  // A missing working directory would also surface as ENOENT from the
  // spawn; check it first so it is not taken for a missing program.
  if (o.cwd) {
    struct stat st {};
    if (::stat(o.cwd->c_str(), &st) != 0)
      return run_fail_errno(RunFailure::SpawnFailed, errno,
                            fmt::format("working directory {}", o.cwd->string()));
    if (!S_ISDIR(st.st_mode))
      return run_fail_errno(RunFailure::SpawnFailed, ENOTDIR,
                            fmt::format("working directory {}", o.cwd->string()));
  }

  Pipe in, out, err;
  if ((o.stdin_mode == Input::Bytes && !make_pipe(in)) ||
      (o.stdout_mode == Output::Capture && !make_pipe(out)) ||
      (o.stderr_mode == Output::Capture && !make_pipe(err)))
    return run_fail_errno(RunFailure::SpawnFailed, errno, "create pipe");

  SigpipeBlock sigpipe;
  SpawnSetup setup;
  auto* fa = &setup.actions;
  switch (o.stdin_mode) {
    case Input::Null: posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0); break;
    case Input::Bytes: posix_spawn_file_actions_adddup2(fa, in.read.get(), 0); break;
    case Input::Inherit: break;
  }
  // Inherit matches neither test, so the child keeps this process's descriptor.
  auto wire = [&](Output mode, Pipe& p, int target) {
    if (mode == Output::Capture) posix_spawn_file_actions_adddup2(fa, p.write.get(), target);
    if (mode == Output::Null) posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
  };
  wire(o.stdout_mode, out, 1);
  wire(o.stderr_mode, err, 2);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(fa, o.cwd->c_str());

  // The child starts with our original signal mask and with SIGPIPE at its
  // default, even when this process ignores it.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &def);
  posix_spawnattr_setsigmask(&setup.attr, &sigpipe.old_mask());
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (o.own_process_group) {
    // Group 0 means a new group whose id is the child's own pid, which is what lets the later kill
    // address the group as -pid.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv_c;
  // These arrays point into o.argv and env, so neither may change before the spawn call returns.
  for (const auto& a : o.argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  std::vector<char*> env_c;
  for (const auto& e : env) env_c.push_back(const_cast<char*>(e.c_str()));
  env_c.push_back(nullptr);

  pid_t pid = -1;
  int rc = search ? ::posix_spawnp(&pid, exe.c_str(), fa, &setup.attr, argv_c.data(), env_c.data())
                  : ::posix_spawn(&pid, exe.c_str(), fa, &setup.attr, argv_c.data(), env_c.data());
  // The spawn functions return the error code rather than setting errno, so `rc` is what gets
  // reported.
  if (rc != 0) {
    if (rc == ENOENT)
      return run_fail_errno(RunFailure::NotFound, rc, fmt::format("program not found: {}", program));
    return run_fail_errno(RunFailure::SpawnFailed, rc, fmt::format("start {}", program));
  }

  // Our copies of the child's ends must go, or we would never see EOF.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  RunResult result;
  std::string_view pending = o.stdin_data;
  if (in.write.valid()) {
    // With nothing to send, closing at once gives the child end-of-file on its first read.
    if (pending.empty()) in.write.reset();
    else set_nonblocking(in.write.get());
  }

  // A descriptor that becomes readable when the child ends, so the wait can
  // sit in the same poll as the pipes. (Called directly: the C library's
  // declaration of the wrapper lacks C linkage for C++.)
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  const bool has_deadline = o.timeout.has_value();
  const auto deadline =
      std::chrono::steady_clock::now() + o.timeout.value_or(std::chrono::milliseconds(0));
  std::optional<Error> io_error;
  char buf[65536];

  // Goes on until every pipe is closed and the child has ended. Output can still sit in a pipe
  // after the child's end, and a descendant that inherited a pipe keeps the loop going until it
  // closes its copy or one of the breaks is taken.
  while (in.write.valid() || out.read.valid() || err.read.valid() || (!exited && pidfd.valid())) {
    pollfd fds[4];
    int n = 0;
    // Only open descriptors are put in `fds`, so their places shift from round to round; -1 marks
    // one that is not polled this time.
    int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
    if (in.write.valid()) { i_in = n; fds[n++] = pollfd{in.write.get(), POLLOUT, 0}; }
    if (out.read.valid()) { i_out = n; fds[n++] = pollfd{out.read.get(), POLLIN, 0}; }
    if (err.read.valid()) { i_err = n; fds[n++] = pollfd{err.read.get(), POLLIN, 0}; }
    if (!exited && pidfd.valid()) { i_pid = n; fds[n++] = pollfd{pidfd.get(), POLLIN, 0}; }

    int wait_ms = -1;
    if (has_deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      // The cap keeps the value within an int, about 12 days; a longer timeout just goes round the
      // loop again.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    if (o.cancel != nullptr) {
      if (o.cancel->load()) {
        result.cancelled = true;
        break;
      }
      // Setting the flag does not wake poll, so the wait is cut to 100 ms and the flag is read
      // again after that.
      wait_ms = wait_ms < 0 ? 100 : std::min(wait_ms, 100);
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      io_error = Error::from_errno(errno, "poll child pipes");
      break;
    }
    if (ready == 0) continue;  // the deadline and cancel checks above end the loop

    // Does one read per round, made only after poll reported something, so the blocking descriptor
    // does not stall the loop. A hang-up is reported too, and the read of 0 that follows closes
    // our end.
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
        // Exactly max_output bytes are still allowed: with a limit of 10, the 11th byte cuts the
        // text to 10 and sets the flag. For stdout with a callback the text is emptied after each
        // piece, so the limit is compared with a single read, not the total.
        if (o.max_output && sink.size() > *o.max_output) {
          sink.resize(*o.max_output);
          result.output_capped = true;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    };
    drain(i_out, out.read, result.out);
    // The callback gets each piece as it is read and `out` is then cleared, so the final result
    // holds no stdout. Returning false is recorded as a cancellation.
    if (o.on_stdout && !result.out.empty()) {
      const bool more = o.on_stdout(result.out);
      result.out.clear();
      if (!more) {
        result.cancelled = true;
        break;
      }
    }
    drain(i_err, err.read, result.err);

    if (i_in >= 0 && fds[i_in].revents != 0) {
      ssize_t put = ::write(in.write.get(), pending.data(), pending.size());
      if (put > 0) {
        // A pipe may take only part of the input; the rest stays in `pending` for later rounds,
        // and closing after the last byte is the child's end-of-file.
        pending.remove_prefix(static_cast<size_t>(put));
        if (pending.empty()) in.write.reset();
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        // The child stopped reading (EPIPE): what it did not take is dropped.
        in.write.reset();
      }
    }
    if (i_pid >= 0 && fds[i_pid].revents != 0) exited = true;
    if (result.output_capped) break;
  }

  // The child is not reaped yet, so its pid (and group id) cannot have been
  // taken by another process.
  auto kill_child = [&] { ::kill(o.own_process_group ? -pid : pid, SIGKILL); };
  // Runs before any waitpid. In its own group the child's descendants are killed along with it,
  // also after a normal end; without one, only a child still running is killed.
  if ((result.timed_out || result.output_capped || result.cancelled || io_error) && !exited) kill_child();
  else if (o.own_process_group && exited) ::kill(-pid, SIGKILL);  // leftovers of an ended child
  in.write.reset();
  out.read.reset();
  err.read.reset();

  int status = 0;
  if (!pidfd.valid() && has_deadline && !result.timed_out && !io_error) {
    // Without a pidfd (old kernels) the child's end can only be polled for.
    while (true) {
      // Reached when the pipes are closed but the child may still run: it is checked every 10 ms
      // until it ends or the deadline passes.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        kill_child();
        wait_child(pid, status);
        break;
      }
      ::usleep(10000);
    }
  } else {
    wait_child(pid, status);
  }
  // Reported only after the child was killed and reaped, so a failing poll leaves no zombie
  // behind.
  if (io_error) return run_fail(RunFailure::Io, std::move(*io_error));
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.signal_name = signal_name(result.signal);
#ifdef WCOREDUMP
    result.core_dumped = WCOREDUMP(status);
#endif
  }
  return result;
}

// Returns as soon as the helper is started, with this process's environment and PATH. The caller
// keeps the pid, since nothing here waits for the helper.
Result<pid_t, RunError> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return run_fail(RunFailure::SpawnFailed, Error("no program given"));
  SpawnSetup setup;
  auto* fa = &setup.actions;
  posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else this process holds (a lock, a socket) may live on in a
  // helper that outlives it.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &def);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // A new session detaches the helper from the controlling terminal, so a Ctrl-C or hang-up there
  // does not reach it. It starts with an empty signal mask, whatever the calling thread blocks.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  std::vector<char*> argv_c;
  for (const auto& a : argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), fa, &setup.attr, argv_c.data(), environ);
  if (rc == ENOENT) return run_fail_errno(RunFailure::NotFound, rc, fmt::format("program not found: {}", argv[0]));
  if (rc != 0) return run_fail_errno(RunFailure::SpawnFailed, rc, fmt::format("start {}", argv[0]));
  return pid;
}

void reap_if_ended(pid_t pid) {
  int status = 0;
  // The test matters: waitpid takes 0 or a negative number as a group of children or any child,
  // and could collect the status another caller is waiting for. WNOHANG makes this return at once
  // when the child still runs.
  if (pid > 0) ::waitpid(pid, &status, WNOHANG);
}

// Reports how the process itself ended, such as "signal: 9 (SIGKILL)", even when run stopped it;
// describe is used only when neither an exit code nor a signal is known.
std::string exit_status_text(const RunResult& r) {
  if (r.exit_code) return fmt::format("exit status: {}", *r.exit_code);
  if (r.signal != 0)
    return fmt::format("signal: {} ({}){}", r.signal, r.signal_name, r.core_dumped ? " (core dumped)" : "");
  return r.describe();
}

Status run_command_checked(const std::filesystem::path& cwd, const std::string& program,
                           const std::vector<std::string>& args) {
  RunOptions o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(program);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.stdin_mode = Input::Inherit;
  o.stdout_mode = Output::Inherit;
  o.stderr_mode = Output::Inherit;
  auto r = run(o);
  if (!r) {
    Error e = r.error().error;
    return tl::unexpected(std::move(e.context(fmt::format("spawn {}", program))));
  }
  if (!r->success()) return failf("{} exited {}", program, exit_status_text(*r));
  return {};
}

// A file opened while one of 0 to 2 is closed would take that number, and text meant for standard
// output or error would land in it. This has to run before other files are opened, because a
// number already taken looks open here.
void reopen_closed_standard_streams() {
  // Filled lowest first, so the open lands on the descriptor itself.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on: 2 when it is pinned to 2 of 16. The fallback may
  // report 0 for unknown, which is raised to 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// The threads for_each_index_in_parallel shares its work with, started on
// its first use and kept for the life of the process, so that what a thread
// builds once and keeps for itself (the text module's transliterators and
// their memos) is built once per thread, not once per call. One call runs
// at a time; a call made while another runs, or from inside one, runs on
// its caller's thread alone.
class SharedWorkers {
 public:
  static SharedWorkers& get() {
    static SharedWorkers* workers = new SharedWorkers();  // never destroyed: its threads outlive main
    return *workers;
  }

  // False when another call holds the workers.
  bool run(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& work) {
    if (inside_) return false;
    std::unique_lock<std::mutex> hold(call_, std::try_to_lock);
    if (!hold.owns_lock()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (threads_.size() + 1 < threads) threads_.emplace_back([this] { serve(); });
      // The job is filled in under the mutex before the generation moves, so a helper that sees
      // the new number also sees the whole job. Threads just started join it too, as they begin
      // with 0 as the last number seen.
      work_ = &work;
      n_ = n;
      next_ = 0;
      // The caller works as well, so one fewer helper is asked for.
      wanted_ = threads - 1;
      busy_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    drain();
    std::unique_lock<std::mutex> lock(mutex_);
    // The job ends when no helper is still on it and no helper that was
    // asked to join has yet to look.
    done_.wait(lock, [&] { return busy_ == 0 && wanted_ == 0; });
    work_ = nullptr;
    return true;
  }

 private:
  SharedWorkers() = default;

  void drain() {
    const auto& work = *work_;
    // The atomic counter hands each index to one thread. It runs past n_ by one for each thread
    // taking part: 3 indexes shared by 2 threads leave it at 5.
    for (std::size_t i = next_++; i < n_; i = next_++) work(i);
  }

  void serve() {
    inside_ = true;
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      // An earlier call may have started more helpers than this job wants; the surplus ones note
      // the generation and go back to sleep.
      if (wanted_ == 0) continue;
      --wanted_;
      ++busy_;
      // Unlocked so helpers run side by side. Reading work_ and n_ without the mutex holds because
      // run does not change them until busy_ and wanted_ are both back at 0.
      lock.unlock();
      drain();
      lock.lock();
      --busy_;
      if (busy_ == 0) done_.notify_all();
    }
  }

  std::mutex call_;  // held by the call the workers serve
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t n_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t wanted_ = 0;  // helpers yet to join the job
  std::size_t busy_ = 0;    // helpers on it
  std::uint64_t generation_ = 0;
  // Set on the helper threads alone, so a nested call made from work on a helper is turned away
  // and runs there serially.
  static thread_local bool inside_;
};

thread_local bool SharedWorkers::inside_ = false;

}  // namespace

void for_each_index_in_parallel(std::size_t n, std::size_t per_thread, const std::function<void(std::size_t)>& work) {
  // With n = 100, per_thread = 30 and 8 cores this is 3 threads; fewer than two full shares run
  // serially. On several threads the order of the indexes is not fixed, so `work` must bear
  // concurrent calls.
  const std::size_t threads = std::min(usable_cores(), n / std::max<std::size_t>(1, per_thread));
  if (threads > 1 && SharedWorkers::get().run(n, threads, work)) return;
  for (std::size_t i = 0; i < n; ++i) work(i);
}

// Runs `work` once on the caller and once on each thread it manages to start, then waits for all
// of them. Each thread gets its own copy of the function object, so shared state has to be
// captured by reference or pointer.
void run_on_own_threads(std::size_t threads, const std::function<void()>& work) {
  std::vector<std::thread> started;
  if (threads > 1) started.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      started.emplace_back(work);
    } catch (const std::system_error&) {
      // Out of threads: the job goes on with those already started, so `work` must not count on
      // exactly `threads` runs.
      break;
    }
  }
  work();
  for (auto& t : started) t.join();
}

}  // namespace tamrow::proc
