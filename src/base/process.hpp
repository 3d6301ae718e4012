#pragma once
// Child processes: started with posix_spawn from an argv vector (never
// through a shell), with a chosen environment, working directory and
// standard streams, optionally killed after a timeout. Captured output is
// read from both pipes at once, so a child that fills one cannot stall.

#include "base/result.hpp"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::proc {

enum class Input { Null, Inherit, Bytes };
enum class Output { Capture, Inherit, Null };

struct RunOptions {
  // argv[0] is the program: a path when it has a slash, else looked up on PATH
  // (the child's PATH when these options change it, the current one otherwise).
  std::vector<std::string> argv{};

  // The environment starts as a copy of the current one, or as exactly
  // `env_replace` ("NAME=value" texts) when that is set; then `env_unset`
  // names are removed and `env_set` pairs added or overwritten.
  std::optional<std::vector<std::string>> env_replace{};
  std::vector<std::string> env_unset{};
  std::vector<std::pair<std::string, std::string>> env_set{};

  std::optional<std::filesystem::path> cwd{};

  Input stdin_mode = Input::Null;
  std::string stdin_data{};  // written to the child when stdin_mode is Bytes
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;

  // After this long the child gets SIGKILL and the run reports timed_out.
  std::optional<std::chrono::milliseconds> timeout{};

  // When either captured stream grows past this many bytes the child (its
  // group, with own_process_group) gets SIGKILL, the stream keeps its first
  // `max_output` bytes and the run reports output_capped: a tool that
  // prints without end cannot exhaust this process's memory.
  std::optional<std::size_t> max_output{};

  // The child leads a process group of its own; the whole group gets the
  // SIGKILL at the timeout, and whatever is left of it once the child has
  // ended is killed too, so helpers it started (a TeX engine under latexmk)
  // never outlive the run.
  bool own_process_group = false;

  // Looked at about every 100 ms while the child runs: once it reads true
  // the child (its group, with own_process_group) gets SIGKILL and the run
  // reports cancelled, so a caller that gave up does not leave it running.
  const std::atomic<bool>* cancel = nullptr;
  // With stdout_mode Capture: each piece of standard output goes here as it
  // arrives instead of into RunResult::out, so a child that prints without
  // end (a log follower) is passed on as it goes. Answering false stops the
  // child as `cancel` does.
  std::function<bool(std::string_view)> on_stdout{};
};

struct RunResult {
  // Set when the child exited on its own.
  std::optional<int> exit_code;
  // Set when a signal ended it: its number and its name ("SIGKILL").
  int signal = 0;
  std::string signal_name;
  // The signal left a core file behind.
  bool core_dumped = false;
  // The timeout passed and the child was killed.
  bool timed_out = false;
  // A captured stream passed RunOptions::max_output and the child was killed.
  bool output_capped = false;
  // RunOptions::cancel turned true and the child was killed.
  bool cancelled = false;
  std::string out;  // captured standard output
  std::string err;  // captured standard error

  bool success() const { return !timed_out && !output_capped && !cancelled && exit_code == 0; }
  // "exit code 3", "killed by signal SIGSEGV", "timed out", "output too
  // large", "cancelled".
  std::string describe() const;
};

enum class RunFailure {
  NotFound,     // the program does not exist ("program not found")
  SpawnFailed,  // it exists but could not be started (not executable, bad cwd, ...)
  Io,           // talking to the running child failed
};

struct RunError {
  RunFailure kind;
  Error error;
  std::string message() const { return error.message(); }
};

// Starts the child, feeds and drains its pipes, waits for it. Only failures
// to start or to talk to it are errors; any way the child ends is a result.
Result<RunResult, RunError> run(const RunOptions& opts);

// Starts `argv` (looked up on the current PATH when it has no slash) with
// its standard streams on /dev/null, in a session of its own, and returns
// its process id without waiting for it: for a helper that outlives the
// call (a URL opener). Fails as run() does when it cannot start. Call
// reap_if_ended later so an ended child does not linger as a zombie.
Result<pid_t, RunError> start_detached(const std::vector<std::string>& argv);
// Collects the exit of a child started by start_detached if it has ended;
// never waits.
void reap_if_ended(pid_t pid);

// The first executable regular file called `name` in the directories of
// `path_value` (a PATH text). Empty and relative pieces are skipped: they
// would name places relative to wherever the program happens to run, and
// an empty one would be read as the current directory. A name with a slash
// is not searched.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name,
                                                          std::string_view path_value);

// The absolute directories of `path_value` (a PATH text), in order, joined
// by ":": empty and relative pieces name a place relative to wherever the
// program happens to run, so a search for a program to run passes them over.
std::string absolute_path_entries(std::string_view path_value);

// How a child ended, for error texts: "exit status: 2", "signal: 9
// (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(const RunResult& r);

// Runs a tool to completion in `cwd` with this process's environment and
// standard streams (the tool talks to the user's terminal directly), no
// time limit. Fails with "spawn <program>: <cause>" when it cannot start and
// "<program> exited <status>" when it ends other than with code 0. Reports,
// never retries: the caller decides whether a failure stops its work.
Status run_command_checked(const std::filesystem::path& cwd, const std::string& program,
                           const std::vector<std::string>& args);

// Blocks SIGPIPE on the calling thread for its lifetime, so a write into a
// pipe whose reader has gone (a child that closed its stdin early, a worker
// that ended) fails with EPIPE instead of ending the program. On leaving, a
// SIGPIPE the writes raised meanwhile is taken back and the old mask
// restored, unless SIGPIPE was blocked already.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  // The mask before the block, for a child that should start with it.
  const sigset_t& old_mask() const { return old_; }

 private:
  sigset_t old_;
  bool was_blocked_ = false;
};

// The cores this process may run on (its CPU affinity, at least one):
// fewer than the machine has when it is pinned to some of them.
std::size_t usable_cores();

// Calls `work` once for each index below `n`, on up to usable_cores()
// threads (the caller's among them), each taking the next index as it is
// done with one. Only as many threads as `n` gives `per_thread` indexes
// each are started, so a small `n` runs on the caller's thread alone, in
// order. `work` must be safe to call from several threads at once.
void for_each_index_in_parallel(std::size_t n, std::size_t per_thread, const std::function<void(std::size_t)>& work);

// Calls `work` on the caller's thread and on `threads` - 1 threads started
// for this call alone, and returns once every call has returned; each call
// takes its share from a counter of the caller's. A thread the system will
// not start leaves its share to the others. Unlike the shared workers,
// which serve one call at a time, this may run beside other parallel work.
void run_on_own_threads(std::size_t threads, const std::function<void()>& work);

// "SIGKILL" for SIGKILL; "signal N" for numbers without a name.
std::string signal_name(int sig);

// Reopens each of the standard descriptors 0, 1 and 2 that the process was
// started without on /dev/null (input read-only, output write-only). A
// program calls it first thing: otherwise the next file it opens takes the
// lowest free descriptor, and what it prints lands in that file.
void reopen_closed_standard_streams();

}  // namespace tamrow::proc
