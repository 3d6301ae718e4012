#pragma once
// The e-print flow for one library entry that cites an arXiv work: decide
// which versions to fetch, make sure their source bundles are cached (with
// rate-limit retries), turn the newest usable bundle into the entry's PDF
// (built from LaTeX, or the PDF arXiv serves instead of source), and pin
// the entry's arxiv_version to that version, each step recorded as an
// audit event. The caller holds the library lock.

#include "base/time.hpp"
#include "cite/eprint/build.hpp"
#include "cite/audit/arxiv_atom.hpp"
#include "cite/error.hpp"
#include "cite/library/cite_http.hpp"
#include "public-apis/rate_limit.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::eprint {

using LineSink = std::function<void(std::string_view)>;

struct VersionSelection {
  enum class Kind { Latest, All, Exact };
  Kind kind = Kind::Latest;
  std::uint32_t exact = 0;
};

struct EprintOptions {
  LatexBuildOptions build;
  Path cache_dir;
  std::string base_url;  // the arXiv export service: API and e-print store
  std::optional<std::string> contact;
  VersionSelection versions;
  std::uint32_t max_attempts = 4;  // per probe and per fetch while rate-limited
  bool build_pdf = true;
  bool force = false;
};

// Where the flow's requests, waits and times go; the defaults are the real ones.
struct EprintSeams {
  public_apis::HostRateLimiter* limiter = &public_apis::process_host_rate_limiter();
  time::Sleeper* sleeper = nullptr;  // none: really sleep
  const time::Clock* clock = &time::system_clock();
};

struct PdfOutcome {
  PdfBuildOutcome kind = PdfBuildOutcome::NotAttempted;
  std::string engine;   // Built
  std::uint32_t version = 0;  // Built, Attached
  std::string reason;   // Skipped, Failed
};

struct EprintFetchSummary {
  std::string arxiv_id;  // canonical, no version
  std::string key;
  std::vector<std::uint32_t> versions;
  PdfOutcome pdf;
  std::optional<std::uint32_t> pinned;
  std::uint64_t tex_versions = 0;
  std::uint64_t no_source = 0;
  std::uint64_t failed = 0;

  EprintFetchReport report() const;
};

// One version: its metadata (reusing `latest` when that is the version),
// the withdrawn check, the bundle fetch with rate-limit retries, and the
// licence stored in the manifest; progress and warnings go to `sink`.
struct VersionFetch {
  enum class Kind { Fetched, NoSource, Failed } kind = Kind::Failed;
  std::optional<FetchedBundle> bundle;  // Fetched (PDF-only bundles included)
  std::string message;                  // Failed
};
VersionFetch fetch_eprint_version(std::string_view canonical_id, std::uint32_t version,
                                  const std::optional<audit::ArxivEntry>& latest, CiteHttpClient& api,
                                  public_apis::eprint::EprintFetcher& fetcher, const EprintOptions& options,
                                  const LineSink& sink, const EprintSeams& seams = {});

// The metadata client and the bundle fetcher of `options`, wired to `seams`.
CiteHttpClient eprint_api_client(const EprintOptions& options);
public_apis::eprint::EprintFetcher eprint_fetcher(const EprintOptions& options, const EprintSeams& seams,
                                                  const LineSink& warn);

CiteResult<EprintFetchSummary> fetch_and_build_eprint(const Path& library, std::string_view key,
                                                      std::string_view arxiv_identifier, const EprintOptions& options,
                                                      const LineSink& sink, const EprintSeams& seams = {});

}  // namespace tamrow::cite::eprint
