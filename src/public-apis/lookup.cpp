#include "public-apis/lookup.hpp"

#include "base/hash.hpp"

#include <fmt/format.h>

namespace tamrow::public_apis {

std::string cite_agent(std::string_view contact) {
  return fmt::format("tamrow-cite/0.1 (mailto:{})", contact.empty() ? kPlaceholderContact : contact);
}

std::string LookupError::message() const {
  switch (kind) {
    case Kind::Transport: return fmt::format("transport: {}", detail);
    case Kind::RateLimited: return fmt::format("rate-limited (HTTP {})", detail);
    case Kind::Status: return fmt::format("status {}", detail);
    case Kind::Body: return fmt::format("body: {}", detail);
    case Kind::Json: return fmt::format("json: {}", detail);
  }
  return detail;
}

bool is_body_failure(const http::HttpError& e) {
  return e.kind == http::HttpErrorKind::BodyRead || e.kind == http::HttpErrorKind::BodyTooLarge;
}

LookupError transport_error(const http::HttpError& e) {
  return {LookupError::Kind::Transport, e.message(), 0};
}

LookupError body_error(const http::HttpError& e) { return {LookupError::Kind::Body, e.message(), 0}; }

LookupError status_error(long status) {
  const bool limited = status == 429 || status == 503;
  return {limited ? LookupError::Kind::RateLimited : LookupError::Kind::Status, http::status_text(status), status};
}

LookupError json_error(std::string message) { return {LookupError::Kind::Json, std::move(message), 0}; }

std::string percent_encode_component(std::string_view text) { return http::percent_encode(text); }

std::string blake3_hex16(std::string_view bytes) { return hash::blake3_hex(bytes).substr(0, 16); }

}  // namespace tamrow::public_apis
