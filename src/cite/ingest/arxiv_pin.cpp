/*
 * Gives a version to library entries that have an arXiv identifier but no version.
 * resolve_arxiv_versions walks the entries, asks the local cache first and arXiv only when the
 * cache has no answer, and passes the result to pin, which writes the entry back. Each entry is
 * written before the next is loaded, so a pass that ends early keeps its work and a later one
 * skips the entries already pinned.
 */
#include "cite/ingest/arxiv_pin.hpp"

#include "base/text.hpp"
#include "cite/audit/arxiv_ident.hpp"
#include "cite/library/entry_store.hpp"
#include "public-apis/eprint/fetcher.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace tamrow::cite::ingest {

namespace fsys = std::filesystem;

namespace {

// "v" then an unsigned 32-bit decimal with an optional "+".
std::optional<std::uint32_t> version_dir_number(std::string_view name) {
  // The whole rest of the name must be the number: "v12" gives 12, while "v", "v2.tmp" and the too
  // large "v4294967296" give none. The "+" is removed by hand because from_chars does not accept
  // one.
  if (!name.starts_with('v')) return std::nullopt;
  name.remove_prefix(1);
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

// One clock reading serves both `updated_at` and the event, so the two times agree. The stored
// identifier is replaced by its canonical form, and the change is recorded as, say,
// "arxiv_version:none->v3:cache"; the "none" holds because the caller skips entries that already
// have a version.
CiteStatus pin(const fsys::path& library, Entry entry, const std::string& canonical, std::uint32_t version,
               std::string_view source, const time::Clock& clock) {
  const UtcTime now = clock.now();
  entry.metadata.arxiv_id = canonical;
  entry.metadata.arxiv_version = version;
  entry.updated_at = now;
  AuditEvent event;
  event.at = now;
  event.by = MetadataSource::arxiv;
  event.schema_version = entry.schema_version;
  event.fields_matched = {"arxiv_id"};
  event.fields_changed = {fmt::format("arxiv_version:none->v{}:{}", version, source)};
  entry.audits.push_back(std::move(event));
  return write_entry(library, entry);
}

}  // namespace

std::optional<std::uint32_t> list_cached_eprint_versions(const fsys::path& cache_dir, std::string_view canonical_id) {
  // Only an identifier that stays inside the cache names a directory there.
  if (!public_apis::eprint::is_safe_cache_id(canonical_id)) return std::nullopt;
  std::error_code ec;
  fsys::directory_iterator it(cache_dir / fsys::path(std::string(canonical_id)), ec);
  if (ec) return std::nullopt;
  // Compared as numbers over the whole directory, since the listing has no set order and as text
  // "v9" would sort after "v10".
  std::optional<std::uint32_t> best;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A failed status query skips this name only: the increment that follows sets `ec` afresh.
    const auto type = it->symlink_status(ec);
    if (ec || type.type() != fsys::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    // Versions start at 1; a "v0" directory is not one.
    if (auto n = version_dir_number(name); n && *n > 0 && (!best || *n > *best)) best = n;
  }
  return best;
}

CiteResult<std::optional<audit::ArxivEntry>> probe_arxiv_metadata_with_retry(
    CiteHttpClient& api, std::string_view id, std::optional<std::uint32_t> version, std::uint32_t attempts,
    const LineSink& sink, const ArxivProbeContext& ctx) {
  static time::RealSleeper real_sleeper;
  time::Sleeper& sleeper = ctx.sleeper != nullptr ? *ctx.sleeper : real_sleeper;
  const std::string label = version ? fmt::format("{}v{}", id, *version) : std::string(id);
  // Leaves only by return. `attempts` counts the first request too, so 3 allows three requests
  // with two waits between them, and 0 still makes one request.
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto got = audit::fetch_arxiv_atom_entry(api, id, version, ctx.request);
    if (got) return got;
    const auto* limited = got.error().as<cite_error::ArxivRateLimited>();
    if (limited == nullptr || attempt >= attempts) return got;
    if (sink)
      sink(fmt::format("metadata probe {}: arXiv rate-limited, waiting {}s and retrying ({}/{})", label,
                       limited->retry_after_seconds, attempt, attempts));
    // `limited` points into `got`, so it must be used before this round of the loop ends.
    sleeper.sleep_for(std::chrono::seconds(limited->retry_after_seconds));
  }
}

CiteResult<ArxivVersionResolveReport> resolve_arxiv_versions(std::optional<std::size_t> probe_limit,
                                                             const fsys::path& library, CiteHttpClient& api,
                                                             const fsys::path& cache_dir, const LineSink& progress,
                                                             std::uint32_t retries, const ArxivResolveContext& ctx) {
  ArxivVersionResolveReport report;
  auto keys = list_entry_keys(library);
  if (!keys) return tl::unexpected(std::move(keys.error()));
  std::size_t probes = 0;
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };

  for (const auto& key : *keys) {
    auto entry = load_entry(library, key);
    if (!entry) return tl::unexpected(std::move(entry.error()));
    const Metadata& m = entry->metadata;
    if (m.arxiv_version || !m.arxiv_id) continue;
    auto parsed = audit::parse_arxiv_id(*m.arxiv_id);
    if (!parsed) continue;
    // Counted once the identifier has parsed. In a returned report each candidate is then pinned,
    // failed or unresolved, except the one that met the probe limit.
    ++report.candidates;
    const std::string canonical = parsed->id;

    std::optional<std::uint32_t> version;
    std::string_view source;
    if (auto cached = list_cached_eprint_versions(cache_dir, canonical)) {
      version = cached;
      source = "cache";
    } else {
      // Checked before the probe, so a limit of 2 stops at the third entry missing from the cache,
      // and cached entries after it are not reached. The retries of one probe count as one.
      if (probe_limit && probes >= *probe_limit) {
        report.stopped_at_limit = true;
        return report;
      }
      ++probes;
      auto probed = probe_arxiv_metadata_with_retry(api, canonical, std::nullopt, retries, progress, ctx.probe);
      if (!probed) {
        report.failed.push_back(fmt::format("{}: {}", key, probed.error().message()));
        continue;
      }
      if (!*probed || !(*probed)->latest_version) {
        report.unresolved.push_back(fmt::format("{}: {}", key, *m.arxiv_id));
        continue;
      }
      version = (*probed)->latest_version;
      source = "arxiv";
    }
    // The entry is moved away here, so `m`, which refers into it, must not be read from this point
    // on.
    if (auto w = pin(library, std::move(*entry), canonical, *version, source, *ctx.clock); !w)
      return tl::unexpected(std::move(w.error()));
    ++(source == "cache" ? report.from_cache : report.from_arxiv);
    say(fmt::format("{}: pinned to v{} (from {})", key, *version, source));
  }
  return report;
}

}  // namespace tamrow::cite::ingest
