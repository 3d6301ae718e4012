#include "daemon/background/background.hpp"

#include "base/log.hpp"
#include "daemon/background/autoupdate.hpp"
#include "daemon/background/heartbeat.hpp"
#include "daemon/background/telemetry.hpp"
#include "daemon/process/machine_id.hpp"
#include "daemon/process/start_time.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tamrow::daemon {

namespace {
constexpr const char* kBackgroundTarget = "tamrow_daemon";
}  // namespace

void start_background_tasks(Ticker& ticker, const BlockingRunner& run_blocking, RunMode mode) {
  const auto started = daemon_started_at();
  const std::optional<std::int64_t> started_secs = started ? std::optional(started->secs) : std::nullopt;
  // The credential may be in the desktop keychain, which can be slow to
  // answer: looked up off the start-up path.
  run_blocking([&ticker, run_blocking, started_secs] {
    (void)start_heartbeat(ticker, time::system_clock(), run_blocking, started_secs);
  });
  run_blocking([] {
    report_pending_update(paths::resolve_data_root(),
                          [](const TelemetryEvent& e) { process_telemetry().post(e); });
  });
  // A server that a coding agent started does not install releases over
  // its own files during the agent's session: MCP mode only reports a
  // pending update (above) and answers the update-status tool.
  if (mode == RunMode::Mcp) return;
  const auto update_mode = update::parse_auto_update_mode(process_env("TAMROW_AUTO_UPDATE"));
  if (update_mode == update::AutoUpdateMode::Off) {
    log::debug(kBackgroundTarget, "auto-update disabled (TAMROW_AUTO_UPDATE=off)");
    return;
  }
  const auto period = auto_update_period(process_env("TAMROW_AUTOUPDATE_SECS"));
  log::info(kBackgroundTarget, fmt::format("auto-update loop started (mode={}, every {}s)",
                                           update_mode == update::AutoUpdateMode::Check ? "Check" : "Apply",
                                           period.count()));
  auto updater = std::make_shared<AutoUpdater>(update_mode, default_auto_update_steps());
  run_fixed_rate(ticker, time::system_clock(), std::chrono::duration_cast<std::chrono::milliseconds>(period),
                 run_blocking, [updater] { (void)updater->run_pass(); });
}

}  // namespace tamrow::daemon
