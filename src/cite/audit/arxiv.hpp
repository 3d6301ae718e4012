#pragma once
// The arXiv query API, one identifier per request: the audit step of an
// entry with an arXiv id, and the arXiv metadata source. Every request,
// retries included, first passes the shared per-host rate limiter, whose
// bookings also span processes, so that two runs side by side keep to
// arXiv's polite rate together. Failed requests are retried twice.

#include "cite/audit/arxiv_atom.hpp"
#include "cite/audit/outcome.hpp"
#include "cite/audit/registry_http.hpp"
#include "cite/error.hpp"
#include "public-apis/rate_limit.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite::audit {

inline constexpr std::chrono::milliseconds kArxivAuditTimeout{20000};
inline constexpr std::chrono::nanoseconds kArxivSpacing = std::chrono::milliseconds(3100);
// The wait after a 429 or 503 without a usable Retry-After.
inline constexpr std::chrono::seconds kArxivRateLimitWait{3};

struct ArxivClient final : MetadataSource {
  std::string base_url;  // no trailing '/'
  std::chrono::nanoseconds backoff_base = std::chrono::milliseconds(200);
  // The least spacing between requests; the limiter's own interval for the
  // arXiv hosts applies when it is larger. Zero turns the limiter off.
  std::chrono::nanoseconds spacing = kArxivSpacing;
  RegistryHttp client;
  std::uint32_t max_retries = 2;
  time::Sleeper* sleeper = &real_sleeper();
  public_apis::HostRateLimiter* limiter = &public_apis::process_host_rate_limiter();

  ArxivClient(std::string base, RegistryHttp http) : base_url(std::move(base)), client(std::move(http)) {}

  SourceOfTruth source() const override { return SourceOfTruth::arxiv; }
  bool supports(IdentifierKind kind) const override { return kind == IdentifierKind::arxiv; }
  LookupOutcome lookup(IdentifierKind kind, std::string_view identifier) const override;
};

ArxivClient new_arxiv_audit_client(std::optional<std::string_view> contact,
                                   std::string_view base_url = kArxivApiRoot);

// Compares title, authors and year of the entry with arXiv's record of the
// same id; a feed without that id's entry is Unreachable.
CiteResult<AuditOutcome> lookup_arxiv_entry(const ArxivClient& client, const Entry& entry);

// Found with arXiv's record as a draft; NotFound for another kind, an empty
// identifier, or a feed without an entry for the queried work (entries for
// other ids are ignored); Unreachable after the retries.
LookupOutcome lookup_arxiv_metadata(const ArxivClient& client, IdentifierKind kind, std::string_view identifier);

void throttle_arxiv_request(const ArxivClient& client);
// A GET of an arXiv API `url` through arXiv's retry rules: transport
// failures and 5xx retried, 429/503 waiting for Retry-After or
// kArxivRateLimitWait; a 2xx reply is the answer. `subject` names what was
// asked for in the failure.
CiteResult<http::Response> get_arxiv_feed(const ArxivClient& client, const std::string& url,
                                          const std::string& subject);

}  // namespace tamrow::cite::audit
