#pragma once
// What every registry client of the audit shares: a thread-safe handle on
// the HTTP client with the service's user agent and time limit, the server's
// Retry-After as a wait, and the retry delay.

#include "base/http.hpp"
#include "base/retry.hpp"
#include "base/time.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite::audit {

// The public API roots, used when the configuration names no other.
inline constexpr std::string_view kCrossrefApiRoot = "https://api.crossref.org";
inline constexpr std::string_view kDataciteApiRoot = "https://api.datacite.org";
inline constexpr std::string_view kArxivApiRoot = "https://export.arxiv.org";
inline constexpr std::string_view kOpenLibraryApiRoot = "https://openlibrary.org";
inline constexpr std::string_view kGoogleBooksApiRoot = "https://www.googleapis.com";

// Both book catalogues answer quickly or not at all.
inline constexpr std::chrono::milliseconds kBookCatalogueTimeout{5000};

// No retry ever waits longer than this, whatever the server asks for.
inline constexpr std::chrono::seconds kMaxRetryWait{30};

// A shared HTTP client handle: lookups running on several threads at once
// each borrow a connection cache of their own from the pool.
class RegistryHttp {
 public:
  RegistryHttp(std::string user_agent, std::chrono::milliseconds timeout);

  // A GET of `url` with the user agent and time limit.
  http::HttpRes<http::Response> get(const std::string& url) const;

  const std::string& user_agent() const { return user_agent_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Pool;
  std::string user_agent_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Pool> pool_;
};

// "tamrow-cite/0.1 (mailto:<contact>)", with the placeholder address when
// no contact is configured.
RegistryHttp new_registry_http(std::optional<std::string_view> contact, std::chrono::milliseconds timeout);

// `base` without trailing '/'.
std::string trim_base_url(std::string_view base);

// http::parse_retry_after_seconds as a wait (huge values held at an hour, so the
// conversion cannot overflow; retry_delay caps it further).
std::optional<std::chrono::nanoseconds> retry_after_wait(const http::Headers& headers);

// The wait before retry `attempt` (1 for the first): the server's wait when
// given, else `base` doubled per earlier attempt; never above kMaxRetryWait.
std::chrono::nanoseconds retry_delay(std::optional<std::chrono::nanoseconds> server_wait,
                                     std::chrono::nanoseconds base, std::uint32_t attempt);

// True when the reply arrived but its body could not be read whole.
bool is_body_failure(const http::HttpError& e);

// The process's real sleeper, for clients given none.
time::Sleeper& real_sleeper();

}  // namespace tamrow::cite::audit
