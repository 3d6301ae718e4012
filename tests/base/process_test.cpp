/*
 * Runs real child processes, mostly small shell scripts written through a FakeBin, and checks how
 * their end, output, input, environment and process group come back as a RunResult or a
 * RunFailure. Many tests go through run_ok, which turns a failed start into a test failure; where
 * the start itself is expected to fail, run is called directly. Later tests cover the SIGPIPE
 * block, the lookup on PATH, the harness around the built program, run_command_checked and the
 * parallel index loop. Some tests change the environment, the working directory or the signal
 * mask, which outlive a test, so they undo the change before they end.
 */
#include "base/process.hpp"
#include "base/version.hpp"

#include "support/fake_exe.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>
#include <iterator>

namespace tamrow::proc {
namespace {

using namespace std::chrono_literals;
using testing::FakeBin;

// Unwraps a run that is expected to start. EXPECT_TRUE records a failure without returning, so an
// empty RunResult is handed back and the caller's checks go on without reading a value that is not
// there.
RunResult run_ok(const RunOptions& o) {
  auto r = run(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : RunResult{};
}

// Each script ends itself, by exit or by a signal sent to its own pid ($$), so the way it ends is
// known exactly.
TEST(Run, TellsExitCodesFromSignals) {
  FakeBin bin;
  struct Case {
    const char* script;
    // Exactly one of the two says how the child ended: "exit 3" gives 3 with an empty signal name,
    // "kill -KILL $$" gives no exit code with "SIGKILL".
    std::optional<int> exit_code;
    const char* signal;
    const char* describe;
  } cases[] = {
      {"#!/bin/sh\nexit 0\n", 0, "", "exit code 0"},
      {"#!/bin/sh\nexit 3\n", 3, "", "exit code 3"},
      {"#!/bin/sh\nkill -KILL $$\n", std::nullopt, "SIGKILL", "killed by signal SIGKILL"},
      {"#!/bin/sh\nkill -SEGV $$\n", std::nullopt, "SIGSEGV", "killed by signal SIGSEGV"},
      {"#!/bin/sh\nkill -TERM $$\n", std::nullopt, "SIGTERM", "killed by signal SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto prog = bin.add("prog", c.script);
    RunResult r = run_ok({.argv = {prog.string()}});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal_name, c.signal);
    EXPECT_EQ(r.describe(), c.describe);
    EXPECT_FALSE(r.timed_out);
    // An empty optional is unequal to 0, so a child killed by a signal counts as unsuccessful just
    // as one with exit code 3 does.
    EXPECT_EQ(r.success(), c.exit_code == 0);
  }
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signal_name(SIGPIPE), "SIGPIPE");
}

TEST(Run, TimeoutKillsTheChild) {
  FakeBin bin;
  // The exec turns the shell itself into sleep, so the kill hits the sleeping process. A shell
  // that had forked sleep would die alone and leave it holding the output pipe open.
  auto prog = bin.add("hang", "#!/bin/sh\necho started\nexec sleep 60\n");
  RunResult r = run_ok({.argv = {prog.string()}, .timeout = 200ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal_name, "SIGKILL");
  EXPECT_FALSE(r.success());
  // The timeout wins over the signal in the description, although signal_name still holds SIGKILL.
  EXPECT_EQ(r.describe(), "timed out");
  EXPECT_EQ(r.out, "started\n");  // what came before the kill is kept
}

// A child that never stops printing is killed once a stream passes the
// cap, on either stream, and the kept output is exactly the cap's size; a
// child whose output fits is untouched.
TEST(Run, OutputCapStopsAnEndlessPrinter) {
  FakeBin bin;
  auto out = bin.add("yes-out", "#!/bin/sh\nexec yes\n");
  auto err = bin.add("yes-err", "#!/bin/sh\nexec yes >&2\n");
  for (const auto& prog : {out, err}) {
    // The timeout is only a backstop: if the cap did not end the run, timed_out would show it
    // instead of the test hanging.
    RunResult r = run_ok({.argv = {prog.string()}, .timeout = 20s, .max_output = 100000});
    EXPECT_TRUE(r.output_capped) << prog;
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.describe(), "output too large");
    // Each program prints on one stream alone, so the sum is the size of that stream whichever of
    // the two it is.
    EXPECT_EQ(r.out.size() + r.err.size(), 100000u);
  }
  auto small = bin.add("small", "#!/bin/sh\necho fits\n");
  // "fits" and its newline are exactly 5 bytes, so output that just reaches the cap does not count
  // as capped.
  RunResult r = run_ok({.argv = {small.string()}, .max_output = 5});
  EXPECT_FALSE(r.output_capped);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "fits\n");
}

// A process is gone once it no longer exists or is only a zombie waiting
// for its new parent to reap it. SIGKILL is delivered at once, but the
// state shows a moment later, so this looks a few times.
bool process_gone(pid_t pid) {
  // 200 looks with 5 ms between them give the process about a second to go.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or parentheses. Searching for the last ')' copes with that: in "12 (a) b) Z 1" the
    // letter two places after it is Z.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    ::usleep(5000);
  }
  return false;
}

