// The daemon service control's pieces: what a PID file may name, which
// process may be signalled, the detached fallback start and the stop that
// waits, the unit's ExecStart line and where the unit goes.
#include "cli/commands/daemon_service.hpp"

#include "base/process.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tamrow::cli::commands {
namespace {

using namespace std::chrono_literals;
using testing::FakeBin;
using testing::TempDir;

// The upper bound is an argument, so the edges 32768 and 32769 can be tested whatever limit the
// running kernel has.
TEST(DaemonPid, OnlyADecimalIdFromTwoToPidMaxIsAProcess) {
  constexpr long kMax = 32768;
  struct Case {
    std::string text;
    std::optional<pid_t> pid;
  };
  // The refused values matter because kill() gives some of them a wider meaning: 0 is the caller's
  // process group and -1 every process it may signal. 4294967295 would turn into -1 if it were cut
  // down to a 32-bit pid_t. Outer whitespace and a plus sign are accepted, but a space inside the
  // number is not.
  const Case cases[] = {
      {"4242\n  ", 4242},   {"  +4242\n", 4242}, {"2", 2},        {"32768", 32768},
      {"0", std::nullopt},  {"1", std::nullopt}, {"-1", std::nullopt}, {"4294967295", std::nullopt},
      {"32769", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"abc", std::nullopt},
      {"42a", std::nullopt}, {"", std::nullopt},  {"+", std::nullopt}, {"- 5", std::nullopt},
      {"4 2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_daemon_pid(c.text, kMax);
    if (c.pid) {
      ASSERT_TRUE(r.has_value()) << "'" << c.text << "': " << r.error().message();
      EXPECT_EQ(*r, *c.pid) << c.text;
    } else {
      EXPECT_FALSE(r.has_value()) << "'" << c.text << "' read as " << *r;
    }
  }
}

TEST(DaemonPid, KernelPidMaxIsAtLeastTheClassicDefault) {
  EXPECT_GE(kernel_pid_max(), 32768);
}

// A fake daemon: a script called tamrow-daemon, so the kernel names the
// process that way, as it does the real program.
struct FakeDaemon {
  // Members are destroyed only after the destructor's body has run, so the PID file is still there
  // when the destructor reads it to find a daemon left running.
  FakeBin bin;
  TempDir root;
  FallbackDaemon d;
  explicit FakeDaemon(const std::string& body) {
    d.program = bin.add("tamrow-daemon", "#!/bin/sh\n" + body);
    d.pid_file = root / "daemon.pid";
    // Short waits keep the tests quick. A daemon that ignores TERM costs the stop about 300 ms,
    // and a start watches 200 ms for an early exit.
    d.stop_wait = 300ms;
    d.start_grace = 200ms;
  }
  // Reads the file on its own, without parse_daemon_pid, so the tests do not lean on the parser
  // they check. A missing file or text that is no number gives nullopt.
  std::optional<pid_t> pid() const {
    std::ifstream in(d.pid_file);
    long v = 0;
    if (!(in >> v)) return std::nullopt;
    return static_cast<pid_t>(v);
  }
  // A failed assertion returns early and could leave the script looping for ever. The owner is
  // checked first, so a stale file naming another program does not get that program killed.
  ~FakeDaemon() {
    if (auto p = pid(); p && inspect_daemon_pid(*p) == PidOwner::Daemon) ::kill(*p, SIGKILL);
  }
};

// Field 6 of /proc/<pid>/stat: the session id.
long session_of(pid_t pid) {
  // The second field is the command name in parentheses and may itself hold spaces or a
  // parenthesis. Parsing therefore starts two characters after the last ")", at the state, and
  // reads fields 3 to 6 from there.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  return session;
}

// A shell runs a trap only once the current foreground command has ended. Sleeping 0.05 s at a
// time bounds that delay well below the 300 ms stop_wait.
constexpr const char* kEndsOnTerm = "trap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n";

TEST(FallbackDaemon, StartsDetachedRecordsThePidAndStopWaitsForTheEnd) {
  FakeDaemon f(kEndsOnTerm);
  ASSERT_TRUE(start_daemon_without_systemd(f.d).has_value());
  const auto pid = f.pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(inspect_daemon_pid(*pid), PidOwner::Daemon);
  // A session id equal to the process id marks a session leader, so closing the terminal that
  // started the daemon does not hang it up.
  EXPECT_EQ(session_of(*pid), *pid) << "the daemon leads a session of its own";
  EXPECT_EQ(fallback_status_line(f.d.pid_file), "tamrow-daemon: running (pid " + std::to_string(*pid) + ")");

  // A second start sees it running and leaves the file alone.
  ASSERT_TRUE(start_daemon_without_systemd(f.d).has_value());
  // The same id in the file means the second start neither launched another process nor recorded a
  // new one.
  EXPECT_EQ(f.pid(), pid);

  auto st = stop_daemon_without_systemd(f.d);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(inspect_daemon_pid(*pid), PidOwner::Gone) << "stop returns only once the daemon has ended";
  EXPECT_FALSE(std::filesystem::exists(f.d.pid_file));
  EXPECT_EQ(fallback_status_line(f.d.pid_file), "tamrow-daemon: stopped (no PID file)");
  EXPECT_TRUE(f.root.names().empty()) << "no lock or temporary is left beside the PID file";
}

TEST(FallbackDaemon, ADaemonThatEndsAtOnceIsAFailedStartWithoutAPidFile) {
  FakeDaemon f("exit 3\n");
  // Unreadable content left from before must not block the start, and it must be gone afterwards
  // even though the start fails.
  f.root.write("daemon.pid", "garbage\n");
  // The grace period is the time in which an exit counts as a failed start. Two seconds leave a
  // slow machine room to launch the shell and see status 3.
  f.d.start_grace = 2s;  // ends long before
  auto st = start_daemon_without_systemd(f.d);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("exit status: 3"), std::string::npos) << st.error().message();
  EXPECT_FALSE(std::filesystem::exists(f.d.pid_file));
}

TEST(FallbackDaemon, ADaemonIgnoringTermFailsTheStopAndKeepsThePidFile) {
  // The empty trap makes the shell ignore TERM, so the stop runs out its wait. Keeping the PID
  // file lets a later stop or status still find the process. SIGKILL cannot be ignored, so the
  // fixture's destructor ends it.
  FakeDaemon f("trap '' TERM\nwhile :; do sleep 0.05; done\n");
  ASSERT_TRUE(start_daemon_without_systemd(f.d).has_value());
  const auto pid = f.pid();
  ASSERT_TRUE(pid.has_value());
  auto st = stop_daemon_without_systemd(f.d);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("still running"), std::string::npos) << st.error().message();
  EXPECT_TRUE(std::filesystem::exists(f.d.pid_file));
  EXPECT_EQ(inspect_daemon_pid(*pid), PidOwner::Daemon);
}

