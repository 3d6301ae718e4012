#pragma once
// What the four legal-database clients share: the client record and the
// one GET each lookup sends.
//
// Every lookup first waits on the shared per-host limiter under the
// service's public host name (whatever `base` names, so a mirror or a test
// server is spaced like the service), then sends one GET with a time limit
// and a cap on the reply it will hold, and never retries.

#include "base/http.hpp"
#include "base/time.hpp"
#include "public-apis/lookup.hpp"
#include "public-apis/rate_limit.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::public_apis::legal {

inline constexpr std::chrono::milliseconds kLegalRequestTimeout{30000};

// One client serves many lookups, one at a time (make one per thread).
struct LegalClient {
  std::string base;      // scheme and host, no trailing "/"
  std::string rate_key;  // the service's public host
  std::string user_agent;
  std::chrono::milliseconds timeout = kLegalRequestTimeout;
  std::size_t max_body_bytes = kMaxLookupReplyBytes;
  // Request spacing; none: no spacing (tests).
  HostRateLimiter* limiter = &process_host_rate_limiter();
  const time::Clock* clock = &time::system_clock();
  http::Client client;
};

// `base` with every trailing "/" removed.
LegalClient make_legal_client(std::string_view base, std::string_view rate_key, std::string user_agent);

// Waits on the limiter, then GETs `url` (http or https only, redirects at
// most 10) with the client's time limit and body cap.
http::HttpRes<http::Response> legal_get(LegalClient& c, const std::string& url,
                                        std::optional<std::string_view> accept = std::nullopt);

}  // namespace tamrow::public_apis::legal