// A helper the child leaves running in the background (as latexmk leaves a
// TeX engine) dies with the run's process group, at the timeout and after
// a normal end alike; without a group of its own it would live on.
TEST(Run, OwnProcessGroupTakesTheChildsHelpersAlong) {
  for (const bool hang : {true, false}) {
    testing::TempDir dir;
    FakeBin bin;
    // The leader starts a sleeping helper and writes its pid ($!) to the file named by its first
    // argument. Then it either becomes a sleep itself, to meet the 500 ms timeout, or exits at
    // once.
    auto prog = bin.add("leader", "#!/bin/sh\nsleep 60 &\necho $! > \"$1\"\n" + std::string(hang ? "exec sleep 60\n" : "exit 0\n"));
    const auto pid_file = dir / "helper.pid";
    // The helper inherits the leader's streams. With both at Null it holds no pipe to this
    // program, so the end of the run cannot hinge on the helper closing one.
    RunResult r = run_ok({.argv = {prog.string(), pid_file.string()}, .stdout_mode = Output::Null,
                          .stderr_mode = Output::Null, .timeout = 500ms, .own_process_group = true});
    EXPECT_EQ(r.timed_out, hang);
    const pid_t helper = std::stoi(dir.read("helper.pid"));
    EXPECT_TRUE(process_gone(helper)) << (hang ? "after the timeout" : "after a normal end");
    // If the check above failed, the helper is still there; this keeps it from outliving the test
    // by up to a minute.
    if (!process_gone(helper)) ::kill(helper, SIGKILL);
  }
}

// A caller that gives up (its flag set) gets the child and its helpers
// killed, and the run says so rather than passing for a success.
TEST(Run, ACancelledRunKillsTheChildAndItsGroup) {
  testing::TempDir dir;
  FakeBin bin;
  auto prog = bin.add("leader", "#!/bin/sh\nsleep 60 &\necho $! > \"$1\"\nexec sleep 60\n");
  const auto pid_file = dir / "helper.pid";
  std::atomic<bool> cancel{false};
  // The shell creates the pid file before echo has written into it. Waiting for the final newline,
  // not just for the file, keeps the cancel from coming between the two and leaving stoi below
  // with no number.
  std::thread giver_up([&] {
    // The helper's pid file is written once the leader is running.
    while (!std::filesystem::exists(pid_file) || !dir.read("helper.pid").ends_with('\n')) std::this_thread::yield();
    cancel = true;
  });
  // No timeout is set, so the flag alone can end this run before the leader's own 60 seconds are
  // over.
  RunResult r = run_ok({.argv = {prog.string(), pid_file.string()}, .stdout_mode = Output::Null,
                        .stderr_mode = Output::Null, .own_process_group = true, .cancel = &cancel});
  giver_up.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal_name, "SIGKILL");
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.describe(), "cancelled");
  const pid_t helper = std::stoi(dir.read("helper.pid"));
  EXPECT_TRUE(process_gone(helper));
  if (!process_gone(helper)) ::kill(helper, SIGKILL);
}

