#pragma once
// Pinning an arXiv version on every entry that names an e-print without
// one: the highest version already in the local e-print cache, or else the
// latest version arXiv reports. Each pin is written with an audit event, so
// a citation keeps pointing at the text that was actually read.

#include "base/time.hpp"
#include "cite/audit/arxiv_atom.hpp"
#include "cite/audit/arxiv_version.hpp"
#include "cite/error.hpp"
#include "cite/library/cite_http.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::ingest {

using LineSink = std::function<void(std::string_view)>;

// The highest N among the sub-directories "v<N>" of `<cache>/<id>` (an
// old-style id forms two levels); none when there is none or the directory
// cannot be read. Links are not followed: a link named "v9" is no version.
std::optional<std::uint32_t> list_cached_eprint_versions(const std::filesystem::path& cache_dir,
                                                         std::string_view canonical_id);

struct ArxivProbeContext {
  audit::ArxivVersionContext request;  // the shared limiter and its clock
  time::Sleeper* sleeper = nullptr;    // the waits after a rate limit; none: really sleep
};

// arXiv's entry for the id (and version), retried while arXiv answers
// rate-limited and attempts remain; each retry is announced to `sink` as
// "metadata probe {label}: arXiv rate-limited, waiting {s}s and retrying
// ({n}/{attempts})". None when arXiv has no entry.
CiteResult<std::optional<audit::ArxivEntry>> probe_arxiv_metadata_with_retry(
    CiteHttpClient& api, std::string_view id, std::optional<std::uint32_t> version, std::uint32_t attempts,
    const LineSink& sink, const ArxivProbeContext& ctx = {});

struct ArxivVersionResolveReport {
  std::vector<std::string> unresolved;  // "{key}: {arxiv_id}"
  std::vector<std::string> failed;      // "{key}: {error}"
  std::uint64_t candidates = 0;
  std::uint64_t from_cache = 0;
  std::uint64_t from_arxiv = 0;
  bool stopped_at_limit = false;
};

struct ArxivResolveContext {
  ArxivProbeContext probe;
  const time::Clock* clock = &time::system_clock();  // `updated_at` and the audit event
};

// Entries in key order; cache hits cost no probe and do not count against
// `probe_limit`. Reaching the limit stops the pass (the report says so).
// A failed probe is a `failed` line; listing, loading or writing an entry
// ends the pass with its error, earlier pins staying written.
CiteResult<ArxivVersionResolveReport> resolve_arxiv_versions(std::optional<std::size_t> probe_limit,
                                                             const std::filesystem::path& library,
                                                             CiteHttpClient& api,
                                                             const std::filesystem::path& cache_dir,
                                                             const LineSink& progress, std::uint32_t retries,
                                                             const ArxivResolveContext& ctx = {});

}  // namespace tamrow::cite::ingest