TEST(FallbackDaemon, AStalePidFileNamingAnotherProgramSignalsNothing) {
  FakeDaemon f(kEndsOnTerm);
  // A live process whose name is not tamrow-daemon plays the part of an id that the system has
  // given to another program.
  auto sleeper = proc::start_detached({"sleep", "30"});
  ASSERT_TRUE(sleeper.has_value());
  f.root.write("daemon.pid", std::to_string(*sleeper) + "\n");

  EXPECT_EQ(inspect_daemon_pid(*sleeper), PidOwner::Foreign);
  EXPECT_EQ(fallback_status_line(f.d.pid_file), "tamrow-daemon: stopped (stale PID file)");
  auto st = stop_daemon_without_systemd(f.d);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_FALSE(std::filesystem::exists(f.d.pid_file)) << "the stale file is removed";
  int status = 0;
  // With WNOHANG, 0 means the child exists and has not ended; a killed child would return its id
  // here. The blocking wait further down reaps it, since an unreaped child would keep its entry in
  // /proc.
  EXPECT_EQ(::waitpid(*sleeper, &status, WNOHANG), 0) << "the unrelated sleep must survive";
  ::kill(*sleeper, SIGKILL);
  ::waitpid(*sleeper, &status, 0);
  EXPECT_EQ(inspect_daemon_pid(*sleeper), PidOwner::Gone);
}