// Output handed on as it comes is not kept; a reader that has had enough
// stops a child that would print for ever.
TEST(Run, StdoutHandedOnAsItComesAndAReaderThatStopsEndsTheChild) {
  std::string seen;
  // Only stdout has a callback, so stderr is still collected into err. The pieces are joined
  // before they are compared, because the check must not depend on how the output was cut up.
  RunResult all = run_ok({.argv = {"/bin/sh", "-c", "printf 'a\\nb'; printf 'c' >&2"},
                          .on_stdout = [&](std::string_view piece) {
                            seen += piece;
                            return true;
                          }});
  EXPECT_EQ(seen, "a\nb");
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(all.err, "c");
  EXPECT_TRUE(all.success());

  std::size_t pieces = 0;
  // The callback returns true for pieces one and two (1 < 3, 2 < 3) and false for the third. A
  // count of exactly 3 afterwards shows that it was not called again once it had said stop.
  RunResult stopped = run_ok({.argv = {"/bin/sh", "-c", "while :; do echo line; sleep 0.01; done"},
                              .on_stdout = [&](std::string_view) { return ++pieces < 3; }});
  EXPECT_EQ(pieces, 3u);
  // A stop asked for by the reader is reported in the same field as one asked for through the
  // cancel flag, though no flag was given here.
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_EQ(stopped.signal_name, "SIGKILL");
}

// NotFound is for a program that could not be located. SpawnFailed is for one that was located but
// could not be started, and also for a bad working directory or an empty argv.
TEST(Run, StartFailuresAreToldApart) {
  FakeBin bin;
  testing::TempDir tmp;
  // This file lacks the execute permission, and it serves a second case as a working directory
  // that is not a directory.
  auto not_exec = tmp.write("data.txt", "#!/bin/sh\nexit 0\n");
  // The program exists, but one case gives the child a PATH naming only tmp, which has no "real"
  // in it, so the bare name must not be found.
  auto real = bin.add("real", "#!/bin/sh\nexit 0\n");
  struct Case {
    const char* name;
    RunOptions opts;
    RunFailure want;
  } cases[] = {
      {"unknown name on PATH", {.argv = {"tamrow-surely-not-installed"}}, RunFailure::NotFound},
      {"missing path", {.argv = {(tmp / "missing/prog").string()}}, RunFailure::NotFound},
      {"not on the child's PATH",
       {.argv = {"real"}, .env_set = {{"PATH", tmp.path().string()}}},
       RunFailure::NotFound},
      {"not executable", {.argv = {not_exec.string()}}, RunFailure::SpawnFailed},
      {"missing working directory",
       {.argv = {real.string()}, .cwd = tmp / "missing"},
       RunFailure::SpawnFailed},
      {"working directory is a file", {.argv = {real.string()}, .cwd = not_exec}, RunFailure::SpawnFailed},
      {"empty argv", {}, RunFailure::SpawnFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.want) << r.error().message();
  }
  auto nf = run({.argv = {"tamrow-surely-not-installed"}});
  ASSERT_FALSE(nf);
  EXPECT_NE(nf.error().message().find("program not found: tamrow-surely-not-installed"),
            std::string::npos);
}

TEST(Run, LargeOutputOnBothPipesAndLargeInputDoNotDeadlock) {
  FakeBin bin;
  // Fills stdout, then stderr, then stdout again: a reader that drained one
  // pipe to its end before the other would wait forever.
  auto noisy = bin.add("noisy",
                       "#!/bin/sh\n"
                       "head -c 1048576 /dev/zero | tr '\\0' o\n"
                       "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                       "echo tail\n");
  RunResult r = run_ok({.argv = {noisy.string()}, .timeout = 60s});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 1048576u + 5);
  // The first byte other than 'o' must be the start of "tail", which proves that the megabyte
  // before it arrived whole and ahead of it.
  EXPECT_EQ(r.out.find_first_not_of('o'), 1048576u);
  EXPECT_EQ(r.err, std::string(1048576, 'e'));

  // The child echoes its input while we are still writing it.
  std::string input;
  // The numbers make each stretch of the input different, so a lost or swapped piece would show.
  // Three million bytes are far more than a pipe holds by default, so cat stalls unless its output
  // is read while its input is being written.
  for (int i = 0; input.size() < 3000000; ++i) input += std::to_string(i) + "\n";
  RunResult echo = run_ok({.argv = {"cat"}, .stdin_mode = Input::Bytes, .stdin_data = input,
                           .timeout = 60s});
  EXPECT_EQ(echo.exit_code, 0);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both multi-megabyte strings, as
  // EXPECT_EQ would.
  EXPECT_TRUE(echo.out == input) << "echoed " << echo.out.size() << " of " << input.size();
}

