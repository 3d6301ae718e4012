#include "cli/commands/daemon_service.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "output/envelope.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>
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
constexpr std::string_view kProgramName = "tamrow-daemon";
constexpr std::string_view kFixedProgram = "/usr/local/bin/tamrow-daemon";
// How many of the newest log lines `logs` shows, and how far back from the
// end of the file it reads to find them.
constexpr std::size_t kLogTailLines = 50;
constexpr std::streamoff kLogTailBytes = 256 * 1024;
// The kernel's own ceiling for pid_max (PID_MAX_LIMIT on 64-bit).
constexpr long kPidMaxLimit = 4194304;

tamrow::Status say(std::string_view line) { return output::write_stdout_line(std::string(line) + "\n"); }

void warn(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void fallback_note(const stdfs::path& pid_file) { warn(fallback_note_text(pid_file)); }

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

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
  auto lock = fs::lock_exclusive_transient(stdfs::path(pid_file).concat(".lock"), 0600);
  if (!lock) return tl::unexpected(std::move(lock.error().context("lock the daemon's PID file")));
  return lock;
}

// The process the PID file names, when it parses.
std::optional<pid_t> pid_in_file(const stdfs::path& pid_file) {
  auto text = fs::read_file(pid_file, 4096);
  if (!text) return std::nullopt;
  auto pid = parse_daemon_pid(*text, kernel_pid_max());
  if (!pid) return std::nullopt;
  return *pid;
}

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

Res<pid_t> parse_daemon_pid(std::string_view text, long pid_max) {
  std::string_view t = text::trim(text);
  const std::string shown = text::escape_controls(t.substr(0, 40));
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return failf("invalid process id \"{}\": no digits", shown);
  long long value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return failf("invalid process id \"{}\": not a decimal number", shown);
    value = value * 10 + (c - '0');
    if (value > pid_max) return failf("invalid process id \"{}\": above the system's largest ({})", shown, pid_max);
  }
  if (value < 2) return failf("invalid process id \"{}\": not a daemon's (0 and 1 are never one)", shown);
  return static_cast<pid_t>(value);
}

long kernel_pid_max() {
  auto text = fs::read_file("/proc/sys/kernel/pid_max", 64);
  if (text) {
    std::string_view t = text::trim(*text);
    long v = 0;
    bool ok = !t.empty();
    for (char c : t) {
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

PidOwner inspect_daemon_pid(pid_t pid) {
  const stdfs::path dir = stdfs::path("/proc") / std::to_string(pid);
  auto stat_text = fs::read_file(dir / "stat", 4096);
  if (!stat_text) return PidOwner::Gone;
  // "pid (comm) S ...": the state follows the last ')'.
  const auto close = stat_text->rfind(')');
  if (close == std::string::npos || close + 2 >= stat_text->size()) return PidOwner::Gone;
  const char state = (*stat_text)[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return PidOwner::Gone;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return PidOwner::Gone;
  if (st.st_uid != ::getuid()) return PidOwner::Foreign;
  auto comm = fs::read_file(dir / "comm", 256);
  if (!comm) return PidOwner::Gone;
  return text::trim(*comm) == kProgramName ? PidOwner::Daemon : PidOwner::Foreign;
}

Res<std::string> systemd_exec_path(const stdfs::path& program) {
  const std::string& p = program.native();
  bool plain = !p.empty();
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
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    auto home = paths::home_dir();
    if (!home) return fail("cannot determine home directory");
    base = *home / ".config";
  }
  return base / "systemd" / "user" / "tamrow-daemon.service";
}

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
    if (::access(beside.c_str(), X_OK) == 0 && fs::is_file(beside)) return beside;
  }
  return stdfs::path(kFixedProgram);
}

bool systemd_user_session_available() {
  proc::RunOptions o;
  o.argv = {"systemctl", "--user", "show-environment"};
  o.timeout = 5s;
  o.max_output = 1 << 20;
  o.own_process_group = true;
  auto r = proc::run(o);
  return r && r->success();
}

tamrow::Status start_daemon_without_systemd(const FallbackDaemon& d) {
  auto lock = lock_pid_file(d.pid_file);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  if (auto pid = pid_in_file(d.pid_file); pid && inspect_daemon_pid(*pid) == PidOwner::Daemon)
    return say(fmt::format("tamrow-daemon already running (pid {}).", *pid));

  auto child = proc::start_detached({d.program.string()});
  if (!child) return tl::unexpected(std::move(child.error().error.context(fmt::format("spawn {}", fs::display(d.program)))));
  const pid_t pid = *child;

  // A daemon that cannot run (another one holds the data root, a bad
  // setting) ends at once: that is a failed start, not a running daemon.
  const auto deadline = std::chrono::steady_clock::now() + d.start_grace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::error_code ec;
      stdfs::remove(d.pid_file, ec);
      const std::string how = WIFEXITED(status) ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                                : fmt::format("signal: {} ({})", WTERMSIG(status),
                                                              proc::signal_name(WTERMSIG(status)));
      return failf("{} ended right after it started ({})", fs::display(d.program), how);
    }
    std::this_thread::sleep_for(20ms);
  }

  if (auto st = fs::write_file_atomic(d.pid_file, fmt::format("{}\n", pid)); !st)
    return tl::unexpected(std::move(st.error().context(fmt::format("write PID file {}", fs::display(d.pid_file)))));
  return say(fmt::format("tamrow-daemon started (pid {}, fallback mode).", pid));
}

