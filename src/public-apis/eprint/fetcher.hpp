#pragma once
// The arXiv e-print store: one version's source bundle downloaded into its
// own directory of an on-disk cache, unpacked, and described by
// `manifest.json`. A version whose manifest is in the cache is served from
// there without touching the network.
//
//   <cache root>/<id>/v<N>/unpacked/       the sources
//   <cache root>/<id>/v<N>/body.bin        the raw body, byte for byte
//   <cache root>/<id>/v<N>/manifest.json   written last: its presence marks
//                                          a complete bundle
//
// One fetch sends at most one request and never retries; a rate-limited
// answer is reported with a suggested wait of 3 seconds and the callers
// retry. Identifiers are checked before they become paths, downloads have a
// time limit and a size cap, and a body that arrives cut short is never
// cached.

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "public-apis/eprint/unpack.hpp"
#include "public-apis/rate_limit.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tamrow::public_apis::eprint {

// ---- the manifest ----------------------------------------------------------

struct LatexSource {
  std::optional<std::string> main_tex;  // full path when fetched, or none
  friend bool operator==(const LatexSource&, const LatexSource&) = default;
};
struct PdfOnlySource {
  friend bool operator==(const PdfOnlySource&, const PdfOnlySource&) = default;
};
struct UnknownSource {
  std::string peek_first_bytes_hex;
  friend bool operator==(const UnknownSource&, const UnknownSource&) = default;
};
using SourceKind = std::variant<LatexSource, PdfOnlySource, UnknownSource>;

// `Latex { main_tex: Some("…") }`, `Latex { main_tex: None }`, `PdfOnly`,
// `Unknown { peek_first_bytes_hex: "…" }` (quotes and backslashes escaped).
std::string describe_source_kind(const SourceKind& kind);

struct BundleManifest {
  std::string id;
  std::uint32_t version = 0;
  std::string tarball_hash;  // BLAKE3 of body.bin, lower-case hex
  SourceKind kind;
  std::optional<std::string> license;
  time::UtcTime fetched_at;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint32_t> latest_version_snapshot;
  std::optional<time::UtcTime> snapshot_taken_at;
  friend bool operator==(const BundleManifest&, const BundleManifest&) = default;
};

// Pretty JSON, members in the order above, `kind` nested with its tag
// first; no line feed after the final "}".
std::string serialize_bundle_manifest(const BundleManifest& m);
// Unknown members are skipped; duplicates, missing required members, bad
// types and unparseable times are errors.
json::JResult<BundleManifest> deserialize_bundle_manifest(std::string_view text);

// ---- errors and outcomes ---------------------------------------------------

struct FetchError {
  enum class Kind { Io, Unpack, Json, Http, BadId };
  Kind kind = Kind::Io;
  std::string detail;  // Io, Http: the cause; BadId: the identifier
  UnpackError unpack;
  json::JsonError json;

  // "io: {}", "unpack: {}", "json: {}", "http transport: {}",
  // "identifier `{}` cannot name a cache directory".
  std::string message() const;
};

// What a fetch hands back; `root` is always the bundle's unpacked/ under
// the current cache root.
struct FetchedBundle {
  std::string id;
  std::uint32_t version = 0;
  std::filesystem::path root;
  SourceKind kind;
  std::string tarball_hash;
  std::optional<std::string> license;
  std::uint64_t size_bytes = 0;
  time::UtcTime fetched_at;
};

struct FetchOutcome {
  enum class Kind { Fetched, Cached, NotFound, PdfOnly, Withdrawn, Empty, Unknown, RateLimited };
  Kind kind = Kind::Unknown;
  std::optional<FetchedBundle> bundle;  // Fetched, Cached, PdfOnly, Empty
  std::string unknown;                  // Unknown: "transport: {}", "status {}", "body: {}"
  std::uint64_t retry_after_secs = 0;   // RateLimited: always 3
};

// ---- the fetcher -----------------------------------------------------------

inline constexpr std::chrono::milliseconds kEprintRequestTimeout{60000};
inline constexpr std::uint64_t kRateLimitedWaitSecs = 3;

struct EprintFetcher {
  std::string base_url;  // no trailing "/"
  std::filesystem::path cache_root;
  std::string user_agent;
  http::Client client;
  UnpackCaps caps;  // fixed by the constructor
  std::chrono::milliseconds timeout = kEprintRequestTimeout;
  // A larger download is refused: the body is held in memory whole.
  std::uint64_t max_body_bytes = 268435456;
  // Request spacing; none: no spacing (tests).
  HostRateLimiter* limiter = &process_host_rate_limiter();
  const time::Clock* clock = &time::system_clock();
  // Receives the corrupt-manifest line; none: standard error.
  std::function<void(std::string_view)> warn;
};

// "tamrow-cite/0.1 (mailto:{})" with the contact, or a placeholder address.
EprintFetcher build_eprint_http_client(std::string_view base_url, std::filesystem::path cache_root,
                                       std::optional<std::string_view> contact);

// True for an identifier that is safe as a relative cache path: non-empty,
// not absolute, no empty, "." or ".." component, no NUL or backslash.
bool is_safe_cache_id(std::string_view id);

// `<cache root>/<id>/v<version>`; BadId for an unsafe identifier.
Result<std::filesystem::path, FetchError> eprint_bundle_dir(const std::filesystem::path& cache_root,
                                                            std::string_view id, std::uint32_t version);

// The version's manifest, or none (missing, unreadable, or corrupt: then one
// line "tamrow-public-apis::eprint: corrupt manifest at {} ({}); re-fetching"
// goes to `warn`, or standard error when none is given).
std::optional<BundleManifest> load_cached_bundle_manifest(
    const std::filesystem::path& cache_root, std::string_view id, std::uint32_t version,
    const std::function<void(std::string_view)>& warn = {});

// The bundle a manifest describes, its main .tex re-based onto the current
// `unpacked/` (or detected afresh) when the cache has moved.
FetchedBundle bundle_from_manifest(const std::filesystem::path& bundle_dir, const BundleManifest& m);

Result<FetchOutcome, FetchError> fetch_eprint_bundle(EprintFetcher& fetcher, std::string_view id,
                                                     std::uint32_t version);

// Rewrite one member group of an existing manifest; a missing manifest is Io.
Result<void, FetchError> set_bundle_manifest_license(const std::filesystem::path& cache_root, std::string_view id,
                                                     std::uint32_t version, std::optional<std::string> license);
Result<void, FetchError> record_latest_version_snapshot(const std::filesystem::path& cache_root, std::string_view id,
                                                        std::uint32_t version, std::uint32_t latest,
                                                        std::optional<time::UtcTime> at);

}  // namespace tamrow::public_apis::eprint
