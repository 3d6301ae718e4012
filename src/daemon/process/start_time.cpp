#include "daemon/process/start_time.hpp"

#include <atomic>

namespace tamrow::daemon {

namespace {

// The start time, written once before any task that reads it starts.
struct UtcTimeOnce {
  std::atomic<bool> set{false};
  time::UtcTime time;
};

UtcTimeOnce& started_at_slot() {
  static UtcTimeOnce slot;
  return slot;
}

}  // namespace

void note_daemon_started() {
  auto& slot = started_at_slot();
  slot.time = time::utc_now();
  slot.set.store(true, std::memory_order_release);
}

std::optional<time::UtcTime> daemon_started_at() {
  auto& slot = started_at_slot();
  if (!slot.set.load(std::memory_order_acquire)) return std::nullopt;
  return slot.time;
}

}  // namespace tamrow::daemon
