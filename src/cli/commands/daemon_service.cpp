/*
 * Carries out the daemon subcommands in one of two modes: through systemctl and journalctl when
 * the user's systemd session answers, otherwise by launching the daemon directly and tracking it
 * with a PID file under the data root. run_daemon_command picks the mode, the mode's function
 * dispatches on the subcommand, and the DaemonOutcome that comes back is printed as text or as an
 * envelope. In fallback mode a PID from the file is parsed and checked against /proc before it is
 * signalled, and starts and stops share one file lock. Followed logs are written while they
 * arrive, not through the outcome.
 */
#include "cli/commands/daemon_service.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/commands/status.hpp"
#include "cli/daemon_client/daemon_client.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace tamrow::cli::commands {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUnitName = "tamrow-daemon";
// Also compared with the process name in /proc, which Linux cuts to 15 bytes. This one has 13 and
// fits; a longer program name would no longer match in inspect_daemon_pid.
constexpr std::string_view kProgramName = "tamrow-daemon";
constexpr std::string_view kFixedProgram = "/usr/local/bin/tamrow-daemon";
// The two modes, as the envelopes name them.
constexpr const char* kSystemdMode = "systemd";
constexpr const char* kFallbackMode = "pid-file";
// How many of the newest log lines `logs` shows, and how far back from the
// end of the file it reads to find them.
constexpr std::size_t kLogTailLines = 50;
constexpr std::streamoff kLogTailBytes = 256 * 1024;
// The kernel's own ceiling for pid_max (PID_MAX_LIMIT on 64-bit).
constexpr long kPidMaxLimit = 4194304;

// What a subcommand did, in both forms: `line` is its human text.
DaemonOutcome said(std::string_view line, nlohmann::json data = nlohmann::json::object()) {
  // The line feed is added here, so callers pass their text without one.
  return DaemonOutcome{std::string(line) + "\n", std::move(data)};
}

// Writes the text as it is, without adding a line feed, and flushes so that it appears before
// whatever the subcommand prints next.
void warn(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Said once per run, however many fallback steps a subcommand takes, and
// never under a machine format, whose readers take standard error for the
// failure report.
void fallback_note(const stdfs::path& pid_file) {
  static bool noted = false;
  if (noted || output::ctx().machine()) return;
  noted = true;
  warn(fallback_note_text(pid_file));
}

// An absent PID becomes an explicit JSON null, so the key stays in the object.
nlohmann::json pid_value(std::optional<pid_t> pid) { return pid ? nlohmann::json(*pid) : nlohmann::json(nullptr); }

// For messages only: arguments are joined without quoting, while the program itself is run from
// the separate strings.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// -1 stands for a run that has no exit code to give.
int exit_code_of(const proc::RunResult& r) { return r.exit_code ? *r.exit_code : -1; }

// Runs a program on this terminal (standard input, output and error its
// own) to its end; `name` names it in a failure.
tamrow::Status run_attached(std::vector<std::string> argv, const std::string& name) {
  proc::RunOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = proc::Input::Inherit;
  o.stdout_mode = proc::Output::Inherit;
  o.stderr_mode = proc::Output::Inherit;
  auto r = proc::run(o);
  if (!r) return tl::unexpected(std::move(r.error().error.context(name)));
  // An empty optional compares unequal to 0, so a run that ended without an exit code also counts
  // as failed and is reported as "exited -1".
  if (r->exit_code != 0) return failf("{} exited {}", name, exit_code_of(*r));
  return {};
}

tamrow::Status run_systemctl_user(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_attached(std::move(argv), fmt::format("systemctl {}", joined(args)));
}

// The lock every fallback start and stop holds while it reads and replaces
// the PID file, so two of them never both start a daemon.
Res<fs::FileLock> lock_pid_file(const stdfs::path& pid_file) {
  // concat extends the file name itself, so daemon.pid is guarded by daemon.pid.lock beside it.
  // The lock needs a file of its own because the PID file is removed and written anew while the
  // lock is held. The caller keeps the returned lock in a local variable for as long as it works
  // on the PID file.
  auto lock = fs::lock_exclusive_transient(stdfs::path(pid_file).concat(".lock"), 0600);
  if (!lock) return tl::unexpected(std::move(lock.error().context("lock the daemon's PID file")));
  return lock;
}

// The process the PID file names, when it parses.
std::optional<pid_t> pid_in_file(const stdfs::path& pid_file) {
  // An unreadable file and an unparsable one give the same empty answer. The stop path, which has
  // to say what was wrong, reads and parses the file itself.
  auto text = fs::read_file(pid_file, 4096);
  if (!text) return std::nullopt;
  auto pid = parse_daemon_pid(*text, kernel_pid_max());
  if (!pid) return std::nullopt;
  return *pid;
}

// Polls every 20 ms until the PID no longer belongs to a daemon of this user. A number reused by
// another program counts as gone too. The process is inspected before the deadline is tested, so
// even a limit of zero gives one look, and the steady clock keeps the wait unaffected by changes
// of the system time.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    proc::reap_if_ended(pid);  // our own child when this process started it
    if (inspect_daemon_pid(pid) != PidOwner::Daemon) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

// Accepts surrounding white space, one leading plus sign and decimal digits, with a result from 2
// to `pid_max`: "+42\n" gives 42, while "-5", "4 2" and an empty text fail. The lower bound
// matters because the result may go to kill(), where 0 means the caller's whole process group and
// 1 is the init process.
Res<pid_t> parse_daemon_pid(std::string_view text, long pid_max) {
  std::string_view t = text::trim(text);
  // Taken before the plus sign is dropped, so the message shows what the file held. It is cut to
  // 40 bytes and its control characters are escaped, so a file full of other data cannot flood or
  // upset the terminal.
  const std::string shown = text::escape_controls(t.substr(0, 40));
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return failf("invalid process id \"{}\": no digits", shown);
  long long value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return failf("invalid process id \"{}\": not a decimal number", shown);
    value = value * 10 + (c - '0');
    // Tested after each digit, so the value never grows far past the limit: with a `pid_max` of
    // 4194304 it reaches at most 41943049 before this returns, and a long run of digits cannot
    // overflow.
    if (value > pid_max) return failf("invalid process id \"{}\": above the system's largest ({})", shown, pid_max);
  }
  if (value < 2) return failf("invalid process id \"{}\": not a daemon's (0 and 1 are never one)", shown);
  return static_cast<pid_t>(value);
}

