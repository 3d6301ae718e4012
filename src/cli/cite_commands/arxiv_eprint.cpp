// The e-print step of `cite add`, `cite arxiv-fetch` and `cite arxiv-build`.

#include "cite/audit/arxiv_ident.hpp"
#include "cite/audit/registry_http.hpp"
#include "cite/config/collections.hpp"
#include "cite/audit/arxiv_atom.hpp"
#include "cite/ingest/arxiv_pin.hpp"
#include "cite/ingest/doi.hpp"
#include "cite/library/entry_store.hpp"
#include "cli/cite_commands/arxiv_commands.hpp"
#include "cite/clients/registry_clients.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/errors/codes.hpp"
#include "cli/support/routines.hpp"
#include "paths/paths.hpp"
#include "public-apis/eprint/fetcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace tamrow::cli::cite_cmd {

namespace ce = cite::eprint;
namespace pe = public_apis::eprint;

namespace {

// The settings shared by all e-print commands here. Callers add their own version selection,
// timeout, engines and force flag on top.
ce::EprintOptions base_options(const cite::config::GlobalConfig& config, Path cache) {
  ce::EprintOptions o;
  o.cache_dir = std::move(cache);
  o.base_url = cite::config::service_base_url(config, cite::config::EndpointService::Arxiv, cite::audit::kArxivApiRoot);
  o.contact = cite::config::contact_email_for(config, cite::config::EmailService::Arxiv);
  return o;
}

// "N" or "vN" as a version number.
Result<std::uint32_t, CommandError> parse_version_text(std::string_view text) {
  // `n` loses the prefix while `text` stays whole for the error messages: "v12" is read as "12",
  // and a lone "v" leaves nothing and is refused.
  std::string_view n = text;
  if (n.starts_with('v')) n.remove_prefix(1);
  // Emptiness is tested separately because all_of is true for an empty range. Signs and spaces are
  // refused here too, so what reaches from_chars is digits only.
  const bool digits = !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return tl::unexpected(plain(fmt::format("version must be `N` or `vN`, got `{}`", text)));
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  // With only digits left, this catches overflow: "4294967296" is one more than 32 bits can hold
  // and gets the range message instead of the format one.
  if (ec != std::errc() || end != n.data() + n.size())
    return tl::unexpected(plain(fmt::format("version out of range: `{}`", text)));
  return v;
}

// Drops both the version suffix and the parse error, so callers can pass any text and compare the
// result with a bare id.
std::optional<std::string> canonical_arxiv(std::string_view text) {
  auto p = cite::audit::parse_arxiv_id(text);
  if (!p) return std::nullopt;
  return p->id;
}

// Every command here that asks which work an entry names goes through this. They have to agree: if
// the search in entry_naming read entries differently from the sweep, a work already in the
// library could be filed again.
std::optional<std::string> arxiv_id_of(const cite::Entry& e) {
  return support::arxiv_id_from_fields(e.metadata.arxiv_id, e.metadata.doi, canonical_arxiv);
}

// Whatever is neither of the two tested kinds is labelled "latex", so a new alternative in
// SourceKind would get that label until it has a branch here.
std::string kind_label(const pe::SourceKind& k) {
  if (std::holds_alternative<pe::PdfOnlySource>(k)) return "pdf_only";
  if (std::holds_alternative<pe::UnknownSource>(k)) return "unknown";
  return "latex";
}

}  // namespace

// A null limiter in `io` leaves the default one of EprintSeams in place; the sleeper and clock are
// passed on unconditionally. The diff and migrate commands take their seams from here as well.
ce::EprintSeams eprint_seams(const CiteIo& io) {
  ce::EprintSeams s;
  if (io.limiter != nullptr) s.limiter = io.limiter;
  s.sleeper = io.sleeper;
  s.clock = io.clock;
  return s;
}

// Writes a complete object, so the writer must be at a place where a value is expected. The
// `tex_versions` count goes out under the name "fetched".
void write_arxiv_versions_json(json::Writer& w, const ce::EprintFetchSummary& s) {
  w.begin_object();
  w.key("arxiv_id").string(s.arxiv_id);
  w.key("failed").unsigned_integer(s.failed);
  w.key("fetched").unsigned_integer(s.tex_versions);
  w.key("no_source").unsigned_integer(s.no_source);
  w.key("pdf").string(cite::pdf_build_outcome_label(s.pdf.kind));
  w.key("versions").begin_array();
  for (auto v : s.versions) w.unsigned_integer(v);
  w.end_array();
  w.end_object();
}

