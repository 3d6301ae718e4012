#pragma once
// Small questions about URL text, without a URL library.

#include <optional>
#include <string>
#include <string_view>

namespace tamrow::url {

// The host of an absolute URL ("scheme://[user@]host[:port][/?#...]")
// without user information and port. An IPv6 literal keeps its brackets
// ("[::1]"); bare_host() takes them off. None when the text has no
// "scheme://" or the host is empty.
std::optional<std::string> host(std::string_view url);

// "[::1]" -> "::1"; any other host as it is.
std::string_view bare_host(std::string_view host);

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets): the
// hosts to which a secret may go over plain http, since it never leaves the
// machine.
bool is_loopback_host(std::string_view host);

}  // namespace tamrow::url