TEST(Run, ChildThatIgnoresItsInputDoesNotKillUs) {
  FakeBin bin;
  auto prog = bin.add("deaf", "#!/bin/sh\nexit 4\n");
  // The input is 4 MiB, too much for a default pipe to take in, so writing it runs into a pipe
  // whose reader has exited. That must neither raise a deadly SIGPIPE here nor hide the child's
  // exit code 4.
  RunResult r = run_ok({.argv = {prog.string()}, .stdin_mode = Input::Bytes,
                        .stdin_data = std::string(4 << 20, 'x')});
  EXPECT_EQ(r.exit_code, 4);
}

// With a null new set, pthread_sigmask changes nothing and only copies out the calling thread's
// mask; its first argument is then ignored.
bool pipe_signal_blocked() {
  sigset_t set;
  pthread_sigmask(SIG_SETMASK, nullptr, &set);
  return sigismember(&set, SIGPIPE) == 1;
}

// Looks without taking: sigpending reports signals that were raised but are held back by the mask,
// and leaves them pending.
bool pipe_signal_pending() {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, SIGPIPE) == 1;
}

// A write into a pipe nobody reads raises SIGPIPE on this thread. Were the
// signal left pending when the block ends, unblocking it would end the test
// program.
TEST(SigpipeBlock, APipeSignalRaisedUnderTheBlockIsTakenBackAndTheMaskRestored) {
  // The test only means something if SIGPIPE starts out unblocked, so it stops here otherwise.
  ASSERT_FALSE(pipe_signal_blocked());
  {
    SigpipeBlock block;
    EXPECT_TRUE(pipe_signal_blocked());
    // old_mask is the mask from before the block, so SIGPIPE is missing from it even though it is
    // blocked now.
    EXPECT_FALSE(sigismember(&block.old_mask(), SIGPIPE));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
    // The failed write raised the signal as well as setting EPIPE. It waits here because of the
    // mask, and the end of the scope has to consume it before the mask is restored.
    EXPECT_TRUE(pipe_signal_pending());
  }
  EXPECT_FALSE(pipe_signal_blocked());
  EXPECT_FALSE(pipe_signal_pending());
}

// Under a caller that blocked SIGPIPE itself, the block neither unblocks it
// nor takes away a signal the caller may be waiting for.
TEST(SigpipeBlock, LeavesAnOuterBlockAndItsPendingSignalAlone) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t outer;
  // The previous mask is kept in outer and put back at the very end of the test.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &outer), 0);
  // Sent to this thread while blocked, the signal stays pending, as it would for a caller that
  // means to collect it later.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  { SigpipeBlock block; }
  EXPECT_TRUE(pipe_signal_blocked());
  EXPECT_TRUE(pipe_signal_pending());
  timespec zero{0, 0};
  // A zero timeout makes this a poll. It also removes the pending signal, which has to happen
  // before the next line unblocks SIGPIPE, or the signal would be delivered and end the test
  // program.
  EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &zero), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &outer, nullptr);
}

TEST(Run, StdinModes) {
  FakeBin bin;
  auto prog = bin.add("count", "#!/bin/sh\nwc -c\n");
  RunResult piped = run_ok({.argv = {prog.string()}, .stdin_mode = Input::Bytes,
                            .stdin_data = "hello"});
  // wc may pad its count with blanks and ends it with a newline; atoi skips the one and stops at
  // the other.
  EXPECT_EQ(std::atoi(piped.out.c_str()), 5);
  // By default the child's input is empty, so wc reports 0 at once rather than waiting on the test
  // program's own stdin.
  RunResult null = run_ok({.argv = {prog.string()}});
  EXPECT_EQ(std::atoi(null.out.c_str()), 0);
}

TEST(Run, OutputCanBeDiscarded) {
  FakeBin bin;
  auto prog = bin.add("both", "#!/bin/sh\necho out\necho err >&2\n");
  RunResult r = run_ok({.argv = {prog.string()}, .stdout_mode = Output::Null});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "err\n");
  RunResult r2 = run_ok({.argv = {prog.string()}, .stderr_mode = Output::Null});
  EXPECT_EQ(r2.out, "out\n");
  EXPECT_EQ(r2.err, "");
}

