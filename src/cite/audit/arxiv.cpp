/*
 * Asks the arXiv query API about one identifier and turns the answer into either an audit of an
 * entry's fields or a metadata record. Both lookups normalise the identifier and go through
 * fetch_entry_for, which sends the request with get_arxiv_feed, parses the feed and picks the
 * entry whose id fits. An absent entry and a failed request are kept apart up to the two lookups,
 * which map them to their own outcomes. The client is passed as const and carries the address,
 * limiter and retry settings.
 */
#include "cite/audit/arxiv.hpp"

#include "base/text.hpp"
#include "base/url.hpp"
#include "cite/audit/arxiv_ident.hpp"
#include "cite/audit/matching.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tamrow::cite::audit {

namespace {

// The feed's entry for the queried work (none when the feed holds no entry
// with that identifier), or the failure of the request loop. The feed is
// not trusted to answer the question asked: arXiv answers an unknown id
// with an error entry, and a mirror or proxy may answer with another paper,
// so an entry counts only when its own id names the queried work.
CiteResult<std::optional<ArxivEntry>> fetch_entry_for(const ArxivClient& c, const std::string& query_id) {
  const std::string url = fmt::format("{}/api/query?id_list={}", c.base_url, http::percent_encode(query_id, "/"));
  auto res = get_arxiv_feed(c, url, query_id);
  if (!res) return tl::unexpected(std::move(res.error()));
  auto entries = parse_arxiv_atom_feed(res->text());
  if (!entries) return cite_fail(malformed_arxiv_feed(query_id, entries.error()));
  // An id that parse_arxiv_id accepts is compared exactly in its parsed form; one it rejects is
  // compared as plain text without regard to ASCII case.
  const auto wanted = parse_arxiv_id(query_id);
  for (auto& entry : *entries) {
    const bool same = wanted ? entry.arxiv_id == wanted->id : text::ascii_iequals(entry.arxiv_id, query_id);
    if (same) return std::optional<ArxivEntry>(std::move(entry));
  }
  return std::optional<ArxivEntry>{};
}

}  // namespace

ArxivClient new_arxiv_audit_client(std::optional<std::string_view> contact, std::string_view base_url) {
  return ArxivClient(trim_base_url(base_url), new_registry_http(contact, kArxivAuditTimeout));
}

// Returns without waiting when spacing is zero or negative, when there is no limiter, or when no
// host can be read from base_url.
void throttle_arxiv_request(const ArxivClient& c) {
  if (c.spacing <= std::chrono::nanoseconds::zero() || c.limiter == nullptr) return;
  if (const auto host = url::host(c.base_url)) c.limiter->wait(*host, c.spacing);
}

CiteResult<http::Response> get_arxiv_feed(const ArxivClient& c, const std::string& url, const std::string& subject) {
  using Reply = CiteResult<http::Response>;
  using Try = retry::Attempt<Reply>;
  auto upstream = [&](std::uint32_t attempts, std::string detail, std::optional<http::HttpError> transport = {},
                      std::optional<long> status = {}) -> Reply {
    return cite_fail(cite_error::UpstreamUnavailable{"arxiv", subject, attempts, std::move(detail),
                                                     std::move(transport), status});
  };
  const retry::Policy policy{.max_retries = c.max_retries, .backoff_base = c.backoff_base,
                             .cap = kMaxRetryWait, .sleeper = c.sleeper};
  return retry::with_retries(policy, [&](std::uint32_t attempt) -> Try {
    throttle_arxiv_request(c);
    auto res = c.client.get(url);
    if (!res) {
      // A body that failed midway ends the loop at once, unlike other transport errors, which are
      // tried again.
      if (is_body_failure(res.error())) return retry::done<Reply>(cite_fail(cite_error::Http{"arxiv read body", res.error()}));
      return retry::again(upstream(attempt, fmt::format("transport error: {}", res.error().message()), res.error()));
    }
    const long status = res->status;
    if (status >= 200 && status <= 299) return retry::done<Reply>(std::move(*res));
    // Tested before the general 5xx branch, because 503 would otherwise be retried without the
    // kArxivRateLimitWait fallback.
    if (status == 429 || status == 503) {
      return retry::again<Reply>(cite_fail(cite_error::ArxivRateLimited{3}),
                          retry_after_wait(res->headers).value_or(kArxivRateLimitWait));
    }
    if (status >= 500 && status <= 599) {
      return retry::again(upstream(attempt, fmt::format("HTTP {}", status), std::nullopt, status), retry_after_wait(res->headers));
    }
    // What is left, such as 404, is final: another attempt is not made.
    return retry::done(upstream(attempt, fmt::format("HTTP {}", status), std::nullopt, status));
  });
}

CiteResult<AuditOutcome> lookup_arxiv_entry(const ArxivClient& c, const Entry& entry) {
  const Metadata& e = entry.metadata;
  if (!e.arxiv_id) return AuditOutcome::missing_identifier();
  const std::string query_id = normalize_arxiv_id_text(*e.arxiv_id);
  if (query_id.empty()) return AuditOutcome::missing_identifier();
  auto fetched = fetch_entry_for(c, query_id);
  if (!fetched) return tl::unexpected(std::move(fetched.error()));
  if (!*fetched) return AuditOutcome::unreachable();
  const ArxivEntry& a = **fetched;

  std::vector<std::string> matched, changed;
  // A difference counts as changed only when arXiv's side holds a value; an empty title or author
  // list in the feed puts the field in neither list.
  if (titles_match(e.title, a.title))
    matched.push_back("title");
  else if (!a.title.empty())
    changed.push_back("title");
  if (authors_match(e.authors, a.authors))
    matched.push_back("authors");
  else if (!a.authors.empty())
    changed.push_back("authors");
  if (a.published_year) {
    // A year one off still matches: 2019 against 2020 gives 1, while 2018 against 2020 gives 2 and
    // counts as changed, as does an entry without a year. The widening to long long lets the
    // difference go negative before the absolute value is taken.
    const bool close = e.year && std::llabs(static_cast<long long>(*e.year) - *a.published_year) <= 1;
    (close ? matched : changed).push_back("year");
  }
  return AuditOutcome::from_fields(std::move(matched), std::move(changed));
}

LookupOutcome lookup_arxiv_metadata(const ArxivClient& c, IdentifierKind kind, std::string_view identifier) {
  if (kind != IdentifierKind::arxiv) return LookupOutcome::not_found();
  std::string query_id = normalize_arxiv_id_text(identifier);
  if (query_id.empty()) return LookupOutcome::not_found();
  auto fetched = fetch_entry_for(c, query_id);
  // The failure is folded into the outcome here, whereas lookup_arxiv_entry passes it on as an
  // error.
  if (!fetched) return LookupOutcome::unreachable(std::move(fetched.error()));
  if (!*fetched) return LookupOutcome::not_found();
  return metadata_from_arxiv_entry(std::move(**fetched), std::move(query_id));
}

LookupOutcome ArxivClient::lookup(IdentifierKind kind, std::string_view identifier) const {
  return lookup_arxiv_metadata(*this, kind, identifier);
}

}  // namespace tamrow::cite::audit
