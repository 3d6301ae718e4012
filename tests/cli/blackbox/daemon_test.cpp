// `tamrow daemon ...` as a user runs it: against fake `systemctl` and
// `journalctl` (systemd mode), and without a user manager (fallback mode,
// with a fake daemon and with the real one).
#include "base/process.hpp"
#include "daemon/daemon_child.hpp"
#include "support/fake_exe.hpp"
#include "support/harness.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tamrow::testing {
namespace {

// Drives `tamrow daemon` as a child process and compares its output, exit status, recorded tool
// calls and files left behind. The Daemon fixture puts fake tools first on PATH, and its session
// number decides the mode: 0 lets the user-manager probe succeed (systemd), 1 makes it fail
// (PID-file fallback). Steps in a table share one fixture, so their order matters: a later step
// sees the unit file, PID file or process an earlier one left. The later fallback tests link the
// real daemon into the same PATH folder and wait for its socket before asking for status.
std::string both(const proc::RunResult& r) { return "--- stdout\n" + r.out + "--- stderr\n" + r.err; }

// Keeps the bytes as they are, trailing newline included. A file that cannot be opened reads as an
// empty string, which ended() relies on to recognise a process that is gone.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {(std::istreambuf_iterator<char>(in)), {}};
}

// No such process, or one that has ended and waits for its parent.
bool ended(const std::string& proc_dir) {
  const std::string stat = slurp(proc_dir + "/stat");
  if (stat.empty()) return true;
  // The command name in parentheses may itself hold spaces or a `)`, so the state is found from
  // the last one: in `123 (sh) Z 1` it is at index 7 and the state letter at 9.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The fallback note names the PID file of the data root in use.
std::string note(const std::filesystem::path& root) {
  return "Note: systemd user sessions not detected. Using nohup fallback with PID file at " +
         (root / "daemon.pid").string() + ".\n";
}

// A fake systemctl: records each argv as one line, answers
// `show-environment` with $FAKE_SESSION (0: a user manager runs), exits
// with $FAKE_EXIT otherwise and prints what `status` would.
constexpr const char* kSystemctl = R"(#!/bin/sh
echo "$*" >> "$FAKE_LOG"
if [ "$2" = show-environment ]; then exit "${FAKE_SESSION:-0}"; fi
if [ "$2" = disable ] && [ -n "$FAKE_DISABLE_EXIT" ]; then exit "$FAKE_DISABLE_EXIT"; fi
if [ "$2" = status ]; then echo "* tamrow-daemon.service - Tamrow daemon"; echo "status warning" >&2; exit 3; fi
exit "${FAKE_EXIT:-0}"
)";
// Writes to the same log as the fake systemctl, with its own name in front so that the two tools'
// lines can be told apart.
constexpr const char* kJournalctl = "#!/bin/sh\necho \"journalctl $*\" >> \"$FAKE_LOG\"\nexit \"${FAKE_EXIT:-0}\"\n";