TEST(Run, EnvironmentAndWorkingDirectory) {
  FakeBin bin;
  testing::TempDir work;
  // "${NAME-unset}" prints "unset" only for a variable that does not exist, not for an empty one,
  // so removal can be told from setting to "". The script needs only printf and pwd, which common
  // shells have built in, so it also works when the replaced environment has no PATH.
  auto show = bin.add("show",
                      "#!/bin/sh\n"
                      "printf '%s|%s|%s|' \"${TAMROW_A-unset}\" \"${TAMROW_B-unset}\" "
                      "\"${TAMROW_C-unset}\"\n"
                      "pwd\n");
  ::setenv("TAMROW_B", "inherited", 1);
  ::setenv("TAMROW_C", "doomed", 1);
  // In the second case "over" displaces the inherited TAMROW_B and TAMROW_C is removed. In the
  // third, env_replace is the whole environment, so both print "unset" although this process has
  // them.
  struct Case {
    const char* name;
    RunOptions opts;
    std::string want;
  } cases[] = {
      {"inherits", {.argv = {show.string()}, .cwd = work.path()},
       "unset|inherited|doomed|" + work.path().string() + "\n"},
      {"adds and removes",
       {.argv = {show.string()},
        .env_unset = {"TAMROW_C"},
        .env_set = {{"TAMROW_A", "a b"}, {"TAMROW_B", "over"}},
        .cwd = work.path()},
       "a b|over|unset|" + work.path().string() + "\n"},
      {"replaces",
       {.argv = {show.string()},
        .env_replace = std::vector<std::string>{"TAMROW_A=only"},
        .cwd = work.path()},
       "only|unset|unset|" + work.path().string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_ok(c.opts);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
  }
  ::unsetenv("TAMROW_B");
  ::unsetenv("TAMROW_C");
}

TEST(Run, ProgramNamesAreLookedUpOnTheRightPath) {
  FakeBin ours;
  FakeBin theirs;
  ours.add("tamrow-fake-tool", "#!/bin/sh\necho ours\n");
  theirs.add("tamrow-fake-tool", "#!/bin/sh\necho theirs\n");
  {
    testing::ScopedPathPrepend path(ours.dir());
    EXPECT_EQ(run_ok({.argv = {"tamrow-fake-tool"}}).out, "ours\n");
    // A PATH given to the child decides where its program is found.
    RunResult r = run_ok({.argv = {"tamrow-fake-tool"},
                          .env_set = {{"PATH", theirs.dir().string() + ":/usr/bin:/bin"}}});
    EXPECT_EQ(r.out, "theirs\n");
  }
  // The guard's scope has ended, so ours.dir() is off PATH again, and theirs.dir() was only ever
  // on a child's PATH.
  auto gone = run({.argv = {"tamrow-fake-tool"}});
  ASSERT_FALSE(gone) << "the PATH guard must restore PATH";
  EXPECT_EQ(gone.error().kind, RunFailure::NotFound);
}

TEST(FindProgramOnPath, SkipsEmptyAndRelativePiecesAndNonPrograms) {
  testing::TempDir tmp;
  FakeBin a;
  auto tool = a.add("tool", "#!/bin/sh\n");
  tmp.write("plain/tool", "not executable");
  // Directories normally carry execute permission too, so a lookup that tested the permission
  // alone would take this one for a program.
  std::filesystem::create_directories(tmp / "dir/tool");
  std::string plain = (tmp / "plain").string();
  std::string dir = (tmp / "dir").string();
  // The second case puts empty pieces, a plain file and a directory ahead of the real program, and
  // all of them must be passed over. A name that is already a path gives nothing even though the
  // program exists, and so does an empty name.
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"tool", a.dir().string(), tool},
      {"tool", "::" + plain + ":" + dir + "::" + a.dir().string() + ":", tool},
      {"tool", plain + ":" + dir, std::nullopt},
      {"tool", "", std::nullopt},
      {"missing", a.dir().string(), std::nullopt},
      {tool.string(), a.dir().string(), std::nullopt},
      {"", a.dir().string(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_program_on_path(c.name, c.path), c.want) << c.path;

  // Neither an empty piece nor a relative one stands for a directory.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(a.dir().parent_path());
  const std::string relative = a.dir().filename().string();
  std::vector<std::optional<std::filesystem::path>> found;
  for (const std::string& path : std::vector<std::string>{":", relative, "./" + relative, relative + "/.", "."}) {
    // Moves to where the piece would lead to the tool if it were honoured: into the directory
    // itself for ":" and ".", into its parent for the pieces that name it. A miss therefore shows
    // that the piece was skipped.
    std::filesystem::current_path(path == ":" || path == "." ? a.dir() : a.dir().parent_path());
    found.push_back(find_program_on_path("tool", path));
  }
  std::filesystem::current_path(old);
  for (const auto& f : found) EXPECT_EQ(f, std::nullopt);
}

TEST(AbsolutePathEntries, KeepsOnlyAbsoluteDirectoriesInOrder) {
  // Of the eight pieces only the three that begin with a slash stay. A tilde is not expanded, and
  // a space does not split a piece.
  EXPECT_EQ(absolute_path_entries("/usr/bin::bin:./x:/opt/a b:~/bin:/bin:"), "/usr/bin:/opt/a b:/bin");
  EXPECT_EQ(absolute_path_entries(""), "");
  EXPECT_EQ(absolute_path_entries("relative"), "");
}

TEST(Harness, RunsTheBuiltProgramInAPrivateHome) {
  testing::Harness h;
  auto version = h.run({.args = {"--version"}});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("tamrow ") + kProgramVersion + "\n");

  auto env = h.environment({.env = {{"EXTRA", "1"}}});
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + h.home().string()), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "TAMROW_ROOT=" + h.root().string()), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "EXTRA=1"), env.end());
  EXPECT_NE(h.home(), h.root());
  const char* real_home = std::getenv("HOME");
  // HOME may be unset, and a path must not be built from a null pointer.
  if (real_home != nullptr) {
    EXPECT_NE(h.home(), std::filesystem::path(real_home));
  }

  // What the program sees, through a stand-in that prints its surroundings.
  FakeBin bin;
  // One output shows everything at once: four environment values, the working directory, then the
  // input copied by cat. The exit code 7 shows that the script's own status comes through.
  auto probe = bin.add("probe",
                       "#!/bin/sh\n"
                       "printf '%s\\n%s\\n%s\\n%s\\n' \"$HOME\" \"$TAMROW_ROOT\" \"$PATH\" "
                       "\"${LOGNAME-none}\"\n"
                       "pwd\ncat\nexit 7\n");
  h.set_path("/usr/bin:/bin");
  h.set_env("LOGNAME", "tester");
  auto r = h.run_program(probe, {.stdin_data = "in\n", .cwd = h.root()});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, h.home().string() + "\n" + h.root().string() + "\n/usr/bin:/bin\ntester\n" +
                       h.root().string() + "\nin\n");
}

