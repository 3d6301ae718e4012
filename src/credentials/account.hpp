#pragma once
// What every account request shares: where the account service is, how the
// client names itself and how long it waits, where a request may go, and
// how the service's replies are quoted back to the person.
//
// A credential leaves this machine only over https, or over plain http to
// this machine itself (127.0.0.1, ::1, localhost, for a local stand-in of
// the service): any other base fails before a byte is sent, as a transport
// failure that names the rule. Redirects are never followed (a bearer token
// must not be carried to another address), and replies are capped.

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::credentials {

// The account service used when TAMROW_API_URL is unset, and the page the
// user agent names.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.tamrow.dev";
inline constexpr std::string_view kWebSiteUrl = "https://tamrow.dev";

inline constexpr std::chrono::milliseconds kAccountTimeout{30000};
// The most of a reply that is read; a longer one fails as a transport error.
inline constexpr std::size_t kMaxAccountReplyBytes = std::size_t{1} << 20;
// How much of an error reply's body a message quotes, in characters.
inline constexpr std::size_t kQuotedBodyChars = 200;

// "tamrow/0.3.7 (+https://tamrow.dev)".
std::string account_user_agent();

// TAMROW_API_URL when set (the empty value included; a value that is not
// UTF-8 counts as unset), else the default; every trailing "/" removed.
std::string resolve_api_base_url(const std::function<std::optional<std::string>(const char*)>& env);
std::string resolve_api_base_url();

// The base and a path ("/api/auth/me") joined with exactly one "/".
std::string account_url(std::string_view base, std::string_view path);

// Succeeds for an https base, or a plain-http base whose host is loopback;
// otherwise the refusal (UnsupportedScheme) names the rule.
Result<void, http::HttpError> check_account_base(std::string_view base);

// The client of one command. Build it once; every request goes to the base
// it was built with.
class AccountClient {
 public:
  explicit AccountClient(std::string base_url);

  const std::string& base_url() const { return base_; }
  std::string url(std::string_view path) const { return account_url(base_, path); }

  // A request to `path` with the user agent, the time limit, no redirects
  // and the reply cap.
  http::Request request(http::Method method, std::string_view path) const;
  // The same with "Authorization: Bearer <credential>".
  http::Request bearer_request(http::Method method, std::string_view path, std::string_view credential) const;
  // The time limit of each request (30 s unless a test shortens it).
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Sends it, after the address rule; any status is a reply.
  http::HttpRes<http::Response> send(const http::Request& req);

 private:
  std::string base_;
  std::chrono::milliseconds timeout_ = kAccountTimeout;
  http::Client client_;
};

// The client for the base of this process's TAMROW_API_URL.
AccountClient build_account_client();

// `text` as one path segment: percent-encoded, and "." and ".." written
// "%2E" and "%2E%2E" so that no client folds them into a step up the path.
// An identifier can thus neither leave its segment nor add a query.
std::string account_path_segment(std::string_view text);

// At most the first 200 characters of a reply body (never a split
// character), with control characters escaped so that it can be printed.
std::string quoted_body(std::string_view body);

// A JSON reader's error described by what was wrong and where ("not valid
// JSON at line 1 column 3", "missing field `token`"), never quoting what the
// text held: for replies and stored forms that carry secrets.
std::string json_error_without_content(const json::JsonError& e);

}  // namespace tamrow::credentials
