/*
 * Carries one library entry from an arXiv identifier to cached sources, an attached PDF and a
 * pinned version. The identifier and the options settle a list of versions, each is fetched in
 * turn, and the newest usable bundle becomes the candidate for both the PDF step and the pin. A
 * version that fails is counted and reported without stopping the others, while failing to load or
 * write the entry ends the flow. Several steps rewrite the entry on disk, so it is loaded again
 * before it is changed here. The clock, limiter and sleeper come from the seams.
 */
#include "cite/eprint/flow.hpp"

#include "base/retry.hpp"
#include "cite/audit/arxiv_ident.hpp"
#include "cite/ingest/arxiv_pin.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/pdf/pdf.hpp"

#include <fmt/format.h>

namespace tamrow::cite::eprint {

namespace fsys = std::filesystem;
namespace pe = public_apis::eprint;

namespace {

using OK = pe::FetchOutcome::Kind;

time::Sleeper& sleeper_of(const EprintSeams& s) {
  static time::RealSleeper real;
  return s.sleeper != nullptr ? *s.sleeper : real;
}

}  // namespace

VersionFetch fetch_eprint_version(std::string_view id_view, std::uint32_t v, const std::optional<audit::ArxivEntry>& latest,
                                  CiteHttpClient& api, pe::EprintFetcher& fetcher, const EprintOptions& o,
                                  const LineSink& sink, const EprintSeams& seams) {
  using VK = VersionFetch::Kind;
  const std::string id(id_view);
  // Calling an empty std::function throws, so the wrapper makes a missing sink mean silence.
  const LineSink say = [&sink](std::string_view l) {
    if (sink) sink(l);
  };
  const ingest::ArxivProbeContext probe_ctx{{seams.limiter, seams.clock}, seams.sleeper};
  std::optional<audit::ArxivEntry> meta;
  // The probe for the newest version already described this one, which saves a request. When All
  // yields versions 1 to 3, only 1 and 2 are probed again.
  if (latest && latest->latest_version == v) {
    meta = latest;
  } else {
    auto probed = ingest::probe_arxiv_metadata_with_retry(api, id, v, o.max_attempts, say, probe_ctx);
    if (!probed) return {VK::Failed, std::nullopt, fmt::format("metadata probe: {}", probed.error().message())};
    meta = std::move(*probed);
  }
  // `meta` may be empty even after a probe that succeeded; the fetch then goes ahead and the
  // licence is reported as unknown.
  if (meta && meta->withdrawn) {
    say(fmt::format("{}v{}: withdrawn, refusing to fetch e-print", id, v));
    return {VK::NoSource, std::nullopt, {}};
  }

  // One shared retry loop: a rate-limited answer waits the store's 3 s.
  const std::uint32_t attempts = std::max<std::uint32_t>(o.max_attempts, 1);
  const retry::Policy policy{attempts - 1, std::chrono::seconds(pe::kRateLimitedWaitSecs), retry::kMaxWait,
                             &sleeper_of(seams)};
  auto fetched = retry::with_retries(policy, [&](std::uint32_t n) {
    auto r = pe::fetch_eprint_bundle(fetcher, id, v);
    // `n` counts from 1, as the message shows: after the first of 4 attempts it says "(2/4)". On
    // the last attempt the rate-limited answer is passed on as the result, and the switch below
    // turns it into Failed.
    if (r && r->kind == OK::RateLimited && n < attempts) {
      say(fmt::format("{}v{}: arXiv rate-limited, waiting {}s and retrying ({}/{})", id, v, r->retry_after_secs, n + 1,
                      attempts));
      const auto wait = std::chrono::seconds(r->retry_after_secs);
      return retry::again(std::move(r), std::chrono::nanoseconds(wait));
    }
    return retry::done(std::move(r));
  });
  if (!fetched) return {VK::Failed, std::nullopt, fmt::format("fetch: {}", fetched.error().message())};

  const std::optional<std::string> licence = meta ? meta->license : std::nullopt;
  switch (fetched->kind) {
    case OK::Fetched:
    case OK::Cached: {
      const pe::FetchedBundle& b = *fetched->bundle;
      say(fmt::format("{}v{}: source {} bytes, kind={}, licence={}", id, v, b.size_bytes, pe::describe_source_kind(b.kind),
                      licence.value_or("unknown")));
      if (const auto* l = std::get_if<pe::LatexSource>(&b.kind); l && l->main_tex)
        say(fmt::format("  main.tex: {}", *l->main_tex));
      say(fmt::format("  root: {}", b.root.string()));
      // The bundle is already cached and usable, so a licence that cannot be stored is only a
      // warning.
      if (auto w = pe::set_bundle_manifest_license(o.cache_dir, id, v, licence); !w)
        say(fmt::format("warning: failed to persist licence for {}v{}: {}", id, v, w.error().message()));
      return {VK::Fetched, b, {}};
    }
    // Counts as Fetched although there is no TeX, because the bundle can still supply the entry's
    // PDF; the caller tells the two apart by the source kind.
    case OK::PdfOnly: say(fmt::format("{}v{}: PDF-only source", id, v)); return {VK::Fetched, fetched->bundle, {}};
    case OK::NotFound: say(fmt::format("{}v{}: not found", id, v)); return {VK::NoSource, std::nullopt, {}};
    case OK::Withdrawn: say(fmt::format("{}v{}: withdrawn", id, v)); return {VK::NoSource, std::nullopt, {}};
    case OK::Empty: say(fmt::format("{}v{}: empty source", id, v)); return {VK::NoSource, std::nullopt, {}};
    case OK::RateLimited:
      return {VK::Failed, std::nullopt,
              fmt::format("arXiv rate-limited after {} attempts; wait {}s and retry", attempts, fetched->retry_after_secs)};
    case OK::Unknown: return {VK::Failed, std::nullopt, fmt::format("unknown verdict: {}", fetched->unknown)};
  }
  // Reached only if `kind` holds a value outside the enumerators above.
  return {VK::Failed, std::nullopt, "unknown verdict"};
}

CiteHttpClient eprint_api_client(const EprintOptions& o) { return build_cite_http_client(o.base_url, o.contact); }

pe::EprintFetcher eprint_fetcher(const EprintOptions& o, const EprintSeams& seams, const LineSink& warn) {
  pe::EprintFetcher f = pe::build_eprint_http_client(
      o.base_url, o.cache_dir, o.contact ? std::optional<std::string_view>(*o.contact) : std::nullopt);
  // The metadata probes use the same limiter and clock, so both kinds of request draw on one
  // limiter.
  f.limiter = seams.limiter;
  f.clock = seams.clock;
  f.warn = warn;
  return f;
}

namespace {

// Returns an error only when the entry cannot be loaded. Everything else that goes wrong becomes a
// Skipped or Failed outcome with a reason, so the flow can still go on to the pin.
CiteResult<PdfOutcome> pdf_step(const Path& library, std::string_view key, const std::optional<pe::FetchedBundle>& cand,
                                const EprintOptions& o, const LineSink& say, const EprintSeams& seams) {
  using P = PdfBuildOutcome;
  auto entry = load_entry(library, key);
  if (!entry) return tl::unexpected(std::move(entry.error()));
  // Checked before the candidate, so an entry that has its PDF reports AlreadyPresent even if no
  // version could be fetched.
  if (entry->pdf.present && !o.force) return PdfOutcome{P::AlreadyPresent};
  if (!cand) return PdfOutcome{P::Skipped, {}, 0, "no source bundle to build from"};
  const time::Clock& clock = *seams.clock;
  if (std::holds_alternative<pe::PdfOnlySource>(cand->kind)) {
    // `root` may be the bundle directory or the unpacked one inside it; the lookup copes with
    // either.
    auto payload = resolve_bundle_body_path(cand->root);
    if (!payload) return PdfOutcome{P::Skipped, {}, 0, "PDF-only source with no PDF payload on disk"};
    if (auto a = attach_pdf_to_entry(library, key, *payload, o.force); !a)
      return PdfOutcome{P::Failed, {}, 0, fmt::format("link: {}", a.error().message())};
    (void)record_arxiv_pin_audit_event(library, key, *cand, clock);  // the attach itself is recorded
    return PdfOutcome{P::Attached, {}, cand->version, {}};
  }
  if (std::holds_alternative<pe::UnknownSource>(cand->kind)) return PdfOutcome{P::Skipped, {}, 0, "unrecognised source kind"};
  // std::get throws if the variant holds another kind, so the PDF-only and unknown cases must have
  // returned before this.
  const auto& latex = std::get<pe::LatexSource>(cand->kind);
  if (!latex.main_tex) return PdfOutcome{P::Skipped, {}, 0, "no unambiguous main .tex in source"};

  const Path stored(*latex.main_tex);
  // The build accepts only a path relative to the root. With root "/c/v2", "/c/v2/a/main.tex"
  // becomes "a/main.tex". A plain "main.tex" cannot be related to an absolute root, gives an empty
  // result and is used as it stands. An absolute path outside the root also stays unchanged, and
  // the build refuses it as NoMainTex.
  const Path rel = stored.lexically_relative(cand->root);
  const Path build_path = !rel.empty() && *rel.begin() != ".." ? rel : stored;
  say(fmt::format("{}v{}: compiling {}", cand->id, cand->version, build_path.string()));
  auto built = build_eprint_pdf_with_latexmk(cand->root, build_path, o.build);
  if (!built) {
    // Every kind returns, which is what allows `built` to be dereferenced below; a new kind
    // without a case here would break that.
    switch (built.error().kind) {
      case LatexBuildError::Kind::NoMainTex: return PdfOutcome{P::Skipped, {}, 0, "no main .tex"};
      case LatexBuildError::Kind::AllEnginesFailed:
      case LatexBuildError::Kind::Io: return PdfOutcome{P::Failed, {}, 0, built.error().message()};
    }
  }
  // Unless the build is kept, the PDF sits in a temporary directory owned by `built`, so it has to
  // be attached before this function returns.
  if (auto a = attach_pdf_to_entry(library, key, built->pdf, o.force); !a)
    return PdfOutcome{P::Failed, {}, 0, fmt::format("link: {}", a.error().message())};
  const std::string engine(engine_name(built->engine));
  (void)record_arxiv_build_audit_event(library, key, *cand, engine, clock);  // the PDF is attached either way
  return PdfOutcome{P::Built, engine, cand->version, {}};
}

}  // namespace

EprintFetchReport EprintFetchSummary::report() const {
  EprintFetchReport r;
  r.identifier = arxiv_id;
  // Only the kind of the PDF outcome is carried over; its engine and reason stay in the summary.
  r.pdf = pdf.kind;
  r.pinned_version = pinned;
  r.tex_fetched = tex_versions;
  r.tex_no_source = no_source;
  r.tex_failed = failed;
  return r;
}

CiteResult<EprintFetchSummary> fetch_and_build_eprint(const Path& library, std::string_view key,
                                                      std::string_view arxiv_identifier, const EprintOptions& o,
                                                      const LineSink& sink, const EprintSeams& seams) {
  const LineSink say = [&sink](std::string_view l) {
    if (sink) sink(l);
  };
  auto parsed = audit::parse_arxiv_id(arxiv_identifier);
  if (!parsed) return cite_fail(cite_error::InvalidArxivId{std::string(arxiv_identifier), parsed.error()});
  const std::string id = parsed->id;

  CiteHttpClient api = eprint_api_client(o);
  pe::EprintFetcher fetcher = eprint_fetcher(o, seams, say);

  VersionSelection sel = o.versions;
  // A version in the identifier narrows only the Latest default: an identifier ending in "v2" then
  // fetches exactly version 2. An explicit All or Exact takes precedence over it.
  if (sel.kind == VersionSelection::Kind::Latest && parsed->version)
    sel = VersionSelection{VersionSelection::Kind::Exact, *parsed->version};

  std::optional<audit::ArxivEntry> latest;
  bool probed = false;
  // An exact version needs no search for the newest one; fetch_eprint_version probes that version
  // itself because `latest` stays empty.
  if (sel.kind != VersionSelection::Kind::Exact) {
    const ingest::ArxivProbeContext probe_ctx{{seams.limiter, seams.clock}, seams.sleeper};
    auto p = ingest::probe_arxiv_metadata_with_retry(api, id, std::nullopt, o.max_attempts, say, probe_ctx);
    if (!p) return tl::unexpected(std::move(p.error()));
    latest = std::move(*p);
    probed = true;
  }
  // Loaded before the first download, so an entry that cannot be read fails early.
  auto entry = load_entry(library, key);
  if (!entry) return tl::unexpected(std::move(entry.error()));

  std::optional<std::uint32_t> n;
  // The newest version comes from arXiv if known, then from the entry's pin, then from the cache.
  // Exact ignores the result.
  if (probed && latest && latest->latest_version) n = latest->latest_version;
  else if (entry->metadata.arxiv_version) n = entry->metadata.arxiv_version;
  else n = ingest::list_cached_eprint_versions(o.cache_dir, id);

  EprintFetchSummary s;
  s.arxiv_id = id;
  s.key = std::string(key);
  switch (sel.kind) {
    case VersionSelection::Kind::Latest:
      if (n) s.versions = {*n};
      break;
    case VersionSelection::Kind::All:
      if (n)
        for (std::uint32_t v = 1; v <= *n; ++v) s.versions.push_back(v);
      break;
    // Not compared with the newest known version; one that does not exist shows up as a failed or
    // sourceless fetch.
    case VersionSelection::Kind::Exact: s.versions = {sel.exact}; break;
  }
  if (s.versions.empty()) {
    say(fmt::format("{}: no version to fetch", id));
    s.pdf = PdfOutcome{PdfBuildOutcome::Skipped, {}, 0, "could not resolve a version to fetch"};
    return s;
  }

  std::optional<pe::FetchedBundle> candidate;
  for (std::uint32_t v : s.versions) {
    VersionFetch r = fetch_eprint_version(id, v, latest, api, fetcher, o, say, seams);
    if (r.kind == VersionFetch::Kind::NoSource) {
      ++s.no_source;
      continue;
    }
    if (r.kind == VersionFetch::Kind::Failed) {
      ++s.failed;
      say(fmt::format("{}v{}: {}", id, v, r.message));
      continue;
    }
    const pe::FetchedBundle& b = *r.bundle;
    // Counted as having no source but still eligible as candidate, since its payload can be
    // attached as the PDF. Its audit event is left to pdf_step, which records it after attaching.
    if (std::holds_alternative<pe::PdfOnlySource>(b.kind)) {
      ++s.no_source;
    } else if (const auto* l = std::get_if<pe::LatexSource>(&b.kind); l && !l->main_tex) {
      ++s.no_source;
      // Without a main file there is nothing to build, so this version must not displace an older
      // one that can be compiled.
      continue;
    } else {
      ++s.tex_versions;
      if (auto w = record_arxiv_pin_audit_event(library, key, b, *seams.clock); !w)
        say(fmt::format("warning: failed to record audit for {}v{}: {}", id, v, w.error().message()));
    }
    // If versions 1 and 2 are usable and 3 is withdrawn, version 2 ends up as the candidate.
    if (!candidate || b.version > candidate->version) candidate = b;
  }

  if (o.build_pdf) {
    auto pdf = pdf_step(library, key, candidate, o, say, seams);
    if (!pdf) return tl::unexpected(std::move(pdf.error()));
    s.pdf = std::move(*pdf);
  }

  if (candidate) {
    const std::uint32_t V = candidate->version;
    // The audit events and the attached PDF were written since `entry` was loaded above; changing
    // and saving that old copy would drop them.
    auto e = load_entry(library, key);
    if (!e) return tl::unexpected(std::move(e.error()));
    const std::optional<std::uint32_t> P = e->metadata.arxiv_version;
    const bool made_pdf = s.pdf.kind == PdfBuildOutcome::Built || s.pdf.kind == PdfBuildOutcome::Attached;
    // An entry without a pin never compares equal to V, so it goes on to the last branch and gets
    // one.
    if (P == V) {
      // already pinned there
    } else if (P && !made_pdf && sel.kind != VersionSelection::Kind::Exact) {
      if (*P < V) say(fmt::format("{}: entry stays pinned at v{} while arXiv serves v{}", key, *P, V));
    } else {
      const time::UtcTime now = seams.clock->now();
      e->metadata.arxiv_version = V;
      e->updated_at = now;
      AuditEvent ev;
      ev.at = now;
      ev.by = MetadataSource::arxiv;
      ev.schema_version = e->schema_version;
      ev.fields_matched = {"arxiv_id"};
      // Reads "arxiv_version:v1->v3" when a pin moves and "arxiv_version:none->v3" for a first
      // pin.
      ev.fields_changed = {fmt::format("arxiv_version:{}->v{}", P ? fmt::format("v{}", *P) : std::string("none"), V)};
      e->audits.push_back(std::move(ev));
      if (auto w = write_entry(library, *e); !w) return tl::unexpected(std::move(w.error()));
      say(fmt::format("{}: pinned to v{}", key, V));
      // Set only after the write succeeded, so the summary reports a pin only when it is stored;
      // an unchanged pin leaves it empty.
      s.pinned = V;
    }
  }
  return s;
}

}  // namespace tamrow::cite::eprint