TEST(RunCommandChecked, NamesTheProgramAndHowItEnded) {
  FakeBin bin;
  testing::TempDir cwd;
  struct Case {
    const char* name;
    const char* script;
    const char* error;  // empty: success
  } cases[] = {
      {"ok", "#!/bin/sh\nexit 0\n", ""},
      {"two", "#!/bin/sh\nexit 2\n", "exited exit status: 2"},
      {"killed", "#!/bin/sh\nkill -KILL $$\n", "exited signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prog = bin.add(c.name, c.script).string();
    auto s = run_command_checked(cwd.path(), prog, {});
    if (*c.error == '\0') {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      // The text is the program as given, a space and the status, so the second case ends in "/two
      // exited exit status: 2".
      EXPECT_EQ(s.error().message(), prog + " " + c.error);
    }
  }
}

TEST(RunCommandChecked, RunsInTheDirectoryWithTheArgumentsInOrder) {
  FakeBin bin;
  testing::TempDir cwd;
  // The bar after each argument makes its borders visible: "a b" stays one argument. The output
  // name is relative, so finding the file in cwd proves where the program ran.
  auto prog = bin.add("writer", "#!/bin/sh\nprintf '%s|' \"$@\" > seen.txt\n").string();
  ASSERT_TRUE(run_command_checked(cwd.path(), prog, {"b", "a b", "-c"}));
  std::ifstream in(cwd.path() / "seen.txt");
  // The extra parentheses keep this from being parsed as the declaration of a function.
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "b|a b|-c|");
}