// Gives the running kernel's limit when it can be read as a number above 1, and the ceiling
// constant otherwise, so callers have a bound to parse against in either case.
long kernel_pid_max() {
  auto text = fs::read_file("/proc/sys/kernel/pid_max", 64);
  if (text) {
    std::string_view t = text::trim(*text);
    long v = 0;
    bool ok = !t.empty();
    for (char c : t) {
      // The size of `v` is tested before another digit is added, which keeps the multiplication
      // below within range however many digits follow.
      if (c < '0' || c > '9' || v > kPidMaxLimit) {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (ok && v > 1) return v;
  }
  return kPidMaxLimit;
}

// Sorts a PID into three cases. Daemon needs a live process, owned by this user and bearing the
// daemon's name; a live process that fails one of the last two tests is Foreign. The facts come
// from separate reads, and a process may end between them, so a read that fails midway counts as
// Gone.
PidOwner inspect_daemon_pid(pid_t pid) {
  const stdfs::path dir = stdfs::path("/proc") / std::to_string(pid);
  auto stat_text = fs::read_file(dir / "stat", 4096);
  if (!stat_text) return PidOwner::Gone;
  // "pid (comm) S ...": the state follows the last ')'.
  const auto close = stat_text->rfind(')');
  // The search runs from the end because a process name may itself hold spaces and parentheses: in
  // "7 (a) b) S 1" only the last ')' closes the name. The bound makes sure that the state letter
  // two places on is really there.
  if (close == std::string::npos || close + 2 >= stat_text->size()) return PidOwner::Gone;
  const char state = (*stat_text)[close + 2];
  // Z is a process that has ended but was not yet collected by its parent, and X or x one that is
  // dead. Their /proc entry can still be there although nothing runs any more.
  if (state == 'Z' || state == 'X' || state == 'x') return PidOwner::Gone;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return PidOwner::Gone;
  // The owner of the /proc directory stands for the user of the process. Another user's process is
  // Foreign whatever its name is, so stop does not signal it.
  if (st.st_uid != ::getuid()) return PidOwner::Foreign;
  auto comm = fs::read_file(dir / "comm", 256);
  if (!comm) return PidOwner::Gone;
  // The kernel ends comm with a line feed, which has to go before the comparison.
  return text::trim(*comm) == kProgramName ? PidOwner::Daemon : PidOwner::Foreign;
}

// Gives the path in the form an ExecStart line takes: as it is when it holds only ordinary
// characters, otherwise in double quotes. For example /opt/my tools/50%/tamrow-daemon becomes
// "/opt/my tools/50%%/tamrow-daemon", quotes included.
Res<std::string> systemd_exec_path(const stdfs::path& program) {
  const std::string& p = program.native();
  bool plain = !p.empty();
  // The bytes are read as unsigned so that those of a non-ASCII UTF-8 name, 0x80 and up, are not
  // negative and taken for control characters; they only make the path need quotes. A zero byte is
  // refused by the first test, so it never reaches strchr, which would match it against the end of
  // its list.
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '\'')
      return failf(
          "the daemon program path \"{}\" holds a quote, a backslash or a control character, which a "
          "systemd unit cannot name; install tamrow-daemon under a plainer path",
          text::escape_controls(p));
    const bool ordinary = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::strchr("/._+-,:@=~", c) != nullptr;
    if (!ordinary) plain = false;
  }
  if (plain) return p;
  // Inside double quotes systemd still expands "%" specifiers, so each "%"
  // is doubled; "$" in the program path is taken literally.
  std::string out = "\"";
  for (char c : p) {
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The path arrives already quoted where needed, so it is put in as it stands. Restart=on-failure
// leaves a daemon that exits cleanly stopped and brings a failed one back after ten seconds. The
// [Install] section is what `systemctl enable` acts on when the daemon is started.
Res<std::string> daemon_unit_text(const stdfs::path& program) {
  auto exec = systemd_exec_path(program);
  if (!exec) return tl::unexpected(std::move(exec.error()));
  return fmt::format(
      "[Unit]\nDescription=Tamrow daemon\nAfter=network-online.target\n\n[Service]\nType=simple\n"
      "ExecStart={}\nRestart=on-failure\nRestartSec=10\n\n[Install]\nWantedBy=default.target\n",
      *exec);
}

Res<stdfs::path> user_unit_path() {
  stdfs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME is used; an unset, empty or relative one falls back to
  // .config in the home directory. Looking at the first character of an empty value is fine, as it
  // is the terminating zero.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    auto home = paths::home_dir();
    if (!home) return fail("cannot determine home directory");
    base = *home / ".config";
  }
  return base / "systemd" / "user" / "tamrow-daemon.service";
}

// Looks on PATH first, then beside the running program, and last gives the fixed path. That last
// answer is not checked for existence, so a missing daemon shows up only when something tries to
// run it.
stdfs::path locate_daemon_binary() {
  // Only absolute PATH directories: an empty or relative piece would make
  // the answer depend on the directory the command was run from.
  const char* path = std::getenv("PATH");
  if (auto found = proc::find_program_on_path(kProgramName, proc::absolute_path_entries(path ? path : "")))
    return *found;
  std::error_code ec;
  const auto self = stdfs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / kProgramName;
    // X_OK alone also holds for a directory that may be entered, so the regular-file test is
    // needed as well.
    if (::access(beside.c_str(), X_OK) == 0 && fs::is_file(beside)) return beside;
  }
  return stdfs::path(kFixedProgram);
}

