/*
 * Fetches one EU-law portal page with a single request and turns it into a record of its address,
 * identifier, title and digest. The client is an ordinary legal client whose time limit and size
 * cap are set after construction. The page reader sorts failed exchanges and statuses first and
 * reads the body only for a 2xx reply. The title scan works on a decoded copy of that body, and
 * finding no title still yields a record.
 */
#include "public-apis/legal/eurlex.hpp"

#include "base/hash.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tamrow::public_apis::legal {

namespace {

// Position of `needle` (ASCII letters in any case) in `hay` at or after
// `from`, or npos.
std::size_t find_ascii_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (text::ascii_iequals(hay.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

LookupError eurlex_error(LookupError::Kind kind, long status, std::string text) { return {kind, status, std::move(text)}; }

}  // namespace

EurLexClient new_eurlex_client(std::string_view base) {
  EurLexClient c{make_legal_client(base, kEurLexHost, "tamrow-cite/0.1")};
  c.timeout = kEurLexTimeout;
  c.max_body_bytes = kMaxEurLexPageBytes;
  return c;
}

std::optional<std::string> extract_html_title(std::string_view html) {
  constexpr std::string_view kOpen = "<title>";
  constexpr std::string_view kClose = "</title>";
  for (std::size_t at = find_ascii_ci(html, kOpen, 0); at != std::string_view::npos;
       at = find_ascii_ci(html, kOpen, at + 1)) {
    const std::size_t start = at + kOpen.size();
    // The text runs up to the next "<" of any kind, or to the end of the page. The check below
    // then requires that "<" to begin the closing tag, so a title with another tag inside is
    // passed over and the search resumes one byte after its start.
    const std::size_t end = std::min(html.find('<', start), html.size());
    if (end == start) continue;  // nothing inside: not a match here
    if (!text::ascii_iequals(html.substr(end, kClose.size()), kClose)) continue;
    const std::string_view inner = text::trim(html.substr(start, end - start));
    // White space alone ends the search without a title, while an empty or unclosed element is
    // skipped in favour of a later one.
    if (inner.empty()) return std::nullopt;
    return std::string(inner);
  }
  return std::nullopt;
}

Lookup<EurLexPage> read_eurlex_page_title(EurLexClient& client, std::string_view address, std::string_view identifier) {
  using Kind = LookupError::Kind;
  auto reply = legal_get(client, std::string(address), "text/html");
  if (!reply) {
    // Sorted here rather than by accept_reply because the texts differ: a 403 reads "HTTP 403
    // Forbidden", not "status 403 Forbidden".
    if (is_body_failure(reply.error()))
      return tl::unexpected(
          eurlex_error(Kind::Body, 0, fmt::format("transport: body read failed: {}", reply.error().message())));
    return tl::unexpected(eurlex_error(Kind::Transport, 0, fmt::format("transport: {}", reply.error().message())));
  }
  const long status = reply->status;
  if (status == 404) return std::optional<EurLexPage>{};
  if (status == 429 || status == 503) return tl::unexpected(eurlex_error(Kind::RateLimited, status, "rate-limited"));
  if (status < 200 || status > 299)
    return tl::unexpected(eurlex_error(Kind::Status, status, fmt::format("HTTP {}", http::status_text(status))));
  EurLexPage page;
  page.url = std::string(address);
  page.identifier = std::string(identifier);
  // Taken from the raw bytes, so the replacement of invalid sequences below does not alter the
  // digest.
  page.body_blake3 = hash::blake3_hex(reply->body);
  // The declared character set is not consulted: the title is looked for
  // in the bytes read as UTF-8, invalid sequences replaced.
  page.title = extract_html_title(text::from_utf8_lossy(reply->body));
  page.fetched_at = client.clock->now();
  return std::optional<EurLexPage>{std::move(page)};
}

}  // namespace tamrow::public_apis::legal
