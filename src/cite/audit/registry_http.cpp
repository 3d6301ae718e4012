/*
 * Sends the registry clients' GET requests and works out how long they wait before a retry. Each
 * request borrows an HTTP client from a locked pool, sends without holding the lock and returns
 * the client for reuse. Copies of a RegistryHttp share one pool, which grows to the largest number
 * of requests that ran at once.
 */
#include "cite/audit/registry_http.hpp"

#include "cite/library/cite_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace tamrow::cite::audit {

// Defined only here: the shared_ptr fixes its deleter in make_shared, so users of the header can
// destroy a handle without seeing this type.
struct RegistryHttp::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<http::Client>> idle;

  std::unique_ptr<http::Client> take() {
    std::lock_guard lock(mu);
    if (idle.empty()) return std::make_unique<http::Client>();
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  void give_back(std::unique_ptr<http::Client> c) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(c));
  }
};

RegistryHttp::RegistryHttp(std::string user_agent, std::chrono::milliseconds timeout)
    : user_agent_(std::move(user_agent)), timeout_(timeout), pool_(std::make_shared<Pool>()) {}

http::HttpRes<http::Response> RegistryHttp::get(const std::string& url) const {
  http::Request req;
  req.method = http::Method::Get;
  req.url = url;
  req.user_agent = user_agent_;
  req.timeout = timeout_;
  auto client = pool_->take();
  auto res = client->send(req);
  // Given back after a failed request too; the failure travels in `res`.
  pool_->give_back(std::move(client));
  return res;
}

RegistryHttp new_registry_http(std::optional<std::string_view> contact, std::chrono::milliseconds timeout) {
  return RegistryHttp(cite_user_agent(contact.value_or(kPlaceholderContact)), timeout);
}

std::string trim_base_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::optional<std::chrono::nanoseconds> retry_after_wait(const http::Headers& headers) {
  const auto secs = http::parse_retry_after_seconds(headers);
  if (!secs) return std::nullopt;
  // A server asking for 7200 seconds gives 3600 here.
  return std::chrono::seconds(std::min<std::uint64_t>(*secs, 3600));
}

std::chrono::nanoseconds retry_delay(std::optional<std::chrono::nanoseconds> server_wait,
                                     std::chrono::nanoseconds base, std::uint32_t attempt) {
  // With a base of 1 s and no server wait, attempt 3 waits 4 s, and attempt 6 would wait 32 s but
  // is held at 30 s.
  return retry::backoff_delay(server_wait, base, attempt, kMaxRetryWait);
}

bool is_body_failure(const http::HttpError& e) {
  return e.kind == http::HttpErrorKind::BodyRead || e.kind == http::HttpErrorKind::BodyTooLarge;
}

time::Sleeper& real_sleeper() {
  static time::RealSleeper s;
  return s;
}

}  // namespace tamrow::cite::audit
