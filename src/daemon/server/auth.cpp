#include "daemon/server/auth.hpp"

#include "base/text.hpp"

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
  for (unsigned char c : *authorization) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  // The scheme's name is matched ignoring case, as HTTP's authentication
  // schemes are (RFC 9110, 11.1): "bearer " and "BEARER " are the same; the
  // single space after it is not relaxed.
  constexpr std::string_view kPrefix = "Bearer ";
  if (authorization->size() < kPrefix.size() ||
      !text::ascii_iequals(authorization->substr(0, kPrefix.size()), kPrefix))
    return false;
  return constant_time_equal(authorization->substr(kPrefix.size()), expected);
}

}  // namespace tamrow::daemon
