// `cite backfill`: fills the blank bibliographic fields of entries from the
// DOI registries' records of the same works, never overwriting a field that
// has a value and never the year.

#include "base/json.hpp"
#include "cite/ingest/identifiers.hpp"
#include "cite/library/backfill.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/index.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/support/progress.hpp"
#include "cite/clients/registry_clients.hpp"
#include "cli/cite_commands/envelope_text.hpp"

#include <fmt/format.h>

namespace tamrow::cli::cite_cmd {

namespace {


// One row per key processed, in the order of the keys. The progress line, both report forms and
// the exit status are all worked out from these rows, so every path through the loop that goes on
// to the next key must push one.
struct BackfillRow {
  std::string key;
  // "filled", "unchanged", "no_doi", "not_found", "another_work", "unreachable"
  std::string status;
  // Names of the fields that were blank and got a value; under --dry-run, those that would get
  // one. Empty for every status but "filled".
  std::vector<std::string> fields;
  // Set only for "unreachable" and "another_work"; when empty, the JSON report gives null.
  std::string detail;
};

}  // namespace

// Handles the keys one after another. A key without a usable record only gets its status and the
// run goes on, while an entry that cannot be read or written ends the run at once, with no report.
CmdExit run_cite_backfill(const Path& library, const args::cite::Backfill& a, const CiteIo& io) {
  if (!a.all && a.keys.empty()) return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "no keys supplied; pass --all or list keys positionally"));
  auto clients = cite::clients::build_registry_clients();
  if (!clients) return tl::unexpected(settings_failure(clients.error()));
  // `lib` is not used again, but it must live to the end of the function: it holds the lock under
  // which entries are loaded, changed, written and reindexed. A dry run takes the lock too.
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());

  std::vector<std::string> keys = a.keys;
  // With --all the positional keys are replaced, not added to.
  if (a.all) {
    auto all = cite::list_entry_keys(library);
    if (!all) return tl::unexpected(cite_failure("list", all.error()));
    keys = std::move(*all);
  }

  std::vector<BackfillRow> rows;
  bool wrote = false;
  support::Progress progress("backfill", keys.size(), io.progress);
  for (const auto& key : keys) {
    progress.step();
    auto e = cite::load_entry(library, key);
    if (!e) return tl::unexpected(cite_failure(fmt::format("read {}", key), e.error()));
    BackfillRow row{key, "", {}, ""};
    if (!e->metadata.doi || e->metadata.doi->empty()) {
      row.status = "no_doi";
      rows.push_back(std::move(row));
      continue;
    }
    const auto found = clients->doi->lookup(cite::audit::IdentifierKind::doi, *e->metadata.doi);
    using K = cite::audit::LookupOutcome::Kind;
    // The two outcomes without a record are settled first, so the comparison with the entry's work
    // only sees an answer that carries one.
    if (found.kind == K::Unreachable) {
      row.status = "unreachable";
      row.detail = found.error ? found.error->message() : std::string("no usable answer");
    } else if (found.kind == K::NotFound) {
      row.status = "not_found";
    } else if (!cite::ingest::record_is_entrys_work(e->metadata, found)) {
      // A record of another work (another DOI, another title or first
      // author) has nothing to give this entry.
      row.status = "another_work";
      const auto other = cite::ingest::record_names_another_doi(found, *e->metadata.doi);
      row.detail = other ? fmt::format("the registry described another work (DOI {})", *other)
                         : fmt::format("the registry described another work (\"{}\")", found.metadata.title);
    } else {
      // Changes the loaded entry's metadata in memory and returns the names of the fields it
      // filled. A dry run therefore gets the same row as a real one, and the changed entry is
      // simply dropped.
      row.fields = cite::backfill_entry_metadata(e->metadata, found.metadata);
      row.status = row.fields.empty() ? "unchanged" : "filled";
      if (!row.fields.empty() && !a.dry_run) {
        // Read once, so that the entry's update time and its audit event carry the same instant.
        const auto now = io.clock->now();
        e->updated_at = now;
        e->audits.push_back(cite::AuditEvent{now, found.source, 1, {}, row.fields, ""});
        if (auto w = cite::write_entry(library, *e); !w)
          return tl::unexpected(cite_failure(fmt::format("write {}", key), w.error()));
        wrote = true;
      }
    }
    rows.push_back(std::move(row));
  }
  std::size_t filled = 0;
  for (const auto& r : rows) filled += r.status == "filled";
  progress.finish(fmt::format("{} entries, {} filled", rows.size(), filled));
  // The index is brought in step once for the whole run, and not at all when no entry was written.
  if (wrote) {
    if (auto r = reindex_after_change(library); !r)
      return tl::unexpected(r.error());
  }

  // A run in which no registry had a record of any entry asked about did
  // nothing it was asked to: the not-found status, or the network's when
  // a registry could not be reached.
  std::size_t asked = 0, unanswered = 0, unreachable = 0;
  // Entries without a DOI are left out, since no registry was asked about them. With one "no_doi",
  // one "not_found" and one "unreachable", asked is 2, unanswered 2 and unreachable 1, which gives
  // NetworkError; one more "unchanged" row makes asked 3 and the run a success.
  for (const auto& r : rows) {
    if (r.status == "no_doi") continue;
    ++asked;
    unanswered += r.status == "not_found" || r.status == "another_work" || r.status == "unreachable";
    unreachable += r.status == "unreachable";
  }
  using errors::ExitCode;
  // Without the test for zero, a run over no entries, or only over entries without a DOI, would
  // count as unanswered.
  const bool none_answered = asked > 0 && unanswered == asked;
  const auto exit_status = static_cast<std::uint8_t>(!none_answered     ? ExitCode::Success
                                                     : unreachable > 0 ? ExitCode::NetworkError
                                                                       : ExitCode::NotFound);
  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    w.key("dry_run").boolean(a.dry_run);
    w.key("entries").begin_array();
    for (const auto& r : rows) {
      w.begin_object();
      w.key("detail");
      if (r.detail.empty()) w.null(); else w.string(r.detail);
      w.key("fields").begin_array();
      for (const auto& f : r.fields) w.string(f);
      w.end_array();
      w.key("key").string(r.key);
      w.key("status").string(r.status);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    // Passes on the same flag that picks the exit status, so the envelope and the status cannot
    // disagree.
    out = envelope_with_data("cite.backfill", data, io.deterministic, std::nullopt, {}, false, none_answered);
  } else {
    // "unchanged" rows print no line of their own but still count in the total: one filled and
    // three unchanged give "1 of 4 entries".
    std::size_t filled = 0;
    for (const auto& r : rows) {
      if (r.status == "filled") {
        ++filled;
        out += fmt::format("{} {}: {}\n", a.dry_run ? "would fill" : "filled", r.key, fmt::join(r.fields, ", "));
      } else if (r.status == "unreachable") {
        out += fmt::format("unreachable {}: {}\n", r.key, r.detail);
      } else if (r.status == "no_doi") {
        out += fmt::format("skipped {}: no DOI\n", r.key);
      } else if (r.status == "not_found") {
        out += fmt::format("skipped {}: the DOI registries do not know it\n", r.key);
      } else if (r.status == "another_work") {
        out += fmt::format("skipped {}: {}\n", r.key, r.detail);
      }
    }
    out += fmt::format("backfill: {} of {} entries {}\n", filled, rows.size(), a.dry_run ? "would change" : "changed");
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return exit_status;
}

}  // namespace tamrow::cli::cite_cmd
