#pragma once
// What the single-request clients of public services share: the contact
// they name when none is configured, how a failed exchange is reported,
// the comparison form of titles and the short digest of a reply.
//
// A lookup sends one GET and never retries. Its answer is a record, "not
// found", or a LookupError; the caller decides whether to try again later.

#include "base/http.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::public_apis {

// The contact named in a user agent when the user configured none: an
// address of a reserved domain, never a real person's.
inline constexpr std::string_view kPlaceholderContact = "tamrow-user@example.invalid";

// "tamrow-cite/0.1 (mailto:{})" with `contact`, or the placeholder.
std::string cite_agent(std::string_view contact = {});

// The largest JSON or HTML reply a lookup reads; a larger one is refused
// rather than held in memory.
inline constexpr std::size_t kMaxLookupReplyBytes = 16u << 20;

struct LookupError {
  enum class Kind {
    Transport,    // no reply: address, connection, TLS, time limit
    RateLimited,  // 429 or 503
    Status,       // any other status outside 2xx and 404
    Body,         // the reply could not be read to its end, or was too large
    Json,         // the reply is not the expected JSON
    Invalid,      // the caller's input cannot be asked about safely
  };
  Kind kind = Kind::Transport;
  long status = 0;  // RateLimited, Status: the HTTP status
  // The whole error as users see it: "transport: {}", "rate-limited (HTTP
  // 503 Service Unavailable)", "status 500 Internal Server Error", "body:
  // {}", "json: {} at line L column C", "invalid: {}" (a client with
  // wording of its own sets other texts).
  std::string text;

  const std::string& message() const { return text; }
};

// A lookup's answer: a record, none for "not found", or the failure.
template <class T>
using Lookup = Result<std::optional<T>, LookupError>;

LookupError transport_error(const http::HttpError& e);
LookupError body_error(const http::HttpError& e);
LookupError status_error(long status);  // RateLimited for 429 and 503
LookupError json_error(std::string message);
LookupError invalid_input(std::string message);

// True for a failure while reading a body, false for a transport-stage
// failure (nothing of a reply arrived).
bool is_body_failure(const http::HttpError& e);
// A failed exchange as a lookup reports it: a body error or a transport error.
LookupError exchange_error(const http::HttpError& e);
// The reply of a lookup's one GET, sorted: a failed exchange or a status
// outside 2xx is the error, 404 is "not found", anything else the reply.
Lookup<http::Response> accept_reply(http::HttpRes<http::Response> reply);

// Letters and digits lower-cased (full Unicode mapping); white space, "-"
// and "_" become word breaks; everything else is dropped; words joined by
// single blanks: the form in which titles and case names are compared.
std::string normalise_words(std::string_view text);
// The words of a normalised text.
std::vector<std::string_view> split_words(std::string_view normalised);

// The first 16 of the 64 hex digits of the BLAKE3 digest of `bytes`.
std::string blake3_hex16(std::string_view bytes);

}  // namespace tamrow::public_apis
