/*
 * Picks the host out of URL text and decides whether it names the local machine. The work is
 * purely textual: nothing is resolved, decoded or changed in case.
 */
#include "base/url.hpp"

namespace tamrow::url {

std::optional<std::string> host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  // The authority is cut off first, so that an '@' or ':' in the path or query is not taken for
  // user information or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Brackets are checked before the port because an IPv6 literal has colons of its own:
  // "[::1]:8080" gives "[::1]".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close != std::string_view::npos) rest = rest.substr(0, close + 1);
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// The result is a view into the argument and must not outlive its text.
std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_loopback_host(std::string_view host) {
  host = bare_host(host);
  if (host == "localhost" || host == "::1") return true;
  // 127.a.b.c with four decimal parts of at most three digits each.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  // Running up to and including the size makes a trailing dot yield an empty last part, so
  // "127.0.0.1." is refused.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    // The length limit also keeps `v` at 999 or less, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace tamrow::url
