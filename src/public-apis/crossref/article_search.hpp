#pragma once
// Bibliographic article search at the DOI registry: given the title of a
// cited work (and optionally author text to sharpen the query), asks the
// registry's works search and decides whether its best hit is that work.
//
//   auto search = crossref::new_crossref_article_search(configured_root);
//   auto found = crossref::search_crossref_articles(search, "Deep residual learning", "He");
//   if (!found) ... found.error().message()        // could not ask
//   else if (!*found) ...                          // asked; no confident match
//   else ... (*found)->doi
//
// One call sends one request (spaced by the shared per-host limiter) and
// never retries. Only the registry's first hit is judged: a correct work in
// a later row is no match, since a title that does not rank first is not
// a confident identification.

#include "base/http.hpp"
#include "base/time.hpp"
#include "public-apis/lookup.hpp"
#include "public-apis/rate_limit.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::public_apis::crossref {

// The public REST API root; the configured endpoint replaces it.
inline constexpr std::string_view kCrossrefApiRoot = "https://api.crossref.org";
inline constexpr std::chrono::milliseconds kArticleSearchTimeout{30000};

struct CrossrefArticleMatch {
  std::string doi;                       // as the registry gives it; empty when it gave none
  std::string title;                     // the hit's first title, not normalised
  std::optional<std::string> container;  // its first container title
  std::optional<std::int32_t> year;      // first number of published.date-parts
  std::string content_blake3;            // 16 hex digits of the reply body's BLAKE3
  time::UtcTime as_of;
  friend bool operator==(const CrossrefArticleMatch&, const CrossrefArticleMatch&) = default;
};

// One client serves many searches, one at a time (make one per thread).
struct CrossrefArticleSearch {
  std::string base_url;  // no trailing "/"
  std::string user_agent;
  std::chrono::milliseconds timeout = kArticleSearchTimeout;
  std::size_t max_body_bytes = kMaxLookupReplyBytes;
  // Request spacing, keyed by the registry's public host whatever
  // base_url names; none: no spacing (tests).
  HostRateLimiter* limiter = &process_host_rate_limiter();
  const time::Clock* clock = &time::system_clock();
  http::Client client;
};

// `base_url` with every trailing "/" removed; the user agent names the
// placeholder contact and says what the request is for.
CrossrefArticleSearch new_crossref_article_search(std::string_view base_url = kCrossrefApiRoot);

// "{base}/works?query.bibliographic={title[ hint]}&rows=3", the query
// percent-encoded byte by byte (a blank is %20).
std::string article_search_url(std::string_view base_url, std::string_view title,
                               std::optional<std::string_view> hint);

// The registry's first hit when its title matches `title` (the hint only
// widens the query, never the comparison); none when it does not or there
// is no hit. Errors: "transport: ", "rate-limited (HTTP 429 Too Many
// Requests)", "status 500 Internal Server Error", "body: ", "json: ".
Lookup<CrossrefArticleMatch> search_crossref_articles(CrossrefArticleSearch& search, std::string_view title,
                                                      std::optional<std::string_view> hint = std::nullopt);

// Letters and digits lower-cased (full Unicode mapping); white space, "-"
// and "_" become word breaks; everything else is dropped; words joined by
// single blanks. "Self-Attention: A Review" -> "self attention a review",
// "O'Brien" -> "obrien".
std::string normalise_article_title(std::string_view title);

// Both normalised: no match when either is empty; a match when one is a
// run of whole words of the other; otherwise when the Jaccard similarity
// of their word sets is at least 0.85. A short title is never matched
// inside a longer word ("net" does not match "Internet Protocol").
bool article_titles_match(std::string_view query, std::string_view candidate);

}  // namespace tamrow::public_apis::crossref
