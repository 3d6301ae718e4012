#pragma once
// The bearer-token check of the loopback TCP listener. The expected token
// never appears in a log line or a reply.

#include <optional>
#include <string_view>

namespace tamrow::daemon {

// Equal length and equal bytes, in time that depends on the length only.
bool constant_time_equal(std::string_view a, std::string_view b);

// `authorization` is the value of the request's first Authorization header
// (none when it has none). Passes exactly "Bearer <expected>" made of
// visible ASCII and tabs, the scheme's name in any case ("bearer ").
bool bearer_token_ok(std::optional<std::string_view> authorization, std::string_view expected);

}  // namespace tamrow::daemon