TEST(FallbackDaemon, StopReadsThePidFileStrictly) {
  FakeDaemon f(kEndsOnTerm);
  // No PID file: nothing this command started runs, so there is nothing to
  // stop and the stop succeeds without making one.
  auto missing = stop_daemon_without_systemd(f.d);
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(std::filesystem::exists(f.d.pid_file));
  // Text that is no valid id fails the stop and leaves the file in place, unlike the valid but
  // foreign id above, whose file is removed. The status line calls both stale.
  for (const char* text : {"0\n", "1\n", "-1\n", "4294967295\n", "letters\n"}) {
    f.root.write("daemon.pid", text);
    auto st = stop_daemon_without_systemd(f.d);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_EQ(st.error().message().rfind("parse PID: ", 0), 0u) << st.error().message();
    EXPECT_TRUE(std::filesystem::exists(f.d.pid_file));
    EXPECT_EQ(fallback_status_line(f.d.pid_file), "tamrow-daemon: stopped (stale PID file)") << text;
  }
}

TEST(DaemonUnit, ExecStartNamesExactlyTheProgram) {
  struct Case {
    std::string path;
    std::optional<std::string> exec;
  };
  // A space, "%", "$" or ";" puts the path in quotes, and "%" is also doubled because systemd
  // expands specifiers such as %h. Quotes of either kind, a backslash and a line feed are refused;
  // a line feed would end ExecStart and begin another directive.
  const Case cases[] = {
      {"/usr/local/bin/tamrow-daemon", "/usr/local/bin/tamrow-daemon"},
      {"/home/ada/.tamrow/bin/tamrow-daemon", "/home/ada/.tamrow/bin/tamrow-daemon"},
      {"/opt/my tools/tamrow-daemon", "\"/opt/my tools/tamrow-daemon\""},
      {"/opt/100%/tamrow-daemon", "\"/opt/100%%/tamrow-daemon\""},
      {"/opt/$HOME/tamrow-daemon", "\"/opt/$HOME/tamrow-daemon\""},
      {"/opt/a;b/tamrow-daemon", "\"/opt/a;b/tamrow-daemon\""},
      {"/opt/a\"b/tamrow-daemon", std::nullopt},
      {"/opt/a\\b/tamrow-daemon", std::nullopt},
      {"/opt/it's/tamrow-daemon", std::nullopt},
      {"/opt/a\nExecStartPre=/bin/evil/tamrow-daemon", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = systemd_exec_path(c.path);
    if (c.exec) {
      ASSERT_TRUE(r.has_value()) << c.path;
      EXPECT_EQ(*r, *c.exec);
    } else {
      EXPECT_FALSE(r.has_value()) << c.path << " gave " << *r;
    }
  }
  auto unit = daemon_unit_text("/usr/local/bin/tamrow-daemon");
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(*unit,
            "[Unit]\nDescription=Tamrow daemon\nAfter=network-online.target\n\n[Service]\nType=simple\n"
            "ExecStart=/usr/local/bin/tamrow-daemon\nRestart=on-failure\nRestartSec=10\n\n[Install]\n"
            "WantedBy=default.target\n");
}

// systemd itself reads the unit back: the program it would run is the file
// the unit was written for, for paths with a space, "%" and "$".
TEST(DaemonUnit, SystemdResolvesExecStartToTheIntendedFile) {
  if (!proc::find_program_on_path("systemd-analyze", std::getenv("PATH") ? std::getenv("PATH") : ""))
    GTEST_SKIP() << "systemd-analyze is not installed";
  for (const char* dir : {"plain", "with space", "100%done", "cost$HOME"}) {
    TempDir t;
    std::filesystem::create_directories(t / dir);
    const auto program = testing::write_fake_exe(t / dir, "tamrow-daemon", "#!/bin/sh\nexit 0\n");
    auto unit = daemon_unit_text(program);
    ASSERT_TRUE(unit.has_value()) << dir;
    const auto unit_file = t.write("tamrow-daemon.service", *unit);
    // The same options serve both runs, so the only difference between the accepted and the
    // refused check is whether the program file exists.
    proc::RunOptions o;
    o.argv = {"systemd-analyze", "verify", unit_file.string()};
    o.timeout = 60s;
    auto r = proc::run(o);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->success()) << dir << "\n" << r->out << r->err;
    EXPECT_EQ(r->err.find("not executable"), std::string::npos) << dir << "\n" << r->err;

    // The same unit naming a file that is not there is refused: the check
    // above is systemd finding the right file, not systemd not looking.
    std::filesystem::remove(program);
    auto gone = proc::run(o);
    ASSERT_TRUE(gone.has_value());
    EXPECT_NE(gone->err.find("not executable"), std::string::npos) << dir << "\n" << gone->err;
  }
}

