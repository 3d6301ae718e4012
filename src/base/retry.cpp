#include "base/retry.hpp"

#include <algorithm>

namespace tamrow::retry {

std::chrono::nanoseconds backoff_delay(std::optional<std::chrono::nanoseconds> server_wait,
                                       std::chrono::nanoseconds base, std::uint32_t attempt,
                                       std::chrono::nanoseconds cap) {
  if (server_wait) return std::clamp(*server_wait, std::chrono::nanoseconds::zero(), cap);
  const std::uint32_t doublings = attempt == 0 ? 0 : attempt - 1;
  std::chrono::nanoseconds d = base;
  for (std::uint32_t i = 0; i < doublings && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

}  // namespace tamrow::retry
