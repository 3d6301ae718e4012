/*
 * Looks up a cited work by title through one HTTP request and keeps the first returned item only
 * if its title agrees with the one asked for. The search object carries the base URL, client,
 * limiter and clock, while the title and hint arrive with each call. The reply body is parsed into
 * small private structs, whose strings are then moved into the match. Failures to get or parse a
 * reply are errors, whereas a reply without a convincing title is a success that holds nothing.
 */
#include "public-apis/crossref/article_search.hpp"

#include "base/json_read.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace tamrow::public_apis::crossref {

namespace {

// The reply's shape: only the members read here; others are skipped.
struct CrDateParts {
  // A list of lists, as in [[2016, 6]]: the year comes first, and the later numbers may be
  // missing.
  std::vector<std::vector<std::int32_t>> date_parts;
};
struct CrItem {
  std::string doi;
  std::vector<std::string> title;
  std::vector<std::string> container_title;
  std::optional<CrDateParts> published;
};
struct CrMessage {
  std::vector<CrItem> items;
};
struct CrResponse {
  CrMessage message;
};

// The record is built on the first call and then shared by reference. Member names are given as
// strings because "date-parts" could not be a C++ identifier.
const json::Record<CrDateParts>& json_record(json::Tag<CrDateParts>) {
  static const auto r = json::Record<CrDateParts>("CrDateParts").field("date-parts", &CrDateParts::date_parts, json::MayBeAbsent);
  return r;
}
const json::Record<CrItem>& json_record(json::Tag<CrItem>) {
  static const auto r = json::Record<CrItem>("CrItem")
                            .field("DOI", &CrItem::doi, json::MayBeAbsent)
                            .field("title", &CrItem::title, json::MayBeAbsent)
                            .field("container-title", &CrItem::container_title, json::MayBeAbsent)
                            .field("published", &CrItem::published);
  return r;
}
const json::Record<CrMessage>& json_record(json::Tag<CrMessage>) {
  static const auto r = json::Record<CrMessage>("CrMessage").field("items", &CrMessage::items, json::MayBeAbsent);
  return r;
}
const json::Record<CrResponse>& json_record(json::Tag<CrResponse>) {
  static const auto r = json::Record<CrResponse>("CrResponse").field("message", &CrResponse::message);
  return r;
}

// `inner` occurs in `outer` as a run of whole words (both normalised).
bool contains_words(std::string_view outer, std::string_view inner) {
  // The added blanks turn a substring search into a whole-word one, even at either end: " deep
  // residual learning " contains " residual learning ", but not " learn ".
  const std::string padded_outer = fmt::format(" {} ", outer);
  const std::string padded_inner = fmt::format(" {} ", inner);
  return padded_outer.find(padded_inner) != std::string::npos;
}

}  // namespace

CrossrefArticleSearch new_crossref_article_search(std::string_view base_url) {
  CrossrefArticleSearch s;
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // The view is copied, so the search does not depend on the caller's string. The slashes go first
  // because article_search_url adds its own "/" before "works".
  s.base_url = std::string(base_url);
  s.user_agent = cite_agent() + "; Crossref article lookup";
  return s;
}

std::string article_search_url(std::string_view base_url, std::string_view title,
                               std::optional<std::string_view> hint) {
  const std::string query = hint ? fmt::format("{} {}", title, *hint) : std::string(title);
  return fmt::format("{}/works?query.bibliographic={}&rows=3", base_url, http::percent_encode(query));
}

std::string normalise_article_title(std::string_view title) { return normalise_words(title); }

bool article_titles_match(std::string_view query, std::string_view candidate) {
  const std::string q = normalise_article_title(query);
  const std::string c = normalise_article_title(candidate);
  // An empty title shares no words with anything and would say nothing about identity, so it is
  // turned away before the containment test.
  if (q.empty() || c.empty()) return false;
  if (contains_words(q, c) || contains_words(c, q)) return true;
  const auto qw = split_words(q);
  const auto cw = split_words(c);
  // Sets make a repeated word count once and ignore word order.
  const std::set<std::string_view> qs(qw.begin(), qw.end());
  const std::set<std::string_view> cs(cw.begin(), cw.end());
  std::size_t common = 0;
  for (std::string_view w : qs) common += cs.count(w);
  // Size of the union: shared words are in both sets, so they are subtracted once. Neither title
  // is empty here, so the division below is not by zero.
  const std::size_t all = qs.size() + cs.size() - common;
  // One extra word in the middle of a six-word title gives 6/7, about 0.857, and matches; with a
  // five-word title it gives 5/6, about 0.833, and does not.
  return static_cast<double>(common) / static_cast<double>(all) >= 0.85;
}

Lookup<CrossrefArticleMatch> search_crossref_articles(CrossrefArticleSearch& search, std::string_view title,
                                                      std::optional<std::string_view> hint) {
  if (search.limiter != nullptr) search.limiter->wait(kCrossrefApiHost);
  http::Request req;
  req.url = article_search_url(search.base_url, title, hint);
  req.user_agent = search.user_agent;
  req.timeout = search.timeout;
  req.max_body_bytes = search.max_body_bytes;
  auto reply = search.client.send(req);
  if (!reply) return tl::unexpected(exchange_error(reply.error()));
  if (reply->status < 200 || reply->status > 299) return tl::unexpected(status_error(reply->status));
  const std::string& body = reply->body;
  // Taken over the raw body, so it identifies the exact reply and not just the fields parsed from
  // it.
  const std::string digest = blake3_hex16(body);
  auto parsed = json::from_text<CrResponse>(body);
  if (!parsed) return tl::unexpected(json_error(parsed.error().message()));
  if (parsed->message.items.empty()) return std::optional<CrossrefArticleMatch>{};
  // Not const, because its strings are moved out below. The title must be compared before that
  // happens.
  CrItem& item = parsed->message.items.front();
  if (item.title.empty() || item.title.front().empty()) return std::optional<CrossrefArticleMatch>{};
  if (!article_titles_match(title, item.title.front())) return std::optional<CrossrefArticleMatch>{};
  CrossrefArticleMatch m;
  m.doi = std::move(item.doi);
  m.title = std::move(item.title.front());
  if (!item.container_title.empty()) m.container = std::move(item.container_title.front());
  // Each level can be missing, so all three are tested before the first number is read; otherwise
  // the year stays unset.
  if (item.published && !item.published->date_parts.empty() && !item.published->date_parts.front().empty())
    m.year = item.published->date_parts.front().front();
  m.content_blake3 = digest;
  m.as_of = search.clock->now();
  return std::optional<CrossrefArticleMatch>{std::move(m)};
}

}  // namespace tamrow::public_apis::crossref
