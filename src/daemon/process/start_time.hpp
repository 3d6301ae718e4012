#pragma once
// When this daemon started: noted once by start-up, read by the tasks that
// report it (the heartbeat's uptime).

#include "base/time.hpp"

#include <optional>

namespace tamrow::daemon {

// Notes the present as the start time; called once, before any task that
// reads it starts.
void note_daemon_started();

// When this daemon started; none before start-up got that far.
std::optional<time::UtcTime> daemon_started_at();

}  // namespace tamrow::daemon
