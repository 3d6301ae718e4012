/*
 * Holds the helpers that single-request lookups share: sorting a reply into record, "not found" or
 * error, wording those errors, and reducing titles to a comparable form. A client passes its raw
 * exchange to accept_reply, which picks the matching error builder, and adds JSON or input errors
 * itself. Title comparison goes through normalise_words first and split_words second.
 */
#include "public-apis/lookup.hpp"

#include "base/hash.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tamrow::public_apis {

std::string cite_agent(std::string_view contact) {
  return fmt::format("tamrow-cite/0.1 (mailto:{})", contact.empty() ? kPlaceholderContact : contact);
}

bool is_body_failure(const http::HttpError& e) {
  return e.kind == http::HttpErrorKind::BodyRead || e.kind == http::HttpErrorKind::BodyTooLarge;
}

LookupError exchange_error(const http::HttpError& e) {
  return is_body_failure(e) ? body_error(e) : transport_error(e);
}

Lookup<http::Response> accept_reply(http::HttpRes<http::Response> reply) {
  if (!reply) return tl::unexpected(exchange_error(reply.error()));
  // Tested before the range check, which would otherwise report 404 as a status error.
  if (reply->status == 404) return std::optional<http::Response>{};
  if (reply->status < 200 || reply->status > 299) return tl::unexpected(status_error(reply->status));
  return std::optional<http::Response>{std::move(*reply)};
}

LookupError transport_error(const http::HttpError& e) {
  return {LookupError::Kind::Transport, 0, fmt::format("transport: {}", e.message())};
}

LookupError body_error(const http::HttpError& e) {
  return {LookupError::Kind::Body, 0, fmt::format("body: {}", e.message())};
}

LookupError status_error(long status) {
  if (status == 429 || status == 503)
    return {LookupError::Kind::RateLimited, status, fmt::format("rate-limited (HTTP {})", http::status_text(status))};
  return {LookupError::Kind::Status, status, fmt::format("status {}", http::status_text(status))};
}

LookupError json_error(std::string message) {
  return {LookupError::Kind::Json, 0, fmt::format("json: {}", message)};
}

LookupError invalid_input(std::string message) {
  return {LookupError::Kind::Invalid, 0, fmt::format("invalid: {}", message)};
}

std::vector<std::string_view> split_words(std::string_view normalised) {
  // The views point into `normalised`, so that text has to outlive the result. Runs of blanks and
  // blanks at either end give no empty words.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < normalised.size()) {
    const std::size_t end = std::min(normalised.find(' ', pos), normalised.size());
    if (end > pos) out.push_back(normalised.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::string normalise_words(std::string_view title) {
  // First pass: lower-cased words with one blank for each break character. "Rock - n_Roll!"
  // becomes "rock", three blanks, "n", one blank, "roll"; the second pass below reduces this to
  // "rock n roll".
  std::string spaced;
  std::string run;  // letters and digits awaiting lower-casing as one word
  auto flush = [&] {
    if (!run.empty()) spaced += text::to_lower(run);
    run.clear();
  };
  for (std::size_t pos = 0; pos < title.size();) {
    const text::Decoded d = text::decode_next(title, pos);
    const std::string_view raw = title.substr(pos, d.length);
    pos += d.length;
    // Invalid bytes fail this test and the next, so they vanish without breaking the word: "U.S."
    // likewise reads "us".
    if (d.valid && text::is_alphanumeric(d.cp)) {
      run += raw;
    } else if (d.valid && (text::is_white_space(d.cp) || d.cp == U'-' || d.cp == U'_')) {
      flush();
      spaced += ' ';
    }
    // Anything else (punctuation, apostrophes, symbols) is dropped and
    // joins its neighbours: "O'Brien" reads "obrien".
  }
  // The last word has no break after it to flush it.
  flush();
  std::string out;
  for (std::string_view w : split_words(spaced)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string blake3_hex16(std::string_view bytes) { return hash::blake3_hex(bytes).substr(0, 16); }

}  // namespace tamrow::public_apis