tamrow::Status stop_daemon_without_systemd(const FallbackDaemon& d) {
  auto lock = lock_pid_file(d.pid_file);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  // No PID file: no daemon this command started, so nothing to stop, which
  // is what stop is asked to bring about.
  if (!fs::link_exists(d.pid_file))
    return say(fmt::format("tamrow-daemon is not running (no PID file at {}); nothing to stop.",
                           fs::display(d.pid_file)));
  auto text = fs::read_file(d.pid_file, 4096);
  if (!text) return tl::unexpected(std::move(text.error().context(fmt::format("read PID file {}", fs::display(d.pid_file)))));
  auto pid = parse_daemon_pid(*text, kernel_pid_max());
  if (!pid) return tl::unexpected(std::move(pid.error().context("parse PID")));

  std::error_code ec;
  switch (inspect_daemon_pid(*pid)) {
    case PidOwner::Gone:
      stdfs::remove(d.pid_file, ec);
      return say("tamrow-daemon stopped (fallback mode).");
    case PidOwner::Foreign:
      stdfs::remove(d.pid_file, ec);
      return say(fmt::format(
          "tamrow-daemon: stale PID file removed (process {} is not this user's tamrow-daemon; nothing was "
          "signalled).",
          *pid));
    case PidOwner::Daemon:
      break;
  }
  if (::kill(*pid, SIGTERM) != 0 && errno != ESRCH)
    return tl::unexpected(Error::from_errno(errno, fmt::format("kill -TERM {}", *pid)));
  if (!wait_until_gone(*pid, d.stop_wait))
    return failf("tamrow-daemon (pid {}) is still running {} ms after SIGTERM; PID file {} kept", *pid,
                 d.stop_wait.count(), fs::display(d.pid_file));
  stdfs::remove(d.pid_file, ec);
  return say("tamrow-daemon stopped (fallback mode).");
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
  for (const auto& n : *names)
    if (n.starts_with("daemon.log.") && (!newest || n > *newest) && fs::is_file(logs_dir / n)) newest = n;
  if (!newest) return std::nullopt;
  return logs_dir / *newest;
}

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
  const std::streamoff from = size > kLogTailBytes ? size - kLogTailBytes : 0;
  in.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A read that starts inside a line shows none of it.
  if (from > 0) {
    const auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  std::string out = last_lines(text, lines);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return text::from_utf8_lossy(out);
}

std::string fallback_status_line(const stdfs::path& pid_file) {
  auto text = fs::read_file(pid_file, 4096);
  if (!text) return "tamrow-daemon: stopped (no PID file)";
  auto pid = parse_daemon_pid(*text, kernel_pid_max());
  if (pid && inspect_daemon_pid(*pid) == PidOwner::Daemon) return fmt::format("tamrow-daemon: running (pid {})", *pid);
  return "tamrow-daemon: stopped (stale PID file)";
}