// show-environment has to be answered by the user's own systemd manager, so success means that a
// session can be reached and not merely that systemctl is installed. The timeout bounds the wait,
// because this check runs before each daemon subcommand. A systemctl that cannot be run or that
// fails selects the fallback mode.
bool systemd_user_session_available() {
  proc::RunOptions o;
  o.argv = {"systemctl", "--user", "show-environment"};
  o.timeout = 5s;
  o.max_output = 1 << 20;
  o.own_process_group = true;
  auto r = proc::run(o);
  return r && r->success();
}

// The lock is held from the first look at the PID file until the new one is written, so a second
// start waits and then finds the first one's daemon. A PID file that is missing, stale or
// unreadable does not prevent a start.
Res<DaemonOutcome> start_daemon_without_systemd(const FallbackDaemon& d) {
  auto lock = lock_pid_file(d.pid_file);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  if (auto pid = pid_in_file(d.pid_file); pid && inspect_daemon_pid(*pid) == PidOwner::Daemon)
    return said(fmt::format("tamrow-daemon already running (pid {}).", *pid),
                {{"mode", kFallbackMode}, {"started", false}, {"already_running", true}, {"pid", *pid}});

  auto child = proc::start_detached({d.program.string()});
  if (!child) return tl::unexpected(std::move(child.error().error.context(fmt::format("spawn {}", fs::display(d.program)))));
  const pid_t pid = *child;

  // A daemon that cannot run (another one holds the data root, a bad
  // setting) ends at once: that is a failed start, not a running daemon.
  const auto deadline = std::chrono::steady_clock::now() + d.start_grace;
  // Only an early end leaves this loop before the deadline, so a successful start takes the whole
  // grace period.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG the call gives 0 while the child runs and its PID once it has ended. It can see
    // only a direct child of this process, so the watch depends on the daemon being started as
    // one.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::error_code ec;
      // The removal reports into `ec`, which is not looked at, so a file that is missing or cannot
      // be removed does not hide the failed start.
      stdfs::remove(d.pid_file, ec);
      const std::string how = WIFEXITED(status) ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                                : fmt::format("signal: {} ({})", WTERMSIG(status),
                                                              proc::signal_name(WTERMSIG(status)));
      return failf("{} ended right after it started ({})", fs::display(d.program), how);
    }
    std::this_thread::sleep_for(20ms);
  }

  // Written only after the grace period, so the file names a process that outlived it. The atomic
  // write keeps status, which reads without the lock, from seeing half a number.
  if (auto st = fs::write_file_atomic(d.pid_file, fmt::format("{}\n", pid)); !st)
    return tl::unexpected(std::move(st.error().context(fmt::format("write PID file {}", fs::display(d.pid_file)))));
  return said(fmt::format("tamrow-daemon started (pid {}, fallback mode).", pid),
              {{"mode", kFallbackMode}, {"started", true}, {"already_running", false}, {"pid", pid}});
}

// The envelope fields tell the successful cases apart. No PID file gives `stopped` and
// `was_running` both false, and a process that had already ended gives `stopped` true with
// `was_running` false. A PID now used by something else gives both false with the number under
// `stale_pid`, and a daemon ended by this call gives both true.
Res<DaemonOutcome> stop_daemon_without_systemd(const FallbackDaemon& d) {
  auto lock = lock_pid_file(d.pid_file);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  // No PID file: no daemon this command started, so nothing to stop, which
  // is what stop is asked to bring about.
  if (!fs::link_exists(d.pid_file))
    return said(fmt::format("tamrow-daemon is not running (no PID file at {}); nothing to stop.",
                            fs::display(d.pid_file)),
                {{"mode", kFallbackMode}, {"stopped", false}, {"was_running", false}, {"pid", nullptr}});
  // Unlike start, stop fails on a PID file it cannot read or parse. No signal is sent then, and
  // the file stays where it is.
  auto text = fs::read_file(d.pid_file, 4096);
  if (!text) return tl::unexpected(std::move(text.error().context(fmt::format("read PID file {}", fs::display(d.pid_file)))));
  auto pid = parse_daemon_pid(*text, kernel_pid_max());
  if (!pid) return tl::unexpected(std::move(pid.error().context("parse PID")));

  std::error_code ec;
  // The PID is looked up again right before it is acted on, because the number in the file may
  // since have been given to another process.
  switch (inspect_daemon_pid(*pid)) {
    case PidOwner::Gone:
      stdfs::remove(d.pid_file, ec);
      return said("tamrow-daemon stopped (fallback mode).",
                  {{"mode", kFallbackMode}, {"stopped", true}, {"was_running", false}, {"pid", *pid}});
    case PidOwner::Foreign:
      stdfs::remove(d.pid_file, ec);
      return said(fmt::format("tamrow-daemon: stale PID file removed (process {} is not this user's tamrow-daemon; "
                              "nothing was signalled).",
                              *pid),
                  {{"mode", kFallbackMode}, {"stopped", false}, {"was_running", false}, {"pid", nullptr},
                   {"stale_pid", *pid}});
    case PidOwner::Daemon:
      break;
  }
  // ESRCH means that the daemon ended between the inspection and the signal, which is what was
  // wanted; the wait below then finds it gone at once.
  if (::kill(*pid, SIGTERM) != 0 && errno != ESRCH)
    return tl::unexpected(Error::from_errno(errno, fmt::format("kill -TERM {}", *pid)));
  // When the wait runs out the PID file is kept, so a later stop can still find the daemon and a
  // later start does not launch a second one beside it.
  if (!wait_until_gone(*pid, d.stop_wait))
    return failf("tamrow-daemon (pid {}) is still running {} ms after SIGTERM; PID file {} kept", *pid,
                 d.stop_wait.count(), fs::display(d.pid_file));
  stdfs::remove(d.pid_file, ec);
  return said("tamrow-daemon stopped (fallback mode).",
              {{"mode", kFallbackMode}, {"stopped", true}, {"was_running", true}, {"pid", *pid}});
}

