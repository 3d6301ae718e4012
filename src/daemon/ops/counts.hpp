#pragma once
// Counts in the daemon's replies are 32-bit; a larger count is answered as
// the largest one rather than wrapped.

#include <cstdint>
#include <limits>

namespace tamrow::daemon {

inline std::uint32_t saturate32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

}  // namespace tamrow::daemon