namespace {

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

tamrow::Status fallback_start() {
  auto d = fallback_daemon();
  if (!d) return tl::unexpected(std::move(d.error()));
  fallback_note(d->pid_file);
  return start_daemon_without_systemd(*d);
}

tamrow::Status fallback_stop() {
  auto d = fallback_daemon();
  if (!d) return tl::unexpected(std::move(d.error()));
  fallback_note(d->pid_file);
  return stop_daemon_without_systemd(*d);
}

// The daemon writes its own log file under the data root whatever becomes
// of its standard streams: `logs` shows that file's newest lines, or
// follows it.
tamrow::Status fallback_logs(const stdfs::path& root, bool follow) {
  const stdfs::path logs_dir = root / "logs";
  const auto log = latest_daemon_log(logs_dir);
  if (!log)
    return say(fmt::format("No daemon log yet: the daemon writes {}/daemon.log.<UTC date> once it runs.",
                           fs::display(logs_dir)));
  if (follow) return run_attached({"tail", "-n", std::to_string(kLogTailLines), "-F", log->string()}, "tail");
  auto tail = daemon_log_tail(*log, kLogTailLines);
  if (!tail) return tl::unexpected(std::move(tail.error()));
  return output::write_stdout_line(fmt::format("==> {} <==\n{}", fs::display(*log), *tail));
}

tamrow::Status systemd_install() {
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
  if (auto st = run_systemctl_user({"--user", "daemon-reload"}); !st) return st;
  return say(fmt::format("systemd user unit installed: {}", fs::display(*path)));
}

tamrow::Status systemd_uninstall() {
  (void)run_systemctl_user({"--user", "disable", "--now", std::string(kUnitName)});  // no unit yet is fine
  auto path = user_unit_path();
  if (!path) return tl::unexpected(std::move(path.error()));
  if (fs::link_exists(*path)) {
    std::error_code ec;
    stdfs::remove(*path, ec);
    if (ec)
      return tl::unexpected(
          Error(ec.message(), ec.value()).context(fmt::format("remove unit file {}", fs::display(*path))));
  }
  if (auto st = run_systemctl_user({"--user", "daemon-reload"}); !st) return st;
  return say("systemd user unit uninstalled.");
}

tamrow::Status systemd_status() {
  proc::RunOptions o;
  o.argv = {"systemctl", "--user", "status", std::string(kUnitName)};
  o.max_output = 16u << 20;
  auto r = proc::run(o);
  if (!r) return tl::unexpected(std::move(r.error().error.context("systemctl status")));
  if (!r->out.empty()) {
    if (auto st = output::write_stdout_line(text::from_utf8_lossy(r->out)); !st) return st;
  }
  if (!r->err.empty()) warn(text::from_utf8_lossy(r->err));
  return {};
}

tamrow::Status systemd_logs(bool follow) {
  std::vector<std::string> argv = {"journalctl", "--user", "-u", std::string(kUnitName)};
  if (follow) argv.emplace_back("--follow");
  return run_attached(std::move(argv), "journalctl");
}

tamrow::Status run_in_systemd_mode(const DaemonCommand& cmd) {
  namespace a = args::daemon;
  const std::string unit(kUnitName);
  return std::visit(
      [&](const auto& c) -> tamrow::Status {
        using T = std::decay_t<decltype(c)>;
        (void)c;
        if constexpr (std::is_same_v<T, a::Install>) {
          return systemd_install();
        } else if constexpr (std::is_same_v<T, a::Start>) {
          if (auto st = run_systemctl_user({"--user", "enable", "--now", unit}); !st) return st;
          return say("tamrow-daemon started (systemd).");
        } else if constexpr (std::is_same_v<T, a::Stop>) {
          if (auto st = run_systemctl_user({"--user", "stop", unit}); !st) return st;
          return say("tamrow-daemon stopped (systemd).");
        } else if constexpr (std::is_same_v<T, a::Restart>) {
          if (auto st = run_systemctl_user({"--user", "restart", unit}); !st) return st;
          return say("tamrow-daemon restarted (systemd).");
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

tamrow::Status run_in_fallback_mode(const DaemonCommand& cmd) {
  namespace a = args::daemon;
  // Every note names the PID file of the data root in use.
  auto root = paths::resolve_data_root();
  if (!root) return tl::unexpected(std::move(root.error()));
  return std::visit(
      [&](const auto& c) -> tamrow::Status {
        using T = std::decay_t<decltype(c)>;
        (void)c;
        if constexpr (std::is_same_v<T, a::Install>) {
          fallback_note(*root / "daemon.pid");
          return say("No installation needed for fallback mode. Run `tamrow daemon start` to launch the daemon.");
        } else if constexpr (std::is_same_v<T, a::Start>) {
          return fallback_start();
        } else if constexpr (std::is_same_v<T, a::Stop>) {
          return fallback_stop();
        } else if constexpr (std::is_same_v<T, a::Restart>) {
          // Nothing running is fine; the start decides.
          if (fs::link_exists(*root / "daemon.pid")) (void)fallback_stop();
          return fallback_start();
        } else if constexpr (std::is_same_v<T, a::Status>) {
          fallback_note(*root / "daemon.pid");
          std::string text = fallback_status_line(*root / "daemon.pid");
          if (const auto log = latest_daemon_log(*root / "logs")) text += fmt::format("\nlog: {}", fs::display(*log));
          return say(text);
        } else if constexpr (std::is_same_v<T, a::Uninstall>) {
          // A daemon that is not running needs no stop.
          if (fs::link_exists(*root / "daemon.pid")) (void)fallback_stop();
          return say("tamrow-daemon uninstalled (fallback mode; no unit file to remove).");
        } else {
          fallback_note(*root / "daemon.pid");
          return fallback_logs(*root, c.follow);
        }
      },
      cmd);
}

}  // namespace

errors::CmdStatus run_daemon_command(const DaemonCommand& cmd) {
  tamrow::Status st = systemd_user_session_available() ? run_in_systemd_mode(cmd) : run_in_fallback_mode(cmd);
  if (!st) return tl::unexpected(errors::CommandError(std::move(st.error())));
  return {};
}

}  // namespace tamrow::cli::commands