std::string fallback_note_text(const stdfs::path& pid_file) {
  return fmt::format("Note: systemd user sessions not detected. Using nohup fallback with PID file at {}.\n",
                     fs::display(pid_file));
}

std::optional<stdfs::path> latest_daemon_log(const stdfs::path& logs_dir) {
  auto names = fs::list_dir(logs_dir);
  if (!names) return std::nullopt;
  // "daemon.log.<YYYY-MM-DD>": the newest day sorts last.
  std::optional<std::string> newest;
  // Plain string order is date order here because year, month and day have fixed widths and come
  // in that sequence. The file test comes last, so it is made only for a name that would win, and
  // a directory of such a name is passed over.
  for (const auto& n : *names)
    if (n.starts_with("daemon.log.") && (!newest || n > *newest) && fs::is_file(logs_dir / n)) newest = n;
  if (!newest) return std::nullopt;
  return logs_dir / *newest;
}

// Walks back from the end and stops behind the line feed that precedes the wanted lines. For
// "a\nb\nc\n" and 2 the final line feed is set aside, the second one found backwards is the one
// after "a", and the result is "b\nc", without a closing line feed. A text with fewer lines comes
// back whole.
std::string last_lines(std::string_view text, std::size_t lines) {
  if (lines == 0) return {};
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;  // the last line's own line feed
  std::size_t start = end;
  for (std::size_t seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == lines) break;
  }
  return std::string(text.substr(start));
}

Res<std::string> daemon_log_tail(const stdfs::path& log, std::size_t lines) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return failf("open {}: {}", fs::display(log), std::strerror(errno));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Only the end of a large file is read: one of 300000 bytes is read from offset 37856, leaving
  // 262144 bytes. A smaller file is read from its start.
  const std::streamoff from = size > kLogTailBytes ? size - kLogTailBytes : 0;
  in.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The size was taken before the read, so the buffer is cut to what really arrived; otherwise
  // zero bytes would be left at its end.
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A read that starts inside a line shows none of it.
  if (from > 0) {
    const auto nl = text.find('\n');
    // Drops the text up to and including the first line feed. When the part read has none, it all
    // lies inside one line and the tail comes out empty.
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  std::string out = last_lines(text, lines);
  if (!out.empty() && out.back() != '\n') out += '\n';
  // Repaired last, so that the cutting above works on the file's own bytes.
  return text::from_utf8_lossy(out);
}

// Only reads, so it takes no lock. A file that cannot be read is reported like a missing one; one
// that does not parse, or whose process is gone or foreign, is called stale.
std::string fallback_status_line(const stdfs::path& pid_file) {
  auto text = fs::read_file(pid_file, 4096);
  if (!text) return "tamrow-daemon: stopped (no PID file)";
  auto pid = parse_daemon_pid(*text, kernel_pid_max());
  if (pid && inspect_daemon_pid(*pid) == PidOwner::Daemon) return fmt::format("tamrow-daemon: running (pid {})", *pid);
  return "tamrow-daemon: stopped (stale PID file)";
}

