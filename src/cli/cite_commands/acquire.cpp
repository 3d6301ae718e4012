/*
 * Selects library entries, tries to fetch an open-access PDF for those that have a DOI but no
 * usable PDF, and reports the result as text or as a JSON envelope. The library lock is taken
 * before the selection is read. Each selected key then passes the same checks and leaves one row
 * and its counts, from which both report forms are built. Without commit an entry stops at
 * "eligible", before anything is written or fetched. The index is rebuilt once after the loop, and
 * only if an entry changed.
 */
#include "base/json.hpp"
#include "cite/acquire/acquire.hpp"
#include "cite/config/collections.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/ocr/status_flags.hpp"
#include "cli/cite_commands/acquire_command.hpp"
#include "cite/clients/registry_clients.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/support/progress.hpp"
#include "public-apis/rate_limit.hpp"

#include <fmt/format.h>

#include <set>

namespace tamrow::cli::cite_cmd {

namespace {

namespace acq = cite::acquire;

// One result per selected key. The DOI is empty for an unknown key or an entry without one. The
// status is a fixed word set in the loop or the name of the acquisition outcome, and the text
// report branches on these words, so a renamed outcome would lose its line there.
struct AcquireRow {
  std::string key;
  std::string doi;
  std::string status;
  std::optional<std::string> detail;
};

// The eligible count is raised before the commit check, so it means the same in a dry run and a
// real one. A stale PDF record is likewise counted in both, although only a commit clears it.
struct Counts {
  std::uint64_t eligible = 0, skipped_has_pdf = 0, skipped_no_doi = 0, unknown_key = 0, acquired = 0, rejected = 0,
                no_source = 0, errored = 0, detached_non_pdf = 0;
};

std::string render_json(bool committed, const Counts& c, const std::vector<AcquireRow>& rows) {
  std::string data;
  json::Writer w(data);
  w.begin_object();
  w.key("committed").boolean(committed);
  w.key("eligible").unsigned_integer(c.eligible);
  w.key("skipped_has_pdf").unsigned_integer(c.skipped_has_pdf);
  w.key("skipped_no_doi").unsigned_integer(c.skipped_no_doi);
  w.key("unknown_key").unsigned_integer(c.unknown_key);
  w.key("acquired").unsigned_integer(c.acquired);
  w.key("rejected").unsigned_integer(c.rejected);
  w.key("no_source").unsigned_integer(c.no_source);
  w.key("errored").unsigned_integer(c.errored);
  w.key("detached_non_pdf").unsigned_integer(c.detached_non_pdf);
  w.key("entries").begin_array();
  for (const AcquireRow& r : rows) {
    w.begin_object();
    w.key("key").string(r.key);
    w.key("doi").string(r.doi);
    w.key("status").string(r.status);
    // The key is written for each row, with null when there is no detail, so readers see the same
    // fields every time.
    w.key("detail");
    if (r.detail) w.string(*r.detail); else w.null();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return data;
}

}  // namespace

// Starts from the defaults of AcquireSettings and passes each default endpoint through the
// configuration lookup. The contact address is an empty string when none is configured.
acq::AcquireSettings open_access_settings(const cite::config::GlobalConfig& config, const CiteIo& io) {
  using cite::config::EndpointService;
  // Static because the returned settings may hold its address, which must stay valid after this
  // function returns.
  static time::RealSleeper real_sleeper;
  acq::AcquireSettings settings;
  settings.contact_email = cite::config::contact_email_for(config, cite::config::EmailService::Openalex).value_or("");
  settings.endpoints.openalex = cite::config::service_base_url(config, EndpointService::Openalex, settings.endpoints.openalex);
  settings.endpoints.pmc_idconv =
      cite::config::service_base_url(config, EndpointService::PmcIdconv, settings.endpoints.pmc_idconv);
  settings.endpoints.pmc_oa = cite::config::service_base_url(config, EndpointService::PmcOa, settings.endpoints.pmc_oa);
  settings.endpoints.doi_resolver =
      cite::config::service_base_url(config, EndpointService::DoiResolver, settings.endpoints.doi_resolver);
  settings.clock = io.clock;
  settings.sleeper = io.sleeper != nullptr ? io.sleeper : &real_sleeper;
  // Copied out so that the lambda captures the pointer by value and not a reference to io, which
  // the settings could outlive. The limiter itself still has to live as long as the settings. A
  // null one means the process-wide limiter, so requests are spaced together with others in this
  // process that use it.
  public_apis::HostRateLimiter* limiter = io.limiter;
  settings.throttle = [limiter](std::string_view host, std::chrono::nanoseconds spacing) {
    if (limiter != nullptr) limiter->wait(host, spacing);
    else public_apis::process_host_rate_limiter().wait(host, spacing);
  };
  return settings;
}

CmdStatus run_cite_acquire(const Path& library, const args::cite::Acquire& a, const CiteIo& io) {
  // An empty selection is an error and not a shortcut for every entry; that takes --all-missing.
  if (!a.all_missing && a.keys.empty() && a.collection.empty())
    return tl::unexpected(coded(errors::CodedKind::InvalidArgument,
                                "no entries selected; pass --all-missing, --collection or keys"));
  // Built before the lock, so a bad configuration is reported without waiting for the library.
  auto clients = cite::clients::build_registry_clients();
  if (!clients) return tl::unexpected(settings_failure(clients.error()));
  auto lock = wait_for_locked_library(library, io);
  if (!lock) return tl::unexpected(lock.error());

  // The selection: named keys, collection members, or every entry.
  std::vector<std::string> keys;
  std::set<std::string> seen;
  // Keeps the first occurrence of a key, so an entry that is both named and in a collection is
  // handled once. Keys "b", "a" and a collection of "a", "c" give b, a, c.
  auto take = [&](const std::string& k) {
    if (seen.insert(k).second) keys.push_back(k);
  };
  for (const auto& k : a.keys) take(k);
  if (!a.collection.empty()) {
    auto reg = cite::config::load_collections(library);
    if (!reg) return tl::unexpected(cite_failure("collections", reg.error()));
    for (const auto& name : a.collection)
      for (const auto& k : cite::config::collection_members(*reg, name)) take(k);
  }
  // Takes all entries; those that already have a PDF are dropped by the checks in the loop.
  if (a.all_missing) {
    auto all = cite::list_entry_keys(library);
    if (!all) return tl::unexpected(cite_failure("list", all.error()));
    for (const auto& k : *all) take(k);
  }

  const acq::AcquireSettings settings = open_access_settings(clients->config, io);

  Counts c;
  std::vector<AcquireRow> rows;
  bool changed = false;
  support::Progress progress("acquire", keys.size(), io.progress);
  for (const auto& key : keys) {
    // Counted as it starts, so every `continue` below counts it too.
    progress.step();
    auto e = cite::load_entry(library, key);
    if (!e) {
      // A key that is malformed or names no entry costs only its own row; other read failures end
      // the command.
      if (e.error().kind() == cite::CiteErrorKind::EntryNotFound || e.error().kind() == cite::CiteErrorKind::InvalidCitekey) {
        ++c.unknown_key;
        rows.push_back({key, "", "unknown_key", std::nullopt});
        continue;
      }
      return tl::unexpected(cite_failure(fmt::format("read {}", key), e.error()));
    }
    // Copied now because the entry is moved into the acquisition later, while the rows still need
    // its DOI.
    const std::string doi = e->metadata.doi.value_or("");
    if (!e->metadata.doi) {
      ++c.skipped_no_doi;
      rows.push_back({key, doi, "no_doi", std::nullopt});
      continue;
    }
    bool detach = false;
    if (e->pdf.present) {
      // A PDF record whose file is missing or does not begin as a PDF does
      // is stale: the entry is treated as having none.
      if (cite::probe_entry_pdf(library, key, *e) == cite::PdfProbe::Pdf) {
        ++c.skipped_has_pdf;
        rows.push_back({key, doi, "has_pdf", std::nullopt});
        continue;
      }
      // Only noted here; the record is cleared after the commit check, so a dry run leaves the
      // entry as it is.
      detach = true;
      ++c.detached_non_pdf;
    }
    ++c.eligible;
    if (!a.commit) {
      rows.push_back({key, doi, "eligible", detach ? std::optional<std::string>("attached file is not a PDF") : std::nullopt});
      continue;
    }
    // The cleared record is saved before the fetch, so the stale one does not come back when no
    // PDF is found. This alone is a change that needs the index rebuilt.
    if (detach) {
      e->pdf = cite::Pdf{};
      if (auto w = cite::write_entry(library, *e); !w)
        return tl::unexpected(cite_failure(fmt::format("write {}", key), w.error()));
      changed = true;
    }
    auto got = acq::acquire_open_access_pdf(library, std::move(*e), settings);
    // One failed entry does not stop the rest: its message goes into the row and the loop goes on.
    if (!got) {
      ++c.errored;
      rows.push_back({key, doi, "error", got.error().message()});
      continue;
    }
    AcquireRow row{key, doi, std::string(acq::name_of(got->kind)), std::nullopt};
    // The source is dereferenced for acquired and rejected only, so those two outcomes must come
    // with one set. An acquired detail ends like "(title overlap 0.92, authors 2/3)".
    switch (got->kind) {
      case acq::OutcomeKind::acquired:
        ++c.acquired;
        changed = true;
        row.detail = fmt::format("{} (title overlap {:.2f}, authors {}/{})", cite::name_of(*got->source),
                                 got->title_overlap, got->author_hits, got->author_total);
        break;
      case acq::OutcomeKind::rejected:
        ++c.rejected;
        row.detail = fmt::format("{} (title overlap {:.2f})", cite::name_of(*got->source), got->title_overlap);
        break;
      case acq::OutcomeKind::no_source: ++c.no_source; break;
      case acq::OutcomeKind::has_pdf: ++c.skipped_has_pdf; break;
      case acq::OutcomeKind::no_doi: ++c.skipped_no_doi; break;
    }
    rows.push_back(std::move(row));
  }
  progress.finish(a.commit ? fmt::format("{} entries, {} acquired, {} rejected, {} without a source, {} failed",
                                         keys.size(), c.acquired, c.rejected, c.no_source, c.errored)
                           : fmt::format("{} entries, {} eligible", keys.size(), c.eligible));
  // Done once for the whole run. The flag is set only past the commit check, so a dry run never
  // gets here with it. A failure is returned in place of the report.
  if (changed)
    if (auto r = reindex_after_change(library); !r) return tl::unexpected(r.error());

  std::string out;
  if (io.machine) {
    out = envelope_with_data("cite.acquire", render_json(a.commit, c, rows), io.deterministic);
  } else {
    // Rows for entries skipped because they have a PDF or no DOI print no line; the dry-run
    // summary gives their numbers, and the JSON form lists them in full.
    for (const AcquireRow& r : rows) {
      if (r.status == "eligible")
        out += fmt::format("would acquire {} ({}){}\n", r.key, r.doi, r.detail ? "; " + *r.detail : "");
      else if (r.status == "acquired")
        out += fmt::format("acquired {} from {}\n", r.key, r.detail.value_or(""));
      else if (r.status == "rejected")
        out += fmt::format("rejected {}: every PDF found failed the identity check, last from {}\n", r.key,
                           r.detail.value_or(""));
      else if (r.status == "no_source")
        out += fmt::format("no open-access source for {} ({})\n", r.key, r.doi);
      else if (r.status == "error")
        out += fmt::format("error {}: {}\n", r.key, r.detail.value_or(""));
      else if (r.status == "unknown_key")
        out += fmt::format("skipped {}: no such entry\n", r.key);
    }
    if (a.commit)
      out += fmt::format("acquire: {} acquired, {} rejected, {} without a source, {} errors of {} eligible\n",
                         c.acquired, c.rejected, c.no_source, c.errored, c.eligible);
    else
      out += fmt::format("acquire: {} eligible ({} have a PDF, {} have no DOI); pass --commit to fetch\n", c.eligible,
                         c.skipped_has_pdf, c.skipped_no_doi);
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