// No failure in this step is returned as an error: it prints a progress line outside machine mode
// and yields nullopt, so the caller can't mistake it for a failed add. A disabled step, or an
// entry and identifier that name no arXiv work, yields nullopt silently.
std::optional<ce::EprintFetchSummary> fetch_eprints_for_entry(const Path& library, std::string_view key,
                                                              std::string_view identifier, const args::cite::Add& a,
                                                              const cite::config::GlobalConfig& config,
                                                              const CiteIo& io) {
  if (a.no_eprint) return std::nullopt;
  auto say = [&io](const std::string& line) {
    if (!io.machine) (void)io.out(line + "\n");  // progress only; a closed output is the handler's to report
  };
  auto entry = cite::load_entry(library, key);
  if (!entry) {
    say(fmt::format("eprint: read {}: {}", key, entry.error().message()));
    return std::nullopt;
  }
  // The version the user named travels in the identifier's suffix.
  std::optional<std::string> id = arxiv_id_of(*entry);
  const auto given = cite::audit::parse_arxiv_id(identifier);
  // The entry's own id wins; the identifier is only a fallback for an entry that names no work.
  if (!id && given) id = given->id;
  if (!id) return std::nullopt;
  // The suffix counts only if the identifier names the same work as the entry. With the same id
  // plus v2, `exact` is 2; with another work's id, or text that doesn't parse, it stays empty.
  const std::optional<std::uint32_t> exact = given && given->id == *id ? given->version : std::nullopt;

  auto cache = ce::eprint_cache_dir();
  if (!cache) {
    say(fmt::format("eprint: cannot determine the e-print cache: {}", cache.error().message()));
    return std::nullopt;
  }
  ce::EprintOptions o = base_options(config, *cache);
  o.versions.kind = a.eprint_all_versions ? ce::VersionSelection::Kind::All : ce::VersionSelection::Kind::Latest;
  o.build.timeout = std::chrono::seconds(a.eprint_timeout);
  o.build_pdf = !a.no_eprint_build;

  // Done before: the pinned version's bundle is cached and the PDF is there.
  const auto pinned = entry->metadata.arxiv_version;
  // The shortcut needs a pin, no request for all versions, no other version named, and either a
  // PDF in place or no build wanted. An entry pinned at 2 with an identifier ending in v3 fails
  // the third test and goes on to the fetch.
  if (pinned && !a.eprint_all_versions && (!exact || exact == pinned) &&
      (entry->pdf.present || !o.build_pdf)) {
    // A missing manifest is no error; control falls through to the normal fetch.
    if (auto m = pe::load_cached_bundle_manifest(o.cache_dir, *id, *pinned)) {
      ce::EprintFetchSummary s;
      s.arxiv_id = *id;
      s.key = std::string(key);
      s.versions = {*pinned};
      s.pdf.kind = o.build_pdf ? cite::PdfBuildOutcome::AlreadyPresent : cite::PdfBuildOutcome::NotAttempted;
      // The conditional picks which counter to raise, so exactly one of the two becomes 1 for this
      // single version.
      ++(std::holds_alternative<pe::PdfOnlySource>(m->kind) ? s.no_source : s.tex_versions);
      say(fmt::format("eprint {}: v{} already cached", *id, *pinned));
      return s;
    }
  }

  // The named version travels as a suffix of the target, so an id with `exact` 2 is passed on
  // ending in v2, while `o.versions` keeps its kind from above.
  const std::string target = exact ? fmt::format("{}v{}", *id, *exact) : *id;
  auto run = ce::fetch_and_build_eprint(library, key, target, o,
                                        [&say](std::string_view l) { say(fmt::format("eprint: {}", l)); },
                                        eprint_seams(io));
  if (!run) {
    say(fmt::format("eprint {}: {}", *id, run.error().message()));
    return std::nullopt;
  }
  say(cite::format_eprint_fetch_summary(run->report()));
  if (run->pdf.kind == cite::PdfBuildOutcome::Skipped || run->pdf.kind == cite::PdfBuildOutcome::Failed)
    say(fmt::format("  pdf {}: {}", cite::pdf_build_outcome_label(run->pdf.kind), run->pdf.reason));
  return std::move(*run);
}

