#pragma once
// The one outward HTTP client. Only http and https are spoken, every request
// has a time limit (a total one, or for a large download a stall limit),
// redirects are capped at 10, and errors say which stage failed (address,
// connection, TLS, time, body) so callers can decide what to retry. A reply
// is either collected whole (send) or handed piece by piece to the caller
// (stream).

#include "base/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::http {

enum class Method { Get, Post, Put, Patch, Delete, Head };

std::string_view method_name(Method m);

struct Header {
  std::string name;
  std::string value;
};

// Header list in arrival order; lookups ignore ASCII case and a repeated
// header keeps every value.
class Headers {
 public:
  void add(std::string name, std::string value);
  std::optional<std::string> get(std::string_view name) const;  // first value
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Header>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Header> entries_;
};

inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};
inline constexpr long kMaxRedirects = 10;

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  std::string body;
  std::string user_agent;
  // The whole exchange. Zero means no limit, and is taken only together with
  // a stall limit (a large download); without one a zero is the shortest
  // limit, never none.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // A transfer that moves no byte for this long fails as a timeout; zero for
  // none. Measured in whole seconds (a part of one counts as one).
  std::chrono::milliseconds stall_timeout{0};
  bool follow_redirects = true;  // at most kMaxRedirects
  std::optional<std::size_t> max_body_bytes;
  // Connect to this Unix socket instead of the URL's host; the URL still
  // gives the path and the Host header (e.g. "http://localhost/status").
  std::optional<std::string> unix_socket;
};

// A one-line description for logs and error reports. Header values whose
// names look like credentials (Authorization, Cookie, anything with token,
// key, secret, password or auth in its name) are replaced by "<redacted>";
// the body is described by its length only.
std::string debug_string(const Request& req);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long status);
// "404 Not Found", "599 <unknown status code>".
std::string status_text(long status);

struct Response {
  long status = 0;
  std::string reason;  // from our own table, never from the wire
  Headers headers;     // of the final response only
  std::string body;    // raw bytes as received
  std::string effective_url;

  // The charset parameter of Content-Type, lower-cased; empty when none.
  std::string charset() const;
  // The body decoded to UTF-8: a byte-order mark decides first, then the
  // charset (UTF-8 when none is given or the name is unknown); malformed
  // sequences become U+FFFD.
  std::string text() const;
};

// Decodes `bytes` labelled with `charset` as Response::text() does.
std::string decode_text(std::string_view bytes, std::string_view charset);

enum class HttpErrorKind {
  InvalidUrl,
  UnsupportedScheme,
  InvalidHeader,  // a header name or value that would break the request framing
  Connect,
  Timeout,
  TooManyRedirects,
  Tls,
  BodyRead,
  BodyTooLarge,
  Aborted,    // the caller's sink refused to go on (Client::stream)
  Transport,  // any other failure before a complete reply
};

std::string_view kind_text(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string detail;  // curl's own text, or ours for refusals made before curl
  int curl_code = 0;   // CURLcode, 0 when curl never ran

  // "timeout: Operation timed out after 200 milliseconds with 0 bytes received"
  std::string message() const;
  Error to_error() const { return Error(message()); }
};

template <class T>
using HttpRes = Result<T, HttpError>;

// The status and headers of one response, handed to a stream's sink as soon
// as its headers end.
struct ResponseHead {
  long status = 0;
  Headers headers;
  // False for a redirect that is being followed: the sink sees it (a server
  // may state facts about the file there) but no body of it.
  bool final = true;
};

// Where Client::stream hands a reply. Either callback returning false stops
// the transfer at once, and stream() fails with HttpErrorKind::Aborted.
struct BodySink {
  // Each response's head (interim 1xx replies excepted), before any of its
  // body; optional.
  std::function<bool(const ResponseHead& head)> on_head;
  // Each piece of the final response's body as it arrives; required.
  std::function<bool(std::string_view chunk)> on_body;
};

// One connection cache per client; a Client must not be used from two
// threads at once (make one per thread instead).
class Client {
 public:
  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  HttpRes<Response> send(const Request& req);

  // Like send, but the body goes to `sink` piece by piece and is never held
  // whole: the returned Response has an empty body. max_body_bytes caps
  // what reaches the sink (BodyTooLarge past it); stall_timeout suits
  // downloads of unknown length better than a total limit.
  HttpRes<Response> stream(const Request& req, const BodySink& sink);

 private:
  HttpRes<Response> perform(const Request& req, const BodySink* sink);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Refuses anything that is not an absolute http or https URL; no network.
Result<void, HttpError> check_url(std::string_view url);

// Escapes everything but unreserved characters and those in `keep`, so that
// an identifier can neither leave its path segment or query value nor add
// parameters ("10.1000/a b?x" -> "10.1000/a%20b%3Fx" with keep "/").
std::string percent_encode(std::string_view text, std::string_view keep = "");

// The delta-seconds of the first Retry-After header; none for a missing,
// non-ASCII, negative, fractional, date or out-of-range value.
std::optional<std::uint64_t> parse_retry_after_seconds(const Headers& headers);

}  // namespace tamrow::http
