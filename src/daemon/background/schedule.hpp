#pragma once
// The fixed-rate schedule of the daemon's background tasks (auto-update,
// heartbeat, Zotero poll): passes fall due at start + k × period, the first
// at once. Passes never overlap: the next is scheduled only when one ends.
// A pass that runs past one or more due times is followed at once by one
// pass per due time missed, until the schedule has caught up; the schedule
// keeps its phase.

#include "base/time.hpp"
#include "daemon/process/ticker.hpp"

#include <chrono>
#include <functional>

namespace tamrow::daemon {

// Where a pass runs: it may block (network, files), so never on an I/O
// thread. The function hands `work` on and returns.
using BlockingRunner = std::function<void(std::function<void()> work)>;

// Starts the schedule; `clock` and `ticker` must outlive it.
void run_fixed_rate(Ticker& ticker, const time::Clock& clock, std::chrono::milliseconds period,
                    BlockingRunner run_blocking, std::function<void()> pass);

}  // namespace tamrow::daemon
