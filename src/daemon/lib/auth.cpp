/*
 * Decides whether an Authorization value carries the expected bearer token. The whole value and
 * its prefix are checked first; only the remainder reaches the comparison, which reads every byte
 * even after a difference.
 */
#include "daemon/lib/auth.hpp"

namespace tamrow::daemon {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool bearer_token_ok(std::optional<std::string_view> authorization, std::string_view expected) {
  if (!authorization) return false;
  // Unsigned, so that bytes from 0x80 up compare as large and are refused.
  for (unsigned char c : *authorization) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization->starts_with(kPrefix)) return false;
  return constant_time_equal(authorization->substr(kPrefix.size()), expected);
}

}  // namespace tamrow::daemon