// One isolated installation with its fake tools. The destructor's body runs before the members are
// destroyed, so the data root, and the PID file in it, can still be read there.
struct Daemon {
  FakeBin bin;
  Harness h;
  // Initialised from `h`, so it has to stay declared after it.
  std::filesystem::path log = h.root() / "calls.log";
  // `session` becomes the exit status of the fake `show-environment`: 0 selects systemd mode, 1
  // the fallback.
  explicit Daemon(int session) {
    bin.add("systemctl", kSystemctl);
    bin.add("journalctl", kJournalctl);
    // In front of the inherited PATH, so the fakes win over a real systemctl or journalctl on the
    // machine.
    h.prepend_path(bin.dir());
    h.set_env("FAKE_LOG", log.string());
    h.set_env("FAKE_SESSION", std::to_string(session));
  }
  // In the human form unless the arguments choose one (a pipe means JSON).
  proc::RunResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) const {
    // {"start"} becomes `--format human daemon start`, while {"--format", "json", "status"}
    // becomes `daemon --format json status`, with the caller's choice left alone.
    args.insert(args.begin(), "daemon");
    if (std::find(args.begin(), args.end(), "--format") == args.end()) args.insert(args.begin(), {"--format", "human"});
    return h.run({std::move(args), "", std::nullopt, std::move(env)});
  }
  // Nothing answers the data root's daemon places.
  std::string no_health() const {
    return "nothing answers /healthz at " + (h.root() / "daemon.sock").string() + " (or where " +
           (h.root() / "daemon.listen").string() + " says, or the port in " + (h.root() / "daemon.port").string() +
           ")";
  }
  // The calls after the session probe.
  std::string calls() const {
    // Drops every probe line, however many there are, and keeps the rest in call order. With no
    // log file the result is empty, the same as when nothing but probes ran.
    std::string out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line != "--user show-environment") out += line + "\n";
    return out;
  }
  std::filesystem::path unit() const { return h.home() / ".config/systemd/user/tamrow-daemon.service"; }
  std::filesystem::path pid_file() const { return h.root() / "daemon.pid"; }
  // A failed ASSERT leaves a test before its `stop`, so a daemon still named by the PID file is
  // killed here. The `pid > 1` guard matters: kill() takes 0 as the caller's own process group and
  // negative numbers as groups or every process, and 1 is init.
  ~Daemon() {
    std::ifstream in(pid_file());
    long pid = 0;
    if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

TEST(DaemonSystemd, EachSubcommandDrivesTheUserUnit) {
  Daemon d(0);
  // Placed on PATH so that `install` has a known program to write into the unit's ExecStart line.
  const auto program = d.bin.add("tamrow-daemon", "#!/bin/sh\n");
  struct Step {
    std::vector<std::string> args;
    std::string out;
    std::string calls;
  };
  // `install` comes first and `uninstall` last, because the check after the loop needs a unit file
  // that was made and then removed. `status` must exit 0 even though the fake systemctl exits 3
  // for it.
  const Step steps[] = {
      {{"install"}, "systemd user unit installed: " + d.unit().string() + "\n", "--user daemon-reload\n"},
      {{"start"}, "tamrow-daemon started (systemd).\n", "--user enable --now tamrow-daemon\n"},
      {{"stop"}, "tamrow-daemon stopped (systemd).\n", "--user stop tamrow-daemon\n"},
      {{"restart"}, "tamrow-daemon restarted (systemd).\n", "--user restart tamrow-daemon\n"},
      {{"status"}, "* tamrow-daemon.service - Tamrow daemon\nhealth: " + d.no_health() + "\n",
       "--user status tamrow-daemon\n"},
      {{"logs"}, "", "journalctl --user -u tamrow-daemon\n"},
      {{"logs", "--follow"}, "", "journalctl --user -u tamrow-daemon --follow\n"},
      {{"uninstall"}, "systemd user unit uninstalled.\n",
       "--user disable --now tamrow-daemon\n--user daemon-reload\n"},
  };
  for (const auto& s : steps) {
    // Starts each step with an empty record, so that the exact comparison below sees this step's
    // calls alone.
    std::filesystem::remove(d.log);
    const auto r = d.run(s.args);
    ASSERT_EQ(r.exit_code, 0) << s.args[0] << "\n" << both(r);
    EXPECT_EQ(r.out, s.out) << s.args[0];
    EXPECT_EQ(d.calls(), s.calls) << s.args[0];
    EXPECT_EQ(r.err.find("Note:"), std::string::npos) << s.args[0];
    if (s.args[0] == "install") {
      // The newlines on both sides make this match a whole line, so extra arguments after the
      // program would fail it.
      EXPECT_NE(slurp(d.unit()).find("\nExecStart=" + program.string() + "\n"), std::string::npos) << slurp(d.unit());
    }
    if (s.args[0] == "status") {
      // systemctl's own standard error is passed through, with nothing added to it.
      EXPECT_EQ(r.err, "status warning\n");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(d.unit())) << "uninstall removes the unit file";
}

TEST(DaemonSystemd, FailuresNameTheCallAndItsStatus) {
  Daemon d(0);
  // FAKE_EXIT does not touch the probe, which answers from FAKE_SESSION, so the command stays in
  // systemd mode and it is the `enable` call that exits 5.
  const auto start = d.run({"start"}, {{"FAKE_EXIT", "5"}});
  EXPECT_EQ(start.exit_code, 1) << both(start);
  EXPECT_NE(start.err.find("systemctl --user enable --now tamrow-daemon exited 5"), std::string::npos) << both(start);
  EXPECT_EQ(start.out.find("started"), std::string::npos);

  // The tool's status appears in the message but is not passed on: journalctl exits 2 and tamrow
  // exits 1.
  const auto logs = d.run({"logs"}, {{"FAKE_EXIT", "2"}});
  EXPECT_EQ(logs.exit_code, 1);
  EXPECT_NE(logs.err.find("journalctl exited 2"), std::string::npos) << both(logs);

  // Without a unit the disable fails; uninstall goes on and reloads.
  std::filesystem::remove(d.log);
  // FAKE_EXIT makes both calls fail. The first failure must not stop the second call, and the
  // second is the one reported.
  const auto uninstall = d.run({"uninstall"}, {{"FAKE_EXIT", "1"}});
  EXPECT_EQ(uninstall.exit_code, 1) << "the reload failing is reported\n" << both(uninstall);
  EXPECT_EQ(d.calls(), "--user disable --now tamrow-daemon\n--user daemon-reload\n");
  EXPECT_NE(uninstall.err.find("systemctl --user daemon-reload exited 1"), std::string::npos) << both(uninstall);
}

TEST(DaemonSystemd, UninstallWithoutAUnitStillReloads) {
  Daemon d(0);
  // disable fails (no such unit), daemon-reload succeeds.
  const auto r = d.run({"uninstall"}, {{"FAKE_DISABLE_EXIT", "1"}});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  EXPECT_EQ(r.out, "systemd user unit uninstalled.\n");
  EXPECT_EQ(d.calls(), "--user disable --now tamrow-daemon\n--user daemon-reload\n");
}

TEST(DaemonSystemd, ARelativeXdgConfigHomeIsIgnored) {
  Daemon d(0);
  // The XDG base directory rules accept absolute paths alone, so the unit must land in the default
  // place under the home directory, which is where unit() looks.
  const auto r = d.run({"install"}, {{"XDG_CONFIG_HOME", "relative/config"}});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  EXPECT_TRUE(std::filesystem::exists(d.unit())) << both(r);
  // Nothing on PATH: the daemon beside tamrow, else the fixed path.
  const auto beside = Harness::tamrow_binary().parent_path() / "tamrow-daemon";
  const std::string expected = std::filesystem::exists(beside) ? beside.string() : "/usr/local/bin/tamrow-daemon";
  EXPECT_NE(slurp(d.unit()).find("\nExecStart=" + expected + "\n"), std::string::npos) << slurp(d.unit());
}

TEST(DaemonFallback, AdviceOnlySubcommandsAndStatusWithoutAPidFile) {
  Daemon d(1);
  struct Step {
    std::string sub;
    std::string out;
  };
  // None of these starts a daemon, so each finds the data root without a PID file, and all of them
  // still exit 0.
  const Step steps[] = {
      {"install", "No installation needed for fallback mode. Run `tamrow daemon start` to launch the daemon.\n"},
      {"status", "tamrow-daemon: stopped (no PID file)\n"},
      {"logs", "No daemon log yet: the daemon writes " + (d.h.root() / "logs").string() +
                   "/daemon.log.<UTC date> once it runs.\n"},
      // Idempotent: with no daemon there is nothing to stop.
      {"stop", "tamrow-daemon is not running (no PID file at " + d.pid_file().string() + "); nothing to stop.\n"},
  };
  for (const auto& s : steps) {
    const auto r = d.run({s.sub});
    ASSERT_EQ(r.exit_code, 0) << s.sub << "\n" << both(r);
    EXPECT_EQ(r.out, s.out);
    // Compared whole, so anything on standard error besides the note fails the step.
    EXPECT_EQ(r.err, note(d.h.root()));
  }
  EXPECT_EQ(d.calls(), "") << "fallback mode runs no other systemctl";

  const auto uninstall = d.run({"uninstall"});
  EXPECT_EQ(uninstall.exit_code, 0) << both(uninstall);
  EXPECT_EQ(uninstall.out, "tamrow-daemon uninstalled (fallback mode; no unit file to remove).\n");
}

TEST(DaemonFallback, StartStatusRestartStopWithAFakeDaemon) {
  Daemon d(1);
  // A shell runs a trap only once its foreground command has ended, so the short sleep keeps the
  // answer to TERM within about 0.05 seconds. It opens no socket, which is why status cannot call
  // it running.
  d.bin.add("tamrow-daemon", "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n");
  const auto start = d.run({"start"});
  ASSERT_EQ(start.exit_code, 0) << both(start);
  const std::string pid = slurp(d.pid_file());
  ASSERT_FALSE(pid.empty());
  // Cuts the final newline: `4711\n` gives `4711`. The comparison below then proves that the cut
  // character was a newline.
  const std::string id = pid.substr(0, pid.size() - 1);
  EXPECT_EQ(pid, id + "\n");
  EXPECT_EQ(start.out, "tamrow-daemon started (pid " + id + ", fallback mode).\n");

  // A process runs, but nothing answers for it: not "running".
  EXPECT_EQ(d.run({"status"}).out, "tamrow-daemon: not answering (pid " + id + "): " + d.no_health() + "\n");
  // A second start launches nothing and names the process already there.
  EXPECT_EQ(d.run({"start"}).out, "tamrow-daemon already running (pid " + id + ").\n");

  const auto restart = d.run({"restart"});
  ASSERT_EQ(restart.exit_code, 0) << both(restart);
  EXPECT_EQ(restart.err, note(d.h.root())) << "the note is said once however many steps";
  const std::string pid2 = slurp(d.pid_file());
  EXPECT_NE(pid2, pid);
  // A zombie counts as ended, since its entry stays in /proc until its parent collects it.
  EXPECT_TRUE(ended("/proc/" + id)) << "the old daemon ended before the new one started";
  EXPECT_EQ(restart.out,
            "tamrow-daemon stopped (fallback mode).\ntamrow-daemon started (pid " + pid2.substr(0, pid2.size() - 1) +
                ", fallback mode).\n");

  const auto stop = d.run({"stop"});
  ASSERT_EQ(stop.exit_code, 0) << both(stop);
  EXPECT_EQ(stop.out, "tamrow-daemon stopped (fallback mode).\n");
  EXPECT_FALSE(std::filesystem::exists(d.pid_file()));
  EXPECT_EQ(d.run({"status"}).out, "tamrow-daemon: stopped (no PID file)\n");
}

// Under a machine format every subcommand answers one envelope saying what
// it did, and no note goes to standard error; in systemd mode too.
TEST(DaemonEnvelopes, EachSubcommandAnswersOneEnvelope) {
  using nlohmann::json;
  // Exactly one newline means one envelope and no stray lines. Bad JSON gives a discarded value
  // instead of an exception, which the callers' is_object() checks then catch.
  auto envelope = [](const proc::RunResult& r) {
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << both(r);
    return json::parse(r.out, nullptr, false);
  };
  Daemon fallback(1);
  fallback.bin.add("tamrow-daemon", "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n");
  const std::string pid_file = fallback.pid_file().string();
  struct Step {
    std::vector<std::string> args;
    const char* command;
    json data;  // members the data must hold, as they must be
  };
  // Each step builds on the state left by those before it: the first `start` launches the daemon
  // and the second finds it, `restart` replaces it, and the second `stop` finds nothing. In
  // between, `running` is true with `reachable` false, because the fake process lives but serves
  // no socket.
  const std::vector<Step> steps = {
      {{"install"}, "daemon.install", {{"mode", "pid-file"}, {"installed", false}}},
      {{"status"}, "daemon.status",
       {{"mode", "pid-file"}, {"running", false}, {"pid", nullptr}, {"healthy", false}, {"pid_file", pid_file}}},
      {{"start"}, "daemon.start", {{"mode", "pid-file"}, {"started", true}, {"already_running", false}}},
      {{"start"}, "daemon.start", {{"mode", "pid-file"}, {"started", false}, {"already_running", true}}},
      {{"status"}, "daemon.status",
       {{"mode", "pid-file"}, {"running", true}, {"healthy", false}, {"reachable", false}, {"socket", nullptr}}},
      {{"restart"}, "daemon.restart", {{"mode", "pid-file"}, {"restarted", true}, {"stopped", true}, {"started", true}}},
      {{"logs"}, "daemon.logs", {{"mode", "pid-file"}, {"log", nullptr}, {"lines", json::array()}}},
      {{"stop"}, "daemon.stop", {{"mode", "pid-file"}, {"stopped", true}, {"was_running", true}}},
      {{"stop"}, "daemon.stop", {{"mode", "pid-file"}, {"stopped", false}, {"was_running", false}}},
      {{"uninstall"}, "daemon.uninstall", {{"mode", "pid-file"}, {"uninstalled", true}, {"stopped", false}}},
  };
  for (const auto& s : steps) {
    // Naming a format here keeps Daemon::run from adding `--format human`.
    std::vector<std::string> args = {"--format", "json"};
    args.insert(args.end(), s.args.begin(), s.args.end());
    const auto r = fallback.run(args);
    ASSERT_EQ(r.exit_code, 0) << s.command << "\n" << both(r);
    EXPECT_EQ(r.err, "") << s.command;
    const json v = envelope(r);
    ASSERT_TRUE(v.is_object()) << r.out;
    EXPECT_EQ(v["ok"], true);
    EXPECT_EQ(v["meta"]["command"], s.command);
    for (const auto& [key, value] : s.data.items()) EXPECT_EQ(v["data"][key], value) << s.command << " " << key;
  }

  // The log's lines, as an array; piped, with no --format, the same.
  const auto logs_dir = fallback.h.root() / "logs";
  std::filesystem::create_directories(logs_dir);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next command reads it.
  std::ofstream(logs_dir / "daemon.log.2026-12-17") << "first\nsecond\n";
  // Goes through the harness directly, since Daemon::run would add `--format human` and hide the
  // default for a pipe.
  const auto piped = fallback.h.run({{"daemon", "logs"}});
  ASSERT_EQ(piped.exit_code, 0) << both(piped);
  const json logs = envelope(piped);
  // The newline that ends the file must not produce a third, empty element.
  EXPECT_EQ(logs["data"]["lines"], json::array({"first", "second"}));
  EXPECT_EQ(logs["data"]["log"], (logs_dir / "daemon.log.2026-12-17").string());

  Daemon systemd(0);
  const json unit = "tamrow-daemon.service";
  const std::vector<Step> systemd_steps = {
      {{"start"}, "daemon.start", {{"mode", "systemd"}, {"started", true}, {"unit", unit}}},
      {{"stop"}, "daemon.stop", {{"mode", "systemd"}, {"stopped", true}}},
      {{"status"}, "daemon.status", {{"mode", "systemd"}, {"unit", unit}, {"running", false}, {"healthy", false}}},
      {{"logs"}, "daemon.logs", {{"mode", "systemd"}, {"lines", json::array()}}},
  };
  for (const auto& s : systemd_steps) {
    std::vector<std::string> args = {"--format", "json"};
    args.insert(args.end(), s.args.begin(), s.args.end());
    const auto r = systemd.run(args);
    ASSERT_EQ(r.exit_code, 0) << s.command << "\n" << both(r);
    const json v = envelope(r);
    ASSERT_TRUE(v.is_object()) << r.out;
    EXPECT_EQ(v["meta"]["command"], s.command);
    for (const auto& [key, value] : s.data.items()) EXPECT_EQ(v["data"][key], value) << s.command << " " << key;
  }
  // The machine form asks for a bounded 50 lines, where the human form passes no `-n`. The record
  // holds the calls of every step above, hence a search and not an equality.
  EXPECT_NE(systemd.calls().find("journalctl --user -u tamrow-daemon -n 50\n"), std::string::npos) << systemd.calls();
}

// `logs --follow` under a machine format passes each line on as its own
// envelope, as the follower prints it.
TEST(DaemonEnvelopes, AFollowedLogIsOneEnvelopePerLine) {
  Daemon d(0);
  // Takes the place of the fixture's journalctl. The last line has no newline, so the follower
  // must also pass on what remains when its input ends, and the script's exit is what ends
  // `--follow`.
  d.bin.add("journalctl", "#!/bin/sh\necho \"journalctl $*\" >> \"$FAKE_LOG\"\nprintf 'one\\ntwo\\nthree'\n");
  const auto r = d.run({"--format", "json", "logs", "--follow"});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const auto v = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(v.is_object()) << line;
    EXPECT_EQ(v["meta"]["command"], "daemon.logs");
    lines.push_back(v["data"]["line"]);
  }
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(d.calls(), "journalctl --user -u tamrow-daemon -n 50 --follow\n");
}

// The real daemon, found on PATH: it starts detached, answers /healthz on
// its socket, and stop ends it and leaves no PID file.
TEST(DaemonFallback, TheRealDaemonStartsServesAndStops) {
  Daemon d(1);
  TempDir workers;
  // Set on the harness and not on one run, so that `start`, and the daemon it launches, get them
  // as well as the later commands.
  for (auto& [name, value] : daemon_child::healthy_env(workers)) d.h.set_env(name, value);
  std::filesystem::create_symlink(Harness::daemon_binary(), d.bin.dir() / "tamrow-daemon");

  const auto start = d.run({"start"});
  ASSERT_EQ(start.exit_code, 0) << both(start);
  ASSERT_TRUE(std::filesystem::exists(d.pid_file())) << both(start);
  // The daemon may still be binding its socket when the start returns;
  // curl waits for it, bounded.
  const auto health = daemon_child::curl({"--retry", "20", "--retry-delay", "1", "--retry-all-errors", "--unix-socket",
                                          (d.h.root() / "daemon.sock").string(), "http://daemon/healthz"});
  EXPECT_EQ(health.status, 200) << health.body;
  const std::string pid = slurp(d.pid_file());
  // The status names the log file the daemon is writing.
  const std::string status = d.run({"status"}).out;
  // rfind with position 0 tests for a prefix. The expected text stops before the date in the log's
  // name, which depends on the day of the run.
  EXPECT_EQ(status.rfind("tamrow-daemon: running (pid " + pid.substr(0, pid.size() - 1) + ")\nlog: " +
                             (d.h.root() / "logs" / "daemon.log.").string(),
                         0),
            0u)
      << status;

  const auto stop = d.run({"stop"});
  ASSERT_EQ(stop.exit_code, 0) << both(stop);
  EXPECT_EQ(stop.out, "tamrow-daemon stopped (fallback mode).\n");
  EXPECT_FALSE(std::filesystem::exists(d.pid_file()));
  // symlink_status looks at the directory entry itself, so a leftover socket or a dangling link
  // would both count as still there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d.h.root() / "daemon.sock")))
      << "the daemon had ended, its socket gone, when stop returned";

  // Its standard streams went nowhere, but its own log file holds the run.
  const auto logs = d.run({"logs"});
  ASSERT_EQ(logs.exit_code, 0) << both(logs);
  const std::string head = "==> " + (d.h.root() / "logs" / "daemon.log.").string();
  EXPECT_EQ(logs.out.rfind(head, 0), 0u) << logs.out;
  EXPECT_NE(logs.out.find("tamrow-daemon listening (REST over Unix socket)"), std::string::npos) << logs.out;
}

// A daemon that runs but fails its own health check is not called running:
// status names the failing check, in both forms.
TEST(DaemonFallback, StatusSaysWhatTheHealthCheckSays) {
  Daemon d(1);
  TempDir workers;
  auto env = daemon_child::healthy_env(workers);
  // A path that is not created, so the daemon's worker check has something definite to fail on and
  // to name.
  const auto missing = workers / "workers/not-there";
  for (auto& [name, value] : env) d.h.set_env(name, name == "TAMROW_PDF_WORKER" ? missing.string() : value);
  std::filesystem::create_symlink(Harness::daemon_binary(), d.bin.dir() / "tamrow-daemon");
  const auto start = d.run({"start"});
  ASSERT_EQ(start.exit_code, 0) << both(start);
  // An unhealthy daemon answers /healthz with 503, which curl would retry:
  // a route it does not have answers at once.
  const auto up = daemon_child::curl({"--retry", "20", "--retry-delay", "1", "--retry-all-errors", "--unix-socket",
                                      (d.h.root() / "daemon.sock").string(), "http://daemon/no/such/route"});
  // The 404 proves that the daemon is serving. Without that wait, status could come too early and
  // report a daemon that does not answer instead of an unhealthy one.
  ASSERT_EQ(up.status, 404) << up.body;
  const std::string pid = slurp(d.pid_file());

  const auto human = d.run({"status"});
  // Being unhealthy is a finding and not a failure of the command, so status still exits 0.
  ASSERT_EQ(human.exit_code, 0) << both(human);
  EXPECT_EQ(human.out.rfind("tamrow-daemon: unhealthy (pid " + pid.substr(0, pid.size() - 1) +
                                "): daemon subsystem `pdf_worker` is unhealthy (missing at " + missing.string() + ")",
                            0),
            0u)
      << human.out;
  const auto machine = d.run({"--format", "json", "status"});
  ASSERT_EQ(machine.exit_code, 0) << both(machine);
  const auto v = nlohmann::json::parse(machine.out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << machine.out;
  EXPECT_EQ(v["data"]["running"], true);
  EXPECT_EQ(v["data"]["healthy"], false);
  EXPECT_EQ(v["data"]["failing_check"], "pdf_worker");
  EXPECT_EQ(v["data"]["socket"], (d.h.root() / "daemon.sock").string());
  // stol stops at the newline that ends the PID file, so the text needs no trimming here.
  EXPECT_EQ(v["data"]["pid"], std::stol(pid));
  EXPECT_EQ(d.run({"stop"}).exit_code, 0);
}

// `logs` shows the newest lines of the newest day's file and `status` names
// that file; a day's file ends wherever the daemon stopped writing.
TEST(DaemonFallback, LogsShowTheNewestLinesOfTheNewestFile) {
  Daemon d(1);
  const auto logs = d.h.root() / "logs";
  std::filesystem::create_directories(logs);
  std::ofstream(logs / "daemon.log.2026-12-16") << "old day\n";
  // Carries a later date than the daemon's files, so picking by date alone would choose the wrong
  // log.
  std::ofstream(logs / "cli.log.2026-12-19") << "not the daemon's\n";
  std::string today;
  for (int i = 1; i <= 80; ++i) today += "line " + std::to_string(i) + "\n";
  std::ofstream(logs / "daemon.log.2026-12-17") << today << "cut short";

  const auto r = d.run({"logs"});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  std::string expected = "==> " + (logs / "daemon.log.2026-12-17").string() + " <==\n";
  for (int i = 32; i <= 80; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(r.out, expected + "cut short\n");
  EXPECT_EQ(r.err, note(d.h.root()));

  // The log is named even with no daemon running, because the file is there.
  EXPECT_EQ(d.run({"status"}).out,
            "tamrow-daemon: stopped (no PID file)\nlog: " + (logs / "daemon.log.2026-12-17").string() + "\n");
}

// With the real systemctl and no user manager (containers, CI) the probe
// must choose the fallback.
TEST(DaemonFallback, TheRealSystemctlWithoutAUserManagerMeansFallback) {
  // A plain harness and not the Daemon fixture, whose fake systemctl would answer the probe.
  Harness h;
  proc::RunOptions probe;
  probe.argv = {"systemctl", "--user", "show-environment"};
  probe.timeout = std::chrono::seconds(10);
  auto p = proc::run(probe);
  if (!p) GTEST_SKIP() << "no systemctl here";
  // A successful probe means that systemd mode would be the right choice here, so there is no
  // fallback to observe.
  if (p->success()) GTEST_SKIP() << "a systemd user manager runs here";
  // In fallback mode `install` just prints advice, so the chosen mode can be seen without starting
  // a process.
  const auto r = h.run({{"--format", "human", "daemon", "install"}});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  EXPECT_EQ(r.err, note(h.root()));
}

}  // namespace
}  // namespace tamrow::testing
