#pragma once
// arXiv version drift: is the version an entry pins still arXiv's newest,
// has it been superseded, or has the work been withdrawn? Each check sends
// one request through the shared per-host rate limiter and keeps evidence
// (the exact address, a BLAKE3 digest of the reply, the time of the check).

#include "base/time.hpp"
#include "cite/audit/arxiv_atom.hpp"
#include "cite/error.hpp"
#include "cite/library/cite_http.hpp"
#include "cite/library/entry.hpp"
#include "public-apis/rate_limit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite::audit {

// The seams of the two operations; the defaults are the real ones.
struct ArxivVersionContext {
  public_apis::HostRateLimiter* limiter = &public_apis::process_host_rate_limiter();
  const time::Clock* clock = &time::system_clock();
};

struct ArxivVersionEvidence {
  std::string request_url;
  std::string response_digest;  // BLAKE3 of the reply body, lower-case hex
  time::UtcTime checked_at;
  friend bool operator==(const ArxivVersionEvidence&, const ArxivVersionEvidence&) = default;
};

struct ArxivVersionFinding {
  enum class Kind { Latest, Superseded, Withdrawn, AmbiguousResolved, Unknown };
  Kind kind = Kind::Unknown;
  std::uint32_t version = 0;      // Latest
  std::uint32_t cited = 0;        // Superseded
  std::uint32_t latest = 0;       // Superseded
  std::uint32_t resolved_to = 0;  // AmbiguousResolved
  std::string reason;             // Unknown
  std::optional<ArxivVersionEvidence> evidence;  // every kind but Unknown
};

// arXiv's record of `identifier` ("{id}v{version}" when a version is given).
// Errors: UpstreamUnavailable (no reply, refusing status), ArxivRateLimited
// (429 or 503, wait 3 s), Http (unreadable body).
CiteResult<std::optional<ArxivEntry>> fetch_arxiv_atom_entry(CiteHttpClient& api, std::string_view identifier,
                                                             std::optional<std::uint32_t> version,
                                                             const ArxivVersionContext& ctx = {});

// Compares the entry's `arxiv_version` with arXiv's newest version. Only a
// rate limit is an error; every other problem is a finding Unknown.
CiteResult<ArxivVersionFinding> check_arxiv_version_drift(CiteHttpClient& api, const Entry& entry,
                                                          const ArxivVersionContext& ctx = {});

}  // namespace tamrow::cite::audit