namespace {

// The data root is created here, before start or stop runs, because the lock file and the PID file
// both live in it. The grace and wait times keep the values that FallbackDaemon gives them.
Res<FallbackDaemon> fallback_daemon() {
  auto root = paths::resolve_data_root();
  if (!root) return tl::unexpected(std::move(root.error()));
  if (auto made = fs::create_private_dirs(*root); !made)
    return tl::unexpected(std::move(made.error()).context("create .tamrow dir"));
  FallbackDaemon d;
  d.pid_file = *root / "daemon.pid";
  d.program = locate_daemon_binary();
  return d;
}

Res<DaemonOutcome> fallback_start() {
  auto d = fallback_daemon();
  if (!d) return tl::unexpected(std::move(d.error()));
  fallback_note(d->pid_file);
  return start_daemon_without_systemd(*d);
}

Res<DaemonOutcome> fallback_stop() {
  auto d = fallback_daemon();
  if (!d) return tl::unexpected(std::move(d.error()));
  fallback_note(d->pid_file);
  return stop_daemon_without_systemd(*d);
}

// ---- health ----------------------------------------------------------------------

// What the daemon of the data root says of itself, wherever it listens.
struct Health {
  DaemonItem item;
  // Kept with the result so that health_text can name the places that were tried when none of them
  // answered.
  daemon_client::DaemonEndpoint endpoint;
};

// The limit on the total covers the steps together, so connecting and reading cannot each use up
// the full time, and a daemon that hangs delays status only briefly.
Health probe_health(const stdfs::path& root) {
  daemon_client::DaemonClientOptions opts;
  opts.connect_timeout = kStatusProbeTimeout;
  opts.read_timeout = kStatusProbeTimeout;
  opts.total_timeout = kStatusProbeTimeout;
  Health h{{}, daemon_client::data_root_endpoint(root)};
  h.item = probe_daemon_health(h.endpoint, opts);
  return h;
}

// Tells three cases apart: nothing answered, an answer that reports health, and an answer that
// reports a fault, which is shown with its remedy when there is one.
std::string health_text(const Health& h) {
  if (!h.item.reachable)
    return fmt::format("nothing answers /healthz at {}", daemon_client::endpoint_places_text(h.endpoint));
  const std::string where = h.item.answered_by ? daemon_client::where_text(*h.item.answered_by) : std::string("?");
  if (h.item.ok) return fmt::format("healthy (at {})", where);
  return fmt::format("unhealthy (at {}): {}", where, h.item.remedy.value_or("its health check fails"));
}

// Each key is written in each case, with null where there is nothing to say, so readers can rely
// on one shape. A daemon answers over a single transport, so at most one of `socket` and `port` is
// set.
void put_health(nlohmann::json& data, const Health& h) {
  const auto* unix_socket =
      h.item.answered_by ? std::get_if<daemon_client::UnixTransport>(&*h.item.answered_by) : nullptr;
  const auto* tcp = h.item.answered_by ? std::get_if<daemon_client::TcpTransport>(&*h.item.answered_by) : nullptr;
  data["healthy"] = h.item.reachable && h.item.ok;
  data["reachable"] = h.item.reachable;
  data["socket"] = unix_socket ? nlohmann::json(unix_socket->socket_path) : nlohmann::json(nullptr);
  data["port"] = tcp ? nlohmann::json(tcp->port) : nlohmann::json(nullptr);
  const auto& f = h.item.facts;
  data["failing_check"] = f.failing_subsystem ? nlohmann::json(*f.failing_subsystem) : nlohmann::json(nullptr);
  data["failing_detail"] = f.failing_detail ? nlohmann::json(*f.failing_detail) : nlohmann::json(nullptr);
  data["remedy"] = h.item.remedy ? nlohmann::json(*h.item.remedy) : nlohmann::json(nullptr);
}

// Puts together two independent sources: the PID file, which tells whether the daemon started by
// this command lives, and the health check, which tells whether some daemon serves this data root.
// Either may hold without the other.
Res<DaemonOutcome> fallback_status(const stdfs::path& root) {
  const stdfs::path pid_file = root / "daemon.pid";
  fallback_note(pid_file);
  std::optional<pid_t> live;
  if (auto pid = pid_in_file(pid_file); pid && inspect_daemon_pid(*pid) == PidOwner::Daemon) live = *pid;
  const Health h = probe_health(root);
  std::string line;
  if (live && h.item.reachable && h.item.ok) {
    line = fallback_status_line(pid_file);
  } else if (live) {
    // A process that runs is not yet a daemon that works: say what its
    // health check says.
    line = h.item.reachable ? fmt::format("tamrow-daemon: unhealthy (pid {}): {}", *live,
                                          h.item.remedy.value_or("its health check fails"))
                            : fmt::format("tamrow-daemon: not answering (pid {}): {}", *live, health_text(h));
  } else {
    line = fallback_status_line(pid_file);
    // One started some other way (an agent's client, by hand) still serves.
    if (h.item.reachable) line += fmt::format("\na daemon not started by `tamrow daemon start` is {}", health_text(h));
  }
  const auto log = latest_daemon_log(root / "logs");
  if (log) line += fmt::format("\nlog: {}", fs::display(*log));

  // `running` is true when either source says so. A daemon started by hand that answers its health
  // check therefore gives `running` true with `pid` null.
  nlohmann::json data = {{"mode", kFallbackMode},
                         {"running", live.has_value() || h.item.reachable},
                         {"pid", pid_value(live)},
                         {"pid_file", fs::display(pid_file)},
                         {"log", log ? nlohmann::json(fs::display(*log)) : nlohmann::json(nullptr)}};
  put_health(data, h);
  return said(line, std::move(data));
}

// ---- logs ------------------------------------------------------------------------

std::string envelope_text(std::string_view command, const nlohmann::json& data) {
  // Builds the whole envelope in memory, line feed included, so one call writes it as a single
  // line.
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("ok").boolean(true);
  json::write_to(w.key("data"), data);
  output::write_meta_field(w, output::new_envelope_meta(command));
  w.end_object();
  line += '\n';
  return line;
}

nlohmann::json lines_of(std::string_view text) {
  nlohmann::json out = nlohmann::json::array();
  daemon_client::LineSplitter split;
  for (auto& l : split.push(text)) out.push_back(text::from_utf8_lossy(l));
  // The splitter holds back text that has no line feed yet; without this step a last line that
  // lacks one would be lost.
  if (auto rest = split.finish()) out.push_back(text::from_utf8_lossy(*rest));
  return out;
}

// Runs a log follower and writes each line it prints as one envelope line
// (NDJSON), as it comes, until the follower ends or the reader goes away.
Res<DaemonOutcome> stream_log_lines(std::vector<std::string> argv, const std::string& name,
                                    const nlohmann::json& log) {
  // Lives across the callbacks because output arrives in pieces that may break anywhere: "abc\nde"
  // followed by "f\n" must give "abc" and "def".
  daemon_client::LineSplitter split;
  std::optional<Error> write_error;
  auto emit = [&](std::string_view raw) {
    // After the first failed write nothing more is written, and that first error is the one kept
    // for the caller.
    if (write_error) return false;
    nlohmann::json data = {{"line", text::from_utf8_lossy(raw)}, {"log", log}};
    if (auto st = output::write_stdout_line(envelope_text("daemon.logs", data)); !st) write_error = st.error();
    return !write_error;
  };
  proc::RunOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = proc::Input::Null;
  o.stdout_mode = proc::Output::Capture;
  o.stderr_mode = proc::Output::Inherit;
  o.on_stdout = [&](std::string_view piece) {
    for (const auto& l : split.push(piece))
      if (!emit(l)) return false;
    return true;
  };
  auto r = proc::run(o);
  if (!r) return tl::unexpected(std::move(r.error().error.context(name)));
  if (auto rest = split.finish()) emit(*rest);
  // Tested before the exit status, because a follower cut short by a failed write may well end
  // badly itself, and the write error is the real cause.
  if (write_error) return tl::unexpected(std::move(*write_error));
  if (!r->success()) return failf("{} exited {}", name, exit_code_of(*r));
  DaemonOutcome done;
  // Tells run_daemon_command that the output is already out, so it adds no closing envelope.
  done.written = true;
  return done;
}

// The daemon writes its own log file under the data root whatever becomes
// of its standard streams: `logs` shows that file's newest lines, or
// follows it.
Res<DaemonOutcome> fallback_logs(const stdfs::path& root, bool follow) {
  // Having no log file yet is a normal answer with an empty list, not a failure. Otherwise
  // following hands over to `tail`, with its lines wrapped in envelopes under a machine format,
  // and without following the end of the file is read here.
  const stdfs::path logs_dir = root / "logs";
  const auto log = latest_daemon_log(logs_dir);
  if (!log)
    return said(fmt::format("No daemon log yet: the daemon writes {}/daemon.log.<UTC date> once it runs.",
                            fs::display(logs_dir)),
                {{"mode", kFallbackMode}, {"log", nullptr}, {"lines", nlohmann::json::array()}});
  std::vector<std::string> tail_argv = {"tail", "-n", std::to_string(kLogTailLines), "-F", log->string()};
  if (follow && output::ctx().machine()) return stream_log_lines(std::move(tail_argv), "tail", fs::display(*log));
  if (follow) {
    if (auto st = run_attached(std::move(tail_argv), "tail"); !st) return tl::unexpected(std::move(st.error()));
    // `tail` has already written to the terminal; the empty text makes run_daemon_command print
    // nothing more.
    return DaemonOutcome{};
  }
  auto tail = daemon_log_tail(*log, kLogTailLines);
  if (!tail) return tl::unexpected(std::move(tail.error()));
  return DaemonOutcome{fmt::format("==> {} <==\n{}", fs::display(*log), *tail),
                       {{"mode", kFallbackMode}, {"log", fs::display(*log)}, {"lines", lines_of(*tail)}}};
}

// For a person, journalctl gets the terminal to itself and shows the unit's journal. A machine
// format gets the newest 50 lines instead, either gathered into one envelope or, when following,
// as one envelope for each line.
Res<DaemonOutcome> systemd_logs(bool follow) {
  std::vector<std::string> argv = {"journalctl", "--user", "-u", std::string(kUnitName)};
  if (!output::ctx().machine()) {
    if (follow) argv.emplace_back("--follow");
    if (auto st = run_attached(std::move(argv), "journalctl"); !st) return tl::unexpected(std::move(st.error()));
    return DaemonOutcome{};
  }
  // As many lines as the fallback shows; the whole journal is no answer.
  argv.insert(argv.end(), {"-n", std::to_string(kLogTailLines)});
  if (follow) {
    argv.emplace_back("--follow");
    // The journal is not a file of the daemon's, so `log` is null here, where the fallback gives a
    // path.
    return stream_log_lines(std::move(argv), "journalctl", nullptr);
  }
  proc::RunOptions o;
  o.argv = std::move(argv);
  o.max_output = 16u << 20;
  o.stderr_mode = proc::Output::Inherit;
  auto r = proc::run(o);
  if (!r) return tl::unexpected(std::move(r.error().error.context("journalctl")));
  if (!r->success()) return failf("journalctl exited {}", exit_code_of(*r));
  return DaemonOutcome{r->out, {{"mode", kSystemdMode}, {"log", nullptr}, {"lines", lines_of(r->out)}}};
}

// ---- systemd ---------------------------------------------------------------------

Res<DaemonOutcome> systemd_install() {
  // The program and the unit text are settled first, so a path that systemd cannot name fails
  // before the disk is touched.
  const auto program = locate_daemon_binary();
  auto unit = daemon_unit_text(program);
  if (!unit) return tl::unexpected(std::move(unit.error()));
  auto path = user_unit_path();
  if (!path) return tl::unexpected(std::move(path.error()));
  std::error_code ec;
  stdfs::create_directories(path->parent_path(), ec);
  if (ec)
    return tl::unexpected(Error(ec.message(), ec.value())
                              .context(fmt::format("create systemd user unit dir {}", fs::display(path->parent_path()))));
  if (auto st = fs::write_file_atomic(*path, *unit); !st)
    return tl::unexpected(std::move(st.error().context(fmt::format("write unit file {}", fs::display(*path)))));
  // systemd works from the units it has loaded, so it must be told to read them again after the
  // file is written. The daemon is not started by this.
  if (auto st = run_systemctl_user({"--user", "daemon-reload"}); !st) return tl::unexpected(std::move(st.error()));
  return said(fmt::format("systemd user unit installed: {}", fs::display(*path)),
              {{"mode", kSystemdMode}, {"installed", true}, {"unit_file", fs::display(*path)},
               {"program", fs::display(program)}});
}

Res<DaemonOutcome> systemd_uninstall() {
  (void)run_systemctl_user({"--user", "disable", "--now", std::string(kUnitName)});  // no unit yet is fine
  auto path = user_unit_path();
  if (!path) return tl::unexpected(std::move(path.error()));
  // Noted before the removal, so the envelope can tell whether there was a unit file. The disable
  // above has to come first, since systemctl needs the file to know which links to undo.
  const bool had_unit = fs::link_exists(*path);
  if (had_unit) {
    std::error_code ec;
    stdfs::remove(*path, ec);
    if (ec)
      return tl::unexpected(
          Error(ec.message(), ec.value()).context(fmt::format("remove unit file {}", fs::display(*path))));
  }
  // Reloading after the removal makes systemd drop the unit that it had read from the file.
  if (auto st = run_systemctl_user({"--user", "daemon-reload"}); !st) return tl::unexpected(std::move(st.error()));
  return said("systemd user unit uninstalled.", {{"mode", kSystemdMode},
                                                 {"uninstalled", true},
                                                 {"unit_file", fs::display(*path)},
                                                 {"unit_file_removed", had_unit}});
}

// "Key=value" lines of `systemctl show`, as asked for.
std::optional<std::string> shown_property(std::string_view out, std::string_view key) {
  // The character right behind the key must be '=', so a key does not match a longer name that
  // begins with it. "MainPID=42" gives "42", a line that ends at its '=' gives an empty string,
  // and a property that was not printed gives nothing.
  daemon_client::LineSplitter split;
  auto lines = split.push(out);
  if (auto rest = split.finish()) lines.push_back(*rest);
  for (const auto& l : lines)
    if (l.size() > key.size() && l.starts_with(key) && l[key.size()] == '=') return l.substr(key.size() + 1);
  return std::nullopt;
}

Res<DaemonOutcome> systemd_status() {
  // A data root that cannot be resolved is not an error here: the unit's state is still reported,
  // and only the health check is left out.
  const auto root = paths::resolve_data_root();
  if (output::ctx().machine()) {
    proc::RunOptions o;
    o.argv = {"systemctl", "--user", "show", "--property=ActiveState", "--property=SubState", "--property=MainPID",
              std::string(kUnitName)};
    o.max_output = 1u << 20;
    auto r = proc::run(o);
    if (!r) return tl::unexpected(std::move(r.error().error.context("systemctl show")));
    const auto active = shown_property(r->out, "ActiveState");
    const auto sub = shown_property(r->out, "SubState");
    std::optional<pid_t> pid;
    // systemd prints MainPID=0 for a unit without a main process. The parser refuses 0, so `pid`
    // becomes null.
    if (auto main = shown_property(r->out, "MainPID"))
      if (auto p = parse_daemon_pid(*main, kernel_pid_max())) pid = *p;
    nlohmann::json data = {{"mode", kSystemdMode},
                           {"unit", std::string(kUnitName) + ".service"},
                           {"active_state", active ? nlohmann::json(*active) : nlohmann::json(nullptr)},
                           {"sub_state", sub ? nlohmann::json(*sub) : nlohmann::json(nullptr)},
                           {"pid", pid_value(pid)}};
    bool reachable = false;
    if (root) {
      const Health h = probe_health(*root);
      reachable = h.item.reachable;
      put_health(data, h);
    } else {
      // Writes the same health keys from an empty result, so the envelope keeps its shape without
      // a data root.
      put_health(data, Health{});
    }
    // A missing state compares unequal to "active". The health check counts too, so a daemon that
    // runs outside the unit still gives true.
    data["running"] = active == "active" || reachable;
    return DaemonOutcome{{}, std::move(data)};
  }
  proc::RunOptions o;
  o.argv = {"systemctl", "--user", "status", std::string(kUnitName)};
  o.max_output = 16u << 20;
  auto r = proc::run(o);
  // Only a failure to run systemctl ends the command. Its exit code is not tested, because
  // `systemctl status` also exits with a code other than 0 for a unit that is merely stopped, and
  // that is an answer to show.
  if (!r) return tl::unexpected(std::move(r.error().error.context("systemctl status")));
  if (!r->err.empty()) warn(text::from_utf8_lossy(r->err));
  std::string text = text::from_utf8_lossy(r->out);
  if (!text.empty() && text.back() != '\n') text += '\n';
  // What the unit's state leaves out: whether the daemon works.
  if (root) text += fmt::format("health: {}\n", health_text(probe_health(*root)));
  return DaemonOutcome{std::move(text), {}};
}

Res<DaemonOutcome> run_in_systemd_mode(const DaemonCommand& cmd) {
  namespace a = args::daemon;
  const std::string unit(kUnitName);
  const nlohmann::json unit_name = unit + ".service";
  // `did` becomes a key of the envelope, so a start gives `started` true beside the mode and the
  // unit. The outcome is built only after systemctl has succeeded.
  auto ran = [&](std::vector<std::string> argv, std::string_view line, const char* did) -> Res<DaemonOutcome> {
    if (auto st = run_systemctl_user(argv); !st) return tl::unexpected(std::move(st.error()));
    return said(line, {{"mode", kSystemdMode}, {did, true}, {"unit", unit_name}});
  };
  return std::visit(
      [&](const auto& c) -> Res<DaemonOutcome> {
        using T = std::decay_t<decltype(c)>;
        (void)c;
        // The closing else serves the logs subcommand, the one read for `follow`. A new
        // alternative of DaemonCommand needs a branch of its own before it.
        if constexpr (std::is_same_v<T, a::Install>) {
          return systemd_install();
        } else if constexpr (std::is_same_v<T, a::Start>) {
          return ran({"--user", "enable", "--now", unit}, "tamrow-daemon started (systemd).", "started");
        } else if constexpr (std::is_same_v<T, a::Stop>) {
          // Stops the daemon but does not disable the unit, so one enabled by start comes up again
          // with the next session; uninstall is what disables it.
          return ran({"--user", "stop", unit}, "tamrow-daemon stopped (systemd).", "stopped");
        } else if constexpr (std::is_same_v<T, a::Restart>) {
          return ran({"--user", "restart", unit}, "tamrow-daemon restarted (systemd).", "restarted");
        } else if constexpr (std::is_same_v<T, a::Status>) {
          return systemd_status();
        } else if constexpr (std::is_same_v<T, a::Uninstall>) {
          return systemd_uninstall();
        } else {
          return systemd_logs(c.follow);
        }
      },
      cmd);
}

// ---- fallback --------------------------------------------------------------------

Res<DaemonOutcome> run_in_fallback_mode(const DaemonCommand& cmd) {
  namespace a = args::daemon;
  // Every note names the PID file of the data root in use.
  auto root = paths::resolve_data_root();
  if (!root) return tl::unexpected(std::move(root.error()));
  const stdfs::path pid_file = *root / "daemon.pid";
  return std::visit(
      [&](const auto& c) -> Res<DaemonOutcome> {
        using T = std::decay_t<decltype(c)>;
        (void)c;
        if constexpr (std::is_same_v<T, a::Install>) {
          fallback_note(pid_file);
          return said("No installation needed for fallback mode. Run `tamrow daemon start` to launch the daemon.",
                      {{"mode", kFallbackMode}, {"installed", false}, {"pid_file", fs::display(pid_file)}});
        } else if constexpr (std::is_same_v<T, a::Start>) {
          return fallback_start();
        } else if constexpr (std::is_same_v<T, a::Stop>) {
          return fallback_stop();
        } else if constexpr (std::is_same_v<T, a::Restart>) {
          // Nothing running is fine; the start decides.
          DaemonOutcome stopped;
          // Stop and start each take the lock and let it go, one after the other. Without a PID
          // file the stop is skipped, so its "nothing to stop" line does not appear in a restart.
          if (fs::link_exists(pid_file))
            if (auto st = fallback_stop()) stopped = std::move(*st);
          auto started = fallback_start();
          if (!started) return started;
          nlohmann::json data = started->data;
          data["restarted"] = true;
          // An outcome left at its default may hold no JSON object, and value() throws on anything
          // else, hence the test before it.
          data["stopped"] = stopped.data.is_object() && stopped.data.value("stopped", false);
          return DaemonOutcome{stopped.text + started->text, std::move(data)};
        } else if constexpr (std::is_same_v<T, a::Status>) {
          return fallback_status(*root);
        } else if constexpr (std::is_same_v<T, a::Uninstall>) {
          // A daemon that is not running needs no stop.
          DaemonOutcome stopped;
          if (fs::link_exists(pid_file))
            if (auto st = fallback_stop()) stopped = std::move(*st);
          const bool was_stopped = stopped.data.is_object() && stopped.data.value("stopped", false);
          return DaemonOutcome{stopped.text + "tamrow-daemon uninstalled (fallback mode; no unit file to remove).\n",
                               {{"mode", kFallbackMode}, {"uninstalled", true}, {"stopped", was_stopped}}};
        } else {
          fallback_note(pid_file);
          return fallback_logs(*root, c.follow);
        }
      },
      cmd);
}

// Indexed by the position of the alternative in DaemonCommand, so the names must stand in the same
// order as the variant's types; a new subcommand needs its name at the matching place.
constexpr std::string_view kCommandNames[] = {"daemon.install", "daemon.start",     "daemon.stop", "daemon.restart",
                                              "daemon.status",  "daemon.uninstall", "daemon.logs"};

}  // namespace

std::string_view daemon_envelope_command(const DaemonCommand& cmd) { return kCommandNames[cmd.index()]; }

errors::CmdStatus run_daemon_command(const DaemonCommand& cmd) {
  // The mode is found anew in each run and not stored, so the same subcommand may take the other
  // path once a user session appears or goes away.
  auto done = systemd_user_session_available() ? run_in_systemd_mode(cmd) : run_in_fallback_mode(cmd);
  if (!done) return tl::unexpected(errors::CommandError(std::move(done.error())));
  if (done->written) return {};
  // A machine format always gets an envelope here. An empty text means that another program has
  // already written to the terminal, so there is nothing left to print.
  tamrow::Status st = output::ctx().machine()
                          ? output::write_stdout_line(envelope_text(daemon_envelope_command(cmd), done->data))
                          : (done->text.empty() ? tamrow::Status{} : output::write_stdout_line(done->text));
  if (!st) return tl::unexpected(errors::CommandError(std::move(st.error())));
  return {};
}

}  // namespace tamrow::cli::commands
