#pragma once
// `tamrow daemon install|start|stop|restart|status|uninstall|logs`: the one
// place the command-line program starts the daemon. Each run asks whether a
// systemd user manager answers; with one, the daemon is the user unit
// `tamrow-daemon.service`, driven through `systemctl --user` and read with
// `journalctl --user`. Without one, the daemon is started detached (a
// session of its own, streams on /dev/null) and tracked by `daemon.pid` in
// the data root, and `logs` reads the daemon's own dated log file under
// `<data root>/logs`. Each subcommand says what it did as text, or under a
// machine format as one envelope (`logs --follow`: one envelope per line,
// as the lines come). `status` says what the daemon's health check says,
// not only whether a process runs.
//
// The PID file is never trusted blindly: only a decimal id from 2 to the
// kernel's pid_max is read as a process, and a process is signalled (with
// kill(2), never a `kill` found on PATH) only when it belongs to this user
// and runs `tamrow-daemon`; a file naming anything else is stale.

#include "base/result.hpp"
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cli::commands {

// The process id a PID file's text names: surrounding whitespace trimmed, an
// optional "+", then decimal digits only, from 2 (0 would be the caller's own
// process group, 1 is init) to `pid_max`.
Res<pid_t> parse_daemon_pid(std::string_view text, long pid_max);
// /proc/sys/kernel/pid_max, or the kernel's ceiling when it cannot be read.
long kernel_pid_max();

enum class PidOwner {
  Daemon,   // alive, this user's, running tamrow-daemon
  Gone,     // no such process (or one that has ended but is not yet reaped)
  Foreign,  // alive but someone else's or another program
};
PidOwner inspect_daemon_pid(pid_t pid);

// The ExecStart value naming `program`: the path itself when it holds only
// ordinary characters, else double-quoted with "%" doubled so that systemd
// reads back exactly this path. Paths systemd refuses to run (quotes,
// backslashes, control characters) are refused here with a clear error.
Res<std::string> systemd_exec_path(const std::filesystem::path& program);
// The whole unit file for `program`.
Res<std::string> daemon_unit_text(const std::filesystem::path& program);

// <config base>/systemd/user/tamrow-daemon.service; the config base is an
// absolute XDG_CONFIG_HOME, else <home>/.config.
Res<std::filesystem::path> user_unit_path();

// The daemon program: the first absolute PATH directory that holds an
// executable `tamrow-daemon`, else the one beside the running `tamrow`, else
// /usr/local/bin/tamrow-daemon.
std::filesystem::path locate_daemon_binary();

// Whether a systemd user manager answers `systemctl --user
// show-environment` (within a few seconds).
bool systemd_user_session_available();

// What the fallback start and stop work on; tests shorten the waits.
struct FallbackDaemon {
  std::filesystem::path pid_file;
  std::filesystem::path program;
  // How long a stopped daemon is waited for before stop fails.
  std::chrono::milliseconds stop_wait{10000};
  // A daemon that ends within this time after its start has failed to start.
  std::chrono::milliseconds start_grace{1000};
};

// What a subcommand did: its human text (every line ending in "\n") and
// the members of its envelope's data; `written` when it wrote its answer as
// it went (a followed log).
struct DaemonOutcome {
  std::string text;
  nlohmann::json data = nlohmann::json::object();
  bool written = false;
};

// Starts the daemon detached unless the PID file names a running one.
Res<DaemonOutcome> start_daemon_without_systemd(const FallbackDaemon& d);
// Sends SIGTERM to the daemon the PID file names and waits for it to end;
// without a PID file there is nothing to stop, and it says so and succeeds.
Res<DaemonOutcome> stop_daemon_without_systemd(const FallbackDaemon& d);
// The fallback `status` line (without its line feed).
std::string fallback_status_line(const std::filesystem::path& pid_file);
// The note every fallback path writes to standard error, naming the PID
// file it uses (the data root's, wherever TAMROW_ROOT moved it).
std::string fallback_note_text(const std::filesystem::path& pid_file);

// The daemon's newest log file in `logs_dir` ("daemon.log.<UTC date>"), or
// none when it has written none there.
std::optional<std::filesystem::path> latest_daemon_log(const std::filesystem::path& logs_dir);
// The last `lines` lines of `text`, each with its line feed (the last one
// as `text` has it).
std::string last_lines(std::string_view text, std::size_t lines);
// The newest `lines` lines of a log file, read from its end, each ending in
// a line feed; invalid UTF-8 replaced.
Res<std::string> daemon_log_tail(const std::filesystem::path& log, std::size_t lines);

// "daemon.status" and the like: the envelope's command name.
std::string_view daemon_envelope_command(const DaemonCommand& cmd);

errors::CmdStatus run_daemon_command(const DaemonCommand& cmd);

}  // namespace tamrow::cli::commands
