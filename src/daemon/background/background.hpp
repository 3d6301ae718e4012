#pragma once
// The daemon's background tasks, started once by either run mode: the
// heartbeat (when an account credential is found) and the one-shot report
// of a pending update followed by `online`; in server mode only, the
// auto-update loop (unless TAMROW_AUTO_UPDATE is "off"), logged at start
// as "auto-update loop started (mode=Apply, every 3600s)" (INFO) or
// "auto-update disabled (TAMROW_AUTO_UPDATE=off)" (DEBUG). Their passes run
// where `run_blocking` puts them; the ticker and the runner must outlive
// every pass. Nothing they do writes to standard output.

#include "daemon/background/schedule.hpp"
#include "daemon/process/ticker.hpp"

namespace tamrow::daemon {

enum class RunMode {
  Server,  // HTTP on a socket: an applied update replaces the process at once
  Mcp,     // MCP on standard input and output: no auto-update during a client's session
};

void start_background_tasks(Ticker& ticker, const BlockingRunner& run_blocking, RunMode mode);

}  // namespace tamrow::daemon
