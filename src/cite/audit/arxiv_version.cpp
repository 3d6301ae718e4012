/*
 * Asks the arXiv API about one paper and turns the reply into either its feed entry or a verdict
 * on the cited version. Both operations send through the same helper, which waits on the rate
 * limiter first, and both accept only the entry whose id is the one asked for. They differ in how
 * they report trouble: the fetch returns typed errors, while the drift check folds everything
 * except a rate limit into an Unknown finding with a reason.
 */
#include "cite/audit/arxiv_version.hpp"

#include "base/hash.hpp"
#include "base/url.hpp"
#include "cite/audit/arxiv_ident.hpp"
#include "cite/audit/registry_http.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tamrow::cite::audit {

namespace {

// Keeps the address beside the response because the evidence of a drift check records exactly what
// was requested.
struct Reply {
  std::string url;
  http::HttpRes<http::Response> response;
};

// The wait must come before the send, or the request would escape the per-host limit. A null
// limiter, or an address without a readable host, skips the wait.
Reply send_query(CiteHttpClient& api, std::string_view query, const ArxivVersionContext& ctx) {
  std::string url = fmt::format("{}/api/query?id_list={}", api.base_url, http::percent_encode(query, "/"));
  if (const auto host = url::host(url); host && ctx.limiter != nullptr) ctx.limiter->wait(*host);
  auto response = api.send(api.request(http::Method::Get, url));
  return Reply{std::move(url), std::move(response)};
}

// The kind is already Unknown by default and the evidence stays empty; only the reason needs
// setting.
ArxivVersionFinding unknown(std::string reason) {
  ArxivVersionFinding f;
  f.reason = std::move(reason);
  return f;
}

}  // namespace

CiteResult<std::optional<ArxivEntry>> fetch_arxiv_atom_entry(CiteHttpClient& api, std::string_view identifier,
                                                             std::optional<std::uint32_t> version,
                                                             const ArxivVersionContext& ctx) {
  const std::string query = version ? fmt::format("{}v{}", identifier, *version) : std::string(identifier);
  Reply r = send_query(api, query, ctx);
  if (!r.response) {
    // A reply whose body could not be read is kept apart from no reply at all: the first becomes
    // an Http error, the second means arXiv was unavailable.
    if (is_body_failure(r.response.error()))
      return cite_fail(cite_error::Http{"arxiv-diff read body", r.response.error()});
    return cite_fail(cite_error::UpstreamUnavailable{
        "arxiv", query, 1, fmt::format("transport error: {}", r.response.error().message()), r.response.error(),
        std::nullopt});
  }
  const long status = r.response->status;
  // Must precede the general status test, which would report 429 and 503 as plain unavailability
  // and lose the wait hint.
  if (status == 429 || status == 503) return cite_fail(cite_error::ArxivRateLimited{3});
  if (status < 200 || status > 299)
    return cite_fail(
        cite_error::UpstreamUnavailable{"arxiv", query, 1, fmt::format("HTTP {}", http::status_text(status)),
                                        std::nullopt, status});
  // Only the entry of the asked work answers: a feed may hold others, or
  // arXiv's error entry for an id it does not know.
  auto entries = parse_arxiv_atom_feed(r.response->text());
  if (!entries) return cite_fail(malformed_arxiv_feed(query, entries.error()));
  // Feed ids carry no version or label, so the identifier is compared in parsed form:
  // "arXiv:2101.00001" finds the entry "2101.00001". Text that does not parse is compared as it
  // stands.
  const auto wanted = parse_arxiv_id(identifier);
  for (auto& entry : *entries) {
    if (wanted ? entry.arxiv_id == wanted->id : entry.arxiv_id == identifier)
      return std::optional<ArxivEntry>(std::move(entry));
  }
  // An empty optional means a well-formed feed without this paper, which callers must keep apart
  // from the errors above.
  return std::optional<ArxivEntry>{};
}

CiteResult<ArxivVersionFinding> check_arxiv_version_drift(CiteHttpClient& api, const Entry& entry,
                                                          const ArxivVersionContext& ctx) {
  const Metadata& e = entry.metadata;
  if (!e.arxiv_id) return unknown("entry has no arxiv_id");
  const auto parsed = parse_arxiv_id(*e.arxiv_id);
  if (!parsed) return unknown(fmt::format("unparseable arxiv_id: {}", parsed.error()));

  // Asked without a version, arXiv answers with its newest one.
  Reply r = send_query(api, parsed->id, ctx);
  if (!r.response) {
    if (is_body_failure(r.response.error()))
      return unknown(fmt::format("arXiv body read error: {}", r.response.error().message()));
    return unknown(fmt::format("arXiv transport error: {}", r.response.error().message()));
  }
  const long status = r.response->status;
  // The one failure passed on as an error, so that a caller can wait and retry instead of
  // recording a finding.
  if (status == 429 || status == 503) return cite_fail(cite_error::ArxivRateLimited{3});
  if (status < 200 || status > 299) return unknown(fmt::format("arXiv returned status {}", http::status_text(status)));
  // Held in one string so that the digest below covers the same text that was parsed.
  const std::string body = r.response->text();
  auto parsed_feed = parse_arxiv_atom_feed(body);
  if (!parsed_feed) return unknown(fmt::format("arXiv reply is not a well-formed feed: {}", parsed_feed.error().message()));
  auto& entries = *parsed_feed;
  // Only the asked paper's entry speaks to its versions.
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const ArxivEntry& a) { return a.arxiv_id == parsed->id; });
  if (it == entries.end()) return unknown("arXiv response had no <entry>");

  // Built before the verdict but attached only at the end, so the Unknown returns in between carry
  // no evidence. The clock must not be null here, unlike the limiter.
  ArxivVersionEvidence evidence{r.url, hash::blake3_hex(body), ctx.clock->now()};
  const ArxivEntry& latest = *it;
  ArxivVersionFinding f;
  using K = ArxivVersionFinding::Kind;
  // Withdrawal is tested first and so wins over any version comparison, even when the feed gave no
  // version. The branch after it guarantees that `latest_version` has a value in all the later
  // ones.
  if (latest.withdrawn) {
    f.kind = K::Withdrawn;
  } else if (!latest.latest_version) {
    return unknown("arXiv response did not report a version");
  } else if (!e.arxiv_version) {
    // The entry pins no version, so there is nothing to compare; the finding reports the version
    // arXiv resolved it to.
    f.kind = K::AmbiguousResolved;
    f.resolved_to = *latest.latest_version;
  } else if (*e.arxiv_version == *latest.latest_version) {
    f.kind = K::Latest;
    f.version = *e.arxiv_version;
  } else if (*e.arxiv_version < *latest.latest_version) {
    // A cited v1 with v3 as the newest gives cited 1 and latest 3.
    f.kind = K::Superseded;
    f.cited = *e.arxiv_version;
    f.latest = *latest.latest_version;
  } else {
    return unknown(fmt::format("cited version v{} is newer than upstream latest v{} \u2014 unexpected",
                               *e.arxiv_version, *latest.latest_version));
  }
  f.evidence = std::move(evidence);
  return f;
}

}  // namespace tamrow::cite::audit