// ---- cite arxiv-fetch --------------------------------------------------------------

namespace {

// One version's outcome. Where `bundle` is empty, the JSON shows null for the kind, root and size.
struct FetchRow {
  std::uint32_t version = 0;
  std::string status;  // fetched, no-source, failed
  std::optional<pe::FetchedBundle> bundle;
  std::string message;
};

// What one work's fetch did: the entry that records it (found or created),
// and each version's outcome.
struct WorkFetch {
  std::string arxiv_id;
  std::optional<std::string> key;
  bool created = false;
  std::vector<FetchRow> rows;
  std::uint64_t fetched = 0, no_source = 0, failed = 0;
};

// The key of the first entry (in key order) that names the arXiv work.
Result<std::optional<std::string>, CommandError> entry_naming(const Path& library, const std::string& id) {
  auto keys = cite::list_entry_keys(library);
  if (!keys) return tl::unexpected(cite_failure("list", keys.error()));
  for (const auto& k : *keys) {
    auto e = cite::load_entry(library, k);
    // An unreadable entry ends the search with an error. Skipping it could report the work as
    // unknown and lead fetch_work to file a second entry for it.
    if (!e) return tl::unexpected(cite_failure(fmt::format("read {}", k), e.error()));
    // An entry without an arXiv id compares unequal to any string, so it needs no test of its own.
    if (arxiv_id_of(*e) == id) return std::optional<std::string>(k);
  }
  return std::optional<std::string>();
}

// Files the arXiv record as a new entry, or finds the entry that already
// holds its DOI. No record: no entry.
Result<std::optional<std::string>, CommandError> file_arxiv_record(const Path& library,
                                                                   const std::optional<cite::audit::ArxivEntry>& record,
                                                                   const std::string& queried, const CiteIo& io,
                                                                   bool& created) {
  // An empty result means "no entry to record on" and is not an error; fetch_work then still
  // fetches the versions, without writing pins.
  if (!record) return std::optional<std::string>();
  auto found = cite::audit::metadata_from_arxiv_entry(*record, queried);
  if (found.kind != cite::audit::LookupOutcome::Kind::Found) return std::optional<std::string>();
  auto added = cite::ingest::create_entry_from_lookup(library, cite::audit::IdentifierKind::arxiv, queried, &found,
                                                      found.source, *io.clock);
  if (!added) return tl::unexpected(cite_failure("put new entry", added.error()));
  using K = cite::ingest::AddOutcome::Kind;
  if (added->kind == K::Unresolved || added->key.empty()) return std::optional<std::string>();
  // Only a newly added entry sets `created` and needs the reindex. Any other outcome with a key
  // refers to an entry that was already there.
  if (added->kind == K::Added) {
    created = true;
    if (auto r = reindex_after_change(library); !r) return tl::unexpected(r.error());
  }
  return std::optional<std::string>(added->key);
}

// One work: v1..latest (or the one version asked for) into the cache, each
// fetched bundle recorded on the entry that names the work. Without such an
// entry one is filed from the arXiv record first, so the fetch is never lost
// to the library.
Result<WorkFetch, CommandError> fetch_work(const Path& library, const std::string& id,
                                           std::optional<std::uint32_t> version, const ce::EprintOptions& o,
                                           const ce::EprintSeams& seams, const CiteIo& io,
                                           const std::function<void(std::string_view)>& say) {
  // The client and the fetcher are built once per work and reused for each of its versions.
  cite::CiteHttpClient api = ce::eprint_api_client(o);
  pe::EprintFetcher fetcher = ce::eprint_fetcher(o, seams, say);
  const cite::ingest::ArxivProbeContext ctx{{seams.limiter, seams.clock}, seams.sleeper};

  std::optional<cite::audit::ArxivEntry> latest;
  std::vector<std::uint32_t> versions;
  if (version) {
    // A named version skips the search for the latest one, and `latest` stays empty for the rest
    // of the call.
    versions = {*version};
  } else {
    auto probed = cite::ingest::probe_arxiv_metadata_with_retry(api, id, std::nullopt, o.max_attempts, say, ctx);
    if (!probed) return tl::unexpected(cite_failure(fmt::format("fetch latest {}", id), probed.error()));
    latest = std::move(*probed);
    if (!latest || !latest->latest_version)
      return tl::unexpected(plain(fmt::format("could not discover latest version for {} from arXiv", id)));
    // Both ends are included: a latest version of 3 gives 1, 2 and 3.
    for (std::uint32_t v = 1; v <= *latest->latest_version; ++v) versions.push_back(v);
  }

  WorkFetch out;
  out.arxiv_id = id;
  // The entry is settled before any download, so each bundle can be recorded as soon as it
  // arrives.
  auto key = entry_naming(library, id);
  if (!key) return tl::unexpected(key.error());
  out.key = std::move(*key);
  if (!out.key) {
    // The record from the latest-version probe is reused when there is one. A second probe is
    // needed only when the caller named a version, and it asks for that version.
    std::optional<cite::audit::ArxivEntry> record = latest;
    if (!record) {
      auto probed = cite::ingest::probe_arxiv_metadata_with_retry(api, id, version, o.max_attempts, say, ctx);
      if (!probed) return tl::unexpected(cite_failure(fmt::format("metadata probe {}", id), probed.error()));
      record = std::move(*probed);
    }
    const std::string queried = version ? fmt::format("{}v{}", id, *version) : id;
    auto filed = file_arxiv_record(library, record, queried, io, out.created);
    if (!filed) return tl::unexpected(filed.error());
    out.key = std::move(*filed);
    if (out.key) say(fmt::format("{} {} for {}", out.created ? "filed" : "found", *out.key, id));
  }

  for (auto v : versions) {
    // A version that fails becomes a row and a count, and the loop goes on to the next one.
    ce::VersionFetch r = ce::fetch_eprint_version(id, v, latest, api, fetcher, o, say, seams);
    FetchRow row{v, "fetched", r.bundle, r.message};
    if (r.kind == ce::VersionFetch::Kind::Fetched) {
      ++out.fetched;
      // The pin is written right after each fetch, so a failure at v3 doesn't lose the pins of v1
      // and v2. Unlike a failed download, a failed write ends the whole work. A Fetched result
      // must carry a bundle, since it is dereferenced here.
      if (out.key)
        if (auto w = ce::record_arxiv_pin_audit_event(library, *out.key, *r.bundle, *io.clock); !w)
          return tl::unexpected(cite_failure(fmt::format("write {}", *out.key), w.error()));
    } else if (r.kind == ce::VersionFetch::Kind::NoSource) {
      ++out.no_source;
      row.status = "no-source";
    } else {
      ++out.failed;
      row.status = "failed";
      say(fmt::format("{}v{}: {}", id, v, r.message));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Writes members only; the caller opens and closes the object. This lets the sweep add its own
// "error" member to the same object. Absent values are written as null, so the keys are the same
// for every work.
void write_work_fetch_members(json::Writer& w, const WorkFetch& f) {
  w.key("arxiv_id").string(f.arxiv_id);
  w.key("created").boolean(f.created);
  w.key("failed").unsigned_integer(f.failed);
  w.key("fetched").unsigned_integer(f.fetched);
  w.key("key");
  if (f.key) w.string(*f.key); else w.null();
  w.key("no_source").unsigned_integer(f.no_source);
  w.key("versions").begin_array();
  for (const auto& r : f.rows) {
    w.begin_object();
    w.key("kind");
    if (r.bundle) w.string(kind_label(r.bundle->kind)); else w.null();
    w.key("message");
    if (r.message.empty()) w.null(); else w.string(r.message);
    w.key("root");
    if (r.bundle) w.string(r.bundle->root.string()); else w.null();
    w.key("size_bytes");
    if (r.bundle) w.unsigned_integer(r.bundle->size_bytes); else w.null();
    w.key("status").string(r.status);
    w.key("version").unsigned_integer(r.version);
    w.end_object();
  }
  w.end_array();
}

// The row count equals the sum of the three counters, because each version adds one row and raises
// exactly one of them.
std::string work_fetch_line(const WorkFetch& f) {
  return fmt::format("arxiv-fetch {}: {} versions  fetched {}  no source {}  failed {}\n", f.arxiv_id, f.rows.size(),
                     f.fetched, f.no_source, f.failed);
}

// Every entry of the library that carries an arXiv id, one after another.
// A work that cannot be fetched at all is reported and the sweep goes on;
// the run fails when any version or work failed.
CmdExit fetch_every_work(const Path& library, const ce::EprintOptions& o, const ce::EprintSeams& seams,
                         const CiteIo& io) {
  auto keys = cite::list_entry_keys(library);
  if (!keys) return tl::unexpected(cite_failure("list", keys.error()));
  std::vector<std::pair<std::string, std::string>> works;  // key, arXiv id
  std::set<std::string> seen;
  for (const auto& k : *keys) {
    auto e = cite::load_entry(library, k);
    if (!e) return tl::unexpected(cite_failure(fmt::format("read {}", k), e.error()));
    auto id = arxiv_id_of(*e);
    // insert() reports false for an id already seen, so a work named by two entries is fetched
    // once, under the first key. entry_naming picks the first match from the same listing, so the
    // pins go to that entry too.
    if (id && !id->empty() && seen.insert(*id).second) works.emplace_back(k, *id);
  }
  std::string human;
  auto say = [&](std::string_view l) {
    if (!io.machine) human += fmt::format("{}\n", l);
  };
  // Holds either a finished fetch or an error text, never both; the JSON below chooses its members
  // by whether `fetch` is set.
  struct Done {
    std::string key;
    std::string arxiv_id;
    std::optional<WorkFetch> fetch;
    std::string error;
  };
  std::vector<Done> done;
  std::uint64_t failed_works = 0, failed_versions = 0;
  for (const auto& [key, id] : works) {
    auto f = fetch_work(library, id, std::nullopt, o, seams, io, say);
    Done d{key, id, std::nullopt, {}};
    if (f) {
      // The failure count and the summary line are read before `f` is moved from.
      failed_versions += f->failed;
      human += work_fetch_line(*f);
      d.fetch = std::move(*f);
    } else {
      ++failed_works;
      d.error = f.error().message();
      human += fmt::format("arxiv-fetch {} ({}): {}\n", id, key, d.error);
    }
    done.push_back(std::move(d));
  }
  // A single failed version in an otherwise complete sweep is enough. The same flag goes into the
  // envelope and the exit code, so the two can't disagree.
  const bool failed = failed_works > 0 || failed_versions > 0;
  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    w.key("entries").begin_array();
    for (const auto& d : done) {
      w.begin_object();
      // A work that was fetched carries all its members plus a null "error"; one that failed has
      // only its id, error and key.
      if (d.fetch) {
        write_work_fetch_members(w, *d.fetch);
        w.key("error").null();
      } else {
        w.key("arxiv_id").string(d.arxiv_id);
        w.key("error").string(d.error);
        w.key("key").string(d.key);
      }
      w.end_object();
    }
    w.end_array();
    w.key("failed_entries").unsigned_integer(failed_works);
    w.key("failed_versions").unsigned_integer(failed_versions);
    w.end_object();
    out = envelope_with_data("cite.arxiv-fetch", data, io.deterministic, std::nullopt, {}, false, failed);
  } else {
    out = human + fmt::format("arxiv-fetch --all: {} entries  failed entries {}  failed versions {}\n", done.size(),
                              failed_works, failed_versions);
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  // Failed works or versions become an exit code, not an error return, so the full report is still
  // printed.
  return static_cast<std::uint8_t>(failed ? errors::ExitCode::GenericError : errors::ExitCode::Success);
}

}  // namespace

CmdExit run_cite_arxiv_fetch(const Path& library, const args::cite::ArxivFetch& a, const CiteIo& io) {
  // The argument rules are checked before the configuration is loaded or the library lock is
  // waited for, so a bad call fails at once.
  if (a.all && (a.id || a.version))
    return tl::unexpected(plain("--all fetches every arXiv entry of the library; it takes no id or --version"));
  if (!a.all && !a.id) return tl::unexpected(plain("an arXiv id, or --all, is required"));
  std::optional<std::uint32_t> version;
  std::string id;
  if (!a.all) {
    if (a.version) {
      auto v = parse_version_text(*a.version);
      if (!v) return tl::unexpected(v.error());
      version = *v;
    }
    auto parsed = cite::audit::parse_arxiv_id(*a.id);
    if (!parsed) return tl::unexpected(plain(fmt::format("unparseable arxiv id: {}", parsed.error())));
    // An explicit --version wins over the suffix: an id ending in v2 with --version 3 fetches
    // version 3. With neither, `version` stays empty and fetch_work takes every version.
    if (!version) version = parsed->version;
    id = parsed->id;
  }

  auto config = cite::clients::load_cite_global_config();
  if (!config) return tl::unexpected(settings_failure(config.error()));
  auto cache = ce::eprint_cache_dir();
  if (!cache) return tl::unexpected(plain(cache.error().message()));
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());

  const ce::EprintOptions o = base_options(*config, *cache);
  const ce::EprintSeams seams = eprint_seams(io);
  // The sweep finds its own ids; `id` and `version` are still empty on this path.
  if (a.all) return fetch_every_work(library, o, seams, io);

  std::vector<std::string> lines;
  // Progress lines are held back and printed ahead of the summary once fetch_work has succeeded.
  // Machine mode drops them, so the output is the envelope alone.
  auto say = [&](std::string_view l) {
    if (!io.machine) lines.emplace_back(l);
  };
  auto f = fetch_work(library, id, version, o, seams, io, say);
  if (!f) return tl::unexpected(f.error());

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    write_work_fetch_members(w, *f);
    w.end_object();
    out = envelope_with_data("cite.arxiv-fetch", data, io.deterministic, std::nullopt, {}, false, f->failed > 0);
  } else {
    for (const auto& l : lines) out += l + "\n";
    out += work_fetch_line(*f);
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return static_cast<std::uint8_t>(f->failed > 0 ? errors::ExitCode::GenericError : errors::ExitCode::Success);
}

// ---- cite arxiv-build --------------------------------------------------------------

CmdStatus run_cite_arxiv_build(const Path& library, const args::cite::ArxivBuild& a, const CiteIo& io) {
  // "auto" takes the whole ladder, while a named engine gives a list of one, so no other engine is
  // offered to the build.
  std::vector<ce::LatexEngine> engines;
  if (a.engine == "auto") {
    engines = ce::default_engine_ladder();
  } else if (auto e = ce::engine_from_name(a.engine)) {
    engines = {*e};
  } else {
    return tl::unexpected(
        plain(fmt::format("unknown engine `{}` (expected auto, pdflatex, xelatex or lualatex)", a.engine)));
  }
  auto config = cite::clients::load_cite_global_config();
  if (!config) return tl::unexpected(settings_failure(config.error()));
  auto cache = ce::eprint_cache_dir();
  if (!cache) return tl::unexpected(plain(cache.error().message()));
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());

  // The optional keeps "no collection asked for" apart from "a collection without members": the
  // first lets every entry through, the second leaves an empty set that lets none through.
  std::optional<std::set<std::string>> members;
  if (a.collection) {
    auto reg = cite::config::load_collections(library);
    if (!reg) return tl::unexpected(cite_failure("collections", reg.error()));
    auto list = cite::config::collection_members(*reg, *a.collection);
    members.emplace(list.begin(), list.end());
  }
  auto keys = cite::list_entry_keys(library);
  if (!keys) return tl::unexpected(cite_failure("list", keys.error()));

  struct Job {
    std::string key;
    std::string arxiv_id;
    std::optional<std::uint32_t> version;
  };
  std::vector<Job> jobs;
  for (const auto& k : *keys) {
    if (members && !members->count(k)) continue;
    auto e = cite::load_entry(library, k);
    if (!e) return tl::unexpected(cite_failure(fmt::format("read {}", k), e.error()));
    const auto id = arxiv_id_of(*e);
    if (!id || id->empty()) continue;
    if (!a.targets.empty()) {
      // A target may be an entry key or an arXiv id. A version suffix on the id is ignored for
      // matching, so an id ending in v3 selects the entry, yet the version built still comes from
      // the entry's pin.
      const bool named = std::any_of(a.targets.begin(), a.targets.end(), [&](const std::string& t) {
        return t == k || canonical_arxiv(t) == *id;
      });
      if (!named) continue;
    }
    // Entries dropped here never become jobs, so they appear neither in the rows nor in the
    // "skipped" total. Force lets them through and is also handed to the fetch below.
    if (e->pdf.present && !a.force) continue;
    jobs.push_back({k, *id, e->metadata.arxiv_version});
  }

  ce::EprintOptions o = base_options(*config, *cache);
  o.build.engines = engines;
  o.build.timeout = std::chrono::seconds(a.timeout);
  o.build.keep_build = a.keep_build;
  o.force = a.force;

  struct Row {
    Job job;
    std::optional<ce::EprintFetchSummary> summary;
    std::string error;
  };
  std::vector<Row> rows;
  std::string human;
  // Keyed by outcome label. Reading a label that never occurred gives 0, which the totals line
  // relies on.
  std::map<std::string, std::uint64_t> counts;
  for (const auto& job : jobs) {
    Row row{job, std::nullopt, {}};
    // A dry run adds rows with neither summary nor error and leaves `counts` empty, so three jobs
    // end as "3 entries" with every other total at 0.
    if (a.dry_run) {
      human += fmt::format("would build {}: {}{}\n", job.key, job.arxiv_id,
                           job.version ? fmt::format("v{}", *job.version) : std::string(" (latest)"));
      rows.push_back(std::move(row));
      continue;
    }
    // A pinned entry is built from the version it cites.
    o.versions = job.version ? ce::VersionSelection{ce::VersionSelection::Kind::Exact, *job.version}
                             : ce::VersionSelection{};
    auto run = ce::fetch_and_build_eprint(library, job.key, job.arxiv_id, o,
                                          [&](std::string_view l) {
                                            if (!io.machine) human += fmt::format("{}\n", l);
                                          },
                                          eprint_seams(io));
    if (run) {
      ++counts[std::string(cite::pdf_build_outcome_label(run->pdf.kind))];
      human += fmt::format("{}: {}\n", job.key, cite::format_eprint_fetch_summary(run->report()));
      if (!run->pdf.reason.empty()) human += fmt::format("  pdf {}: {}\n", cite::pdf_build_outcome_label(run->pdf.kind), run->pdf.reason);
      // Moved last, after the label, report and reason have been read from `run`.
      row.summary = std::move(*run);
    } else {
      // A run that produced no summary at all is added to the total printed as "failed"; its
      // message is kept in the row.
      ++counts["failed"];
      row.error = run.error().message();
      human += fmt::format("{}: {}\n", job.key, row.error);
    }
    rows.push_back(std::move(row));
  }

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    w.key("dry_run").boolean(a.dry_run);
    w.key("entries").begin_array();
    for (const auto& r : rows) {
      w.begin_object();
      w.key("arxiv_id").string(r.job.arxiv_id);
      w.key("error");
      if (r.error.empty()) w.null(); else w.string(r.error);
      w.key("key").string(r.job.key);
      w.key("pdf");
      if (r.summary) w.string(cite::pdf_build_outcome_label(r.summary->pdf.kind)); else w.null();
      w.key("pinned");
      // "pinned" comes from the run's summary, while "version" further down is the pin the entry
      // had when the jobs were collected, so the two can differ.
      if (r.summary && r.summary->pinned) w.unsigned_integer(*r.summary->pinned); else w.null();
      w.key("reason");
      if (r.summary && !r.summary->pdf.reason.empty()) w.string(r.summary->pdf.reason); else w.null();
      w.key("version");
      if (r.job.version) w.unsigned_integer(*r.job.version); else w.null();
      w.end_object();
    }
    w.end_array();
    w.end_object();
    out = envelope_with_data("cite.arxiv-build", data, io.deterministic);
  } else {
    out = human;
    // "skipped" joins two labels: 2 skipped and 1 already-present print as 3.
    out += fmt::format("arxiv-build: {} entries  built {}  attached {}  skipped {}  failed {}\n", rows.size(),
                       counts["built"], counts["attached"], counts["skipped"] + counts["already-present"],
                       counts["failed"]);
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  // Failed builds show up in the rows and totals only; the command itself still returns success.
  return {};
}

}  // namespace tamrow::cli::cite_cmd