TEST(DaemonLogs, LastLinesKeepTheirLineFeeds) {
  struct Case {
    std::string text;
    std::size_t lines;
    std::string tail;
  };
  // An unterminated last line counts as a line, and so does an empty one: the last two lines of
  // "a\n\n\n" are two bare line feeds. Asking for more lines than there are returns the whole
  // text.
  const Case cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"}, {"a\nb\nc", 2, "b\nc"},   {"a\nb\n", 5, "a\nb\n"},
      {"", 3, ""},                 {"a\n\n\n", 2, "\n\n"},    {"a\nb\n", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(last_lines(c.text, c.lines), c.tail) << c.text << " / " << c.lines;
}

// A log far larger than what is read from its end: the lines shown are the
// file's last ones, and none of them is the cut end of an earlier line.
TEST(DaemonLogs, ATailReadFromTheEndOfALargeFileHoldsOnlyWholeLines) {
  TempDir dir;
  std::string text;
  const std::string filler(999, 'x');
  // Each line is one digit, 999 fillers and a line feed, 1001 bytes, so the file holds 2,002,000
  // bytes. The changing digit makes a result that is off by one line differ from the expected
  // text.
  for (int i = 0; i < 2000; ++i) text += std::to_string(i % 10) + filler + "\n";
  dir.write("daemon.log.2026-12-18", text);
  auto few = daemon_log_tail(dir / "daemon.log.2026-12-18", 3);
  ASSERT_TRUE(few.has_value()) << few.error().message();
  EXPECT_EQ(*few, text.substr(text.size() - 3 * 1001));
  // More lines asked for than the read holds: whole lines only.
  auto many = daemon_log_tail(dir / "daemon.log.2026-12-18", 5000);
  ASSERT_TRUE(many.has_value());
  ASSERT_FALSE(many->empty());
  // A multiple of 1001 alone would also fit a block of that size cut mid-line. Together with the
  // comparison to the file's end it proves that the tail starts on a line boundary.
  EXPECT_EQ(many->size() % 1001, 0u);
  EXPECT_EQ(*many, text.substr(text.size() - many->size()));

  EXPECT_FALSE(daemon_log_tail(dir / "daemon.log.1999-01-01", 3).has_value());
}

// Puts one environment variable back when the scope ends, also after a failed ASSERT. It keeps the
// name as a pointer, so callers must pass a string that outlives it, such as a literal.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    // An empty optional records that the variable was unset, which differs from set but empty.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DaemonUnit, UnitPathTakesOnlyAnAbsoluteXdgConfigHome) {
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/ada", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(user_unit_path().value(), "/cfg/systemd/user/tamrow-daemon.service");
  for (const char* ignored : {"relative/cfg", ""}) {
    ::setenv("XDG_CONFIG_HOME", ignored, 1);
    EXPECT_EQ(user_unit_path().value(), "/home/ada/.config/systemd/user/tamrow-daemon.service") << ignored;
  }
}

TEST(DaemonBinary, OnlyAbsolutePathDirectoriesAreSearched) {
  EnvGuard path("PATH");
  FakeBin bin;
  bin.add("tamrow-daemon", "#!/bin/sh\n");
  // Run from the fake's directory: an empty or relative PATH piece would
  // find it there.
  const auto old_cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after the lookup
  // and before any check of the result.
  std::filesystem::current_path(bin.dir());
  ::setenv("PATH", ":.:/nonexistent", 1);
  const auto found = locate_daemon_binary();
  std::filesystem::current_path(old_cwd);
  // Only the fake's directory is ruled out, because a real installation on this machine may supply
  // another absolute path.
  EXPECT_NE(found.parent_path(), bin.dir());
  EXPECT_TRUE(found.is_absolute());

  ::setenv("PATH", ("/nonexistent:" + bin.dir().string()).c_str(), 1);
  EXPECT_EQ(locate_daemon_binary(), bin.dir() / "tamrow-daemon");
}

}  // namespace
}  // namespace tamrow::cli::commands