TEST(RunCommandChecked, AMissingProgramIsASpawnFailureWithTheSystemCause) {
  testing::TempDir cwd;
  auto s = run_command_checked(cwd.path(), "tamrow-no-such-program-xyz", {"x"});
  ASSERT_FALSE(s);
  // rfind with position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(s.error().message().rfind("spawn tamrow-no-such-program-xyz: ", 0), 0u) << s.error().message();
  EXPECT_NE(s.error().message().find("not found"), std::string::npos) << s.error().message();
}

TEST(RunCommandChecked, ACoreDumpIsNamedWhereTheSystemWritesCores) {
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  struct rlimit lim{};
  // A leading '|' hands cores to a program instead of writing a file, and with a hard limit of 0
  // no core is written either. The core dump cannot be relied on then, so the test is skipped.
  if (pattern.empty() || pattern[0] == '|' || ::getrlimit(RLIMIT_CORE, &lim) != 0 || lim.rlim_max == 0)
    GTEST_SKIP() << "this system writes no core files for test processes";
  FakeBin bin;
  testing::TempDir cwd;
  // The script raises its own core limit, falling back to the hard limit where "unlimited" is
  // refused, and then crashes itself.
  auto prog = bin.add("crash", "#!/bin/sh\nulimit -c unlimited 2>/dev/null || ulimit -c \"$(ulimit -H -c)\"\n"
                               "kill -SEGV $$\n")
                  .string();
  auto s = run_command_checked(cwd.path(), prog, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), prog + " exited signal: 11 (SIGSEGV) (core dumped)");

  // The same signal in a result that records no core dump must come out without the "(core
  // dumped)" part.
  RunResult plain;
  plain.signal = SIGSEGV;
  plain.signal_name = "SIGSEGV";
  EXPECT_EQ(exit_status_text(plain), "signal: 11 (SIGSEGV)");
}

// Every index is worked once, whether the work is shared out or not, and a
// call made from inside the work (which the shared threads are busy with)
// still works each of its own indexes once, on its own thread.
TEST(ParallelIndexes, EachIndexIsWorkedOnceAndNestedCallsRunInline) {
  // The sizes run from no work at all, through fewer indexes than the 16 passed along, to far
  // more.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{5000}}) {
    SCOPED_TRACE(n);
    // The counters are atomic because several threads may add to them; a count of 0 would be a
    // missed index, 2 a repeated one.
    std::vector<std::atomic<int>> seen(n);
    for_each_index_in_parallel(n, 16, [&](std::size_t i) { seen[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
  constexpr std::size_t kOuter = 600, kInner = 300;
  std::vector<std::atomic<int>> inner(kOuter * kInner);
  for_each_index_in_parallel(kOuter, 1, [&](std::size_t o) {
    // o * kInner + i gives each pair a slot of its own, so outer 2 with inner 5 counts in slot
    // 605.
    for_each_index_in_parallel(kInner, 1, [&](std::size_t i) { inner[o * kInner + i].fetch_add(1); });
  });
  for (std::size_t i = 0; i < inner.size(); ++i) ASSERT_EQ(inner[i].load(), 1) << i;
  // Calls from several threads at once each get all their indexes.
  std::vector<std::thread> callers;
  std::vector<std::atomic<int>> from_callers(4 * 2000);
  // Each thread takes c by value, since the loop goes on changing it. Caller c owns slots c * 2000
  // to c * 2000 + 1999, so work given to the wrong call would show up in another caller's range.
  for (std::size_t c = 0; c < 4; ++c)
    callers.emplace_back([&, c] {
      for_each_index_in_parallel(2000, 8, [&](std::size_t i) { from_callers[c * 2000 + i].fetch_add(1); });
    });
  for (auto& t : callers) t.join();
  for (std::size_t i = 0; i < from_callers.size(); ++i) ASSERT_EQ(from_callers[i].load(), 1) << i;
}

}  // namespace
}  // namespace tamrow::proc
