/*
 * Computes the capped wait between tries and tracks when a failing service is given up on.
 */
#include "base/retry.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tamrow::retry {

std::chrono::nanoseconds backoff_delay(std::optional<std::chrono::nanoseconds> server_wait,
                                       std::chrono::nanoseconds base, std::uint32_t attempt,
                                       std::chrono::nanoseconds cap) {
  // A negative server wait becomes zero, for which with_retries does not sleep.
  if (server_wait) return std::clamp(*server_wait, std::chrono::nanoseconds::zero(), cap);
  const std::uint32_t doublings = attempt == 0 ? 0 : attempt - 1;
  std::chrono::nanoseconds d = base;
  // Stopping at the cap bounds the doubling: base 1s, attempt 7, cap 30s runs 2, 4, 8, 16, 32,
  // then answers 30.
  for (std::uint32_t i = 0; i < doublings && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

void GiveUpGate::record(bool transport_failure, std::string_view error) {
  if (!transport_failure) {
    streak_ = 0;
    return;
  }
  last_error_ = std::string(error);
  // A later success clears the streak but not `given_up_`.
  if (++streak_ >= kTransportFailuresBeforeGivingUp) given_up_ = true;
}

std::string GiveUpGate::summary(std::string_view items) const {
  return fmt::format("{} {} not checked: {} failed {} times in a row ({}); run again when it can be reached",
                     not_checked_, items, service_, kTransportFailuresBeforeGivingUp, last_error_);
}

}  // namespace tamrow::retry
