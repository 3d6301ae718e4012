#pragma once
// The daemon's logging: one filter from TAMROW_LOG for both outputs, the
// console (standard output when serving REST, standard error in MCP mode,
// where standard output carries the protocol) and the daily file
// "<data root>/logs/daemon.log.<UTC date>", written by one thread behind a
// bounded queue.

#include "base/log.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tamrow::daemon {

// The filter from the variable's value. Unset: info. Empty, or nothing but
// commas: a filter that lets nothing through. A bare target (no "=") takes
// every level of that target. Any item that does not parse discards the
// whole value for info.
log::Filter daemon_log_filter(const std::optional<std::string>& value);

struct DaemonLogOptions {
  bool mcp = false;
  std::optional<std::string> filter_env;  // TAMROW_LOG
  bool no_color = false;  // NO_COLOR set and not empty, or the console is no terminal
  // "<data root>/logs"; none (data root unknown) leaves the file out.
  std::optional<std::filesystem::path> logs_dir;
  const time::Clock* clock = nullptr;
};

DaemonLogOptions daemon_log_options_from_env(bool mcp, std::optional<std::filesystem::path> logs_dir);

// Installs the process-wide logger. The file output is left out, silently,
// when there is no logs directory or it cannot be created; a directory that
// exists but where the day's file cannot be opened is an error. Returns the
// writer's guard when the file output exists.
Res<std::optional<log::WriterGuard>> init_daemon_logging(const DaemonLogOptions& opts);

}  // namespace tamrow::daemon
