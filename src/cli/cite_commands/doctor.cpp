// `cite doctor`: finds entries that hold the same work and entries filed
// under a key the key algorithm would not give them and, with --fix, merges
// and renames them and moves the citations of the user's projects along;
// with --artefacts, judges every stored PDF against the entry that stores it.

#include "base/files.hpp"
#include "base/json.hpp"
#include "cite/doctor/doctor.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/pdf/pdf.hpp"
#include "cite/store/index.hpp"
#include "cite/store/identity.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/errors/codes.hpp"

#include <fmt/format.h>

namespace tamrow::cli::cite_cmd {

namespace {


std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : std::string(sep)) + x;
  return s;
}

// One stored PDF and what the comparison made of it. No verdict: too little
// text to judge (a scan, or pdftotext missing).
struct ArtefactRow {
  std::string key;
  std::optional<cite::PdfIdentity> verdict;
};

const char* verdict_name(const ArtefactRow& r) {
  if (!r.verdict) return "unchecked";
  return r.verdict->accepted ? "accepted" : "rejected";
}

CommandError artefact_error(const cite::CiteError& e) {
  return plain(fmt::format("doctor artefacts: {}", e.message()));
}

// Presence and transcription checks both pass on a misfiled PDF, so this is
// the one place it shows. Without --fix nothing is written; with it each
// verdict is recorded on its entry, and with --mark-mismatch a rejection
// also marks the entry, a step kept separate because a rejection can be a
// correctly filed PDF whose title the document never states.
CmdStatus run_artefact_check(const Path& library, const args::cite::Doctor& a, const CiteIo& io) {
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  auto keys = cite::list_entry_keys(library);
  if (!keys) return tl::unexpected(artefact_error(keys.error()));

  std::vector<ArtefactRow> rows;
  std::size_t recorded = 0, marked = 0;
  for (const auto& key : *keys) {
    auto entry = cite::load_entry(library, key);
    if (!entry) return tl::unexpected(artefact_error(entry.error()));
    if (!entry->pdf.present) continue;
    auto path = cite::entry_pdf_path(library, key);
    if (!path) return tl::unexpected(artefact_error(path.error()));
    auto bytes = fs::read_file(*path);
    if (!bytes) return tl::unexpected(artefact_error(cite::CiteError::io(bytes.error())));
    ArtefactRow row{key, cite::check_pdf_identity_text(*bytes, *entry)};
    if (a.fix && row.verdict) {
      const auto now = io.clock->now();
      row.verdict->checked_at = now;
      entry->pdf.identity = row.verdict;
      if (a.mark_mismatch && !row.verdict->accepted) {
        entry->audit_status = cite::AuditStatus::artefact_mismatch;
        ++marked;
      }
      entry->updated_at = now;
      if (auto w = cite::write_entry(library, *entry); !w) return tl::unexpected(artefact_error(w.error()));
      ++recorded;
    }
    rows.push_back(std::move(row));
  }
  if (marked > 0)
    if (auto r = reindex_after_change(library); !r)
      return tl::unexpected(r.error());

  std::size_t accepted = 0, rejected = 0, unchecked = 0;
  for (const auto& r : rows) {
    if (!r.verdict) ++unchecked;
    else if (r.verdict->accepted) ++accepted;
    else ++rejected;
  }
  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    w.key("entries").begin_array();
    for (const auto& r : rows) {
      w.begin_object();
      if (r.verdict) {
        w.key("author_hits").unsigned_integer(r.verdict->author_hits);
        w.key("author_total").unsigned_integer(r.verdict->author_total);
      }
      w.key("key").string(r.key);
      w.key("status").string(verdict_name(r));
      if (r.verdict) w.key("title_overlap").number_f32(r.verdict->title_overlap);
      w.end_object();
    }
    w.end_array();
    w.key("marked").unsigned_integer(marked);
    w.key("recorded").unsigned_integer(recorded);
    w.end_object();
    out = envelope_with_data("cite.doctor.artefacts", data, io.deterministic);
  } else {
    for (const auto& r : rows) {
      if (!r.verdict || r.verdict->accepted) continue;
      out += fmt::format("rejected: {} (title overlap {:.2f}, authors {}/{})\n", r.key, r.verdict->title_overlap,
                         r.verdict->author_hits, r.verdict->author_total);
    }
    out += fmt::format("{} PDFs checked: {} accepted, {} rejected, {} unchecked", rows.size(), accepted, rejected,
                       unchecked);
    if (a.fix) out += fmt::format("; recorded on {} entries, {} marked artefact_mismatch", recorded, marked);
    out += "\n";
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

}  // namespace

CmdExit run_cite_doctor(const Path& library, const args::cite::Doctor& a, const CiteIo& io) {
  if (a.artefacts) {
    if (auto r = run_artefact_check(library, a, io); !r) return tl::unexpected(r.error());
    return std::uint8_t{0};
  }
  // Opening the library finishes a fix that was cut short (killed, power
  // lost) before anything new is planned, since the next plan no longer
  // sees those merges; it says so on standard error.
  // The disk under the library is part of its health: a full one or a
  // read-only root stops every command that files.
  const LibraryStorage storage = library_storage(library);
  auto lib = wait_for_locked_library(library, io);
  // A dry run only reads: on a root that takes no writes, where not even
  // the lock can be made, it plans from the entry files as they are.
  if (!lib && !(!a.fix && lib.error().kind() != errors::CodedKind::StoreLocked && storage.read_only))
    return tl::unexpected(lib.error());
  auto report = cite::find_duplicate_entries(library);
  if (!report) return tl::unexpected(cite_failure("doctor", report.error()));
  auto renames = cite::plan_key_renames(library, report->groups);
  if (!renames) return tl::unexpected(cite_failure("doctor", renames.error()));

  const cite::DoctorPlan plan{report->groups, report->review_candidates, std::move(*renames)};
  std::optional<cite::DoctorOutcome> done;
  if (a.fix && (!plan.groups.empty() || !plan.renames.empty())) {
    auto r = cite::run_library_doctor(library, plan, a.root.value_or(Path()), a.allow_dirty);
    if (!r) return tl::unexpected(cite_failure("doctor --fix", r.error()));
    done = std::move(*r);
  }
  const bool held = done && !done->held.empty();

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    w.key("deleted").begin_array();
    if (done)
      for (const auto& k : done->deleted) w.string(k);
    w.end_array();
    w.key("files_changed").begin_array();
    if (done)
      for (const auto& f : done->files_changed) w.string(f.string());
    w.end_array();
    w.key("fixed").boolean(done.has_value());
    w.key("groups").begin_array();
    for (const auto& g : plan.groups) {
      w.begin_object().key("losers").begin_array();
      for (const auto& k : g.losers) w.string(k);
      w.end_array().key("survivor").string(g.survivor).end_object();
    }
    w.end_array();
    w.key("renamed").begin_array();
    if (done)
      for (const auto& r : done->renames) w.begin_object().key("new_key").string(r.new_key).key("old_key").string(r.old_key).end_object();
    w.end_array();
    w.key("renames").begin_array();
    for (const auto& r : plan.renames)
      w.begin_object().key("new_key").string(r.new_key).key("old_key").string(r.old_key).end_object();
    w.end_array();
    w.key("review_candidates").begin_array();
    for (const auto& c : plan.review_candidates) {
      w.begin_object().key("keys").begin_array();
      for (const auto& k : c.keys) w.string(k);
      w.end_array().key("reason").string(c.reason).end_object();
    }
    w.end_array();
    // Entries that carry one identifier and are two works: listed, never merged.
    w.key("shared_identifiers").begin_array();
    for (const auto& p : report->shared_identifiers) {
      w.begin_object().key("identifier").string(p.identifier).key("keys").begin_array();
      for (const auto& k : p.keys) w.string(k);
      w.end_array().key("kind").string(cite::shared_identifier_name(p.kind)).end_object();
    }
    w.end_array();
    w.key("skipped").begin_array();
    if (done)
      for (const auto& h : done->held)
        w.begin_object()
            .key("held_by")
            .string(h.held_by.file.string())
            .key("key")
            .string(h.key)
            .key("kind")
            .string(h.kind == cite::HeldMove::Kind::merge ? "merge" : "rename")
            .key("reason")
            .string(cite::hold_reason_text(h.held_by.reason))
            .key("remedy")
            .string("--allow-dirty")
            .key("target")
            .string(h.target)
            .end_object();
    w.end_array();
    w.key("storage").begin_object();
    w.key("disk_full").boolean(storage.disk_full);
    w.key("free_bytes");
    if (storage.free_bytes) w.unsigned_integer(*storage.free_bytes);
    else w.null();
    w.key("read_only").boolean(storage.read_only);
    w.end_object();
    w.key("unreadable").begin_array();
    for (const auto& u : report->unreadable)
      w.begin_object().key("error").string(u.error.message()).key("key").string(u.key).end_object();
    w.end_array();
    w.end_object();
    // A fix that left moves undone did not do what it was asked.
    out = envelope_with_data("cite.doctor", data, io.deterministic, std::nullopt, {}, false, held);
  } else {
    for (const auto& line : storage.lines) out += line + "\n";
    for (const auto& g : plan.groups)
      out += fmt::format("duplicate: {} <- {}\n", g.survivor, join(g.losers, ", "));
    for (const auto& r : plan.renames) out += fmt::format("rekey: {} -> {}\n", r.old_key, r.new_key);
    for (const auto& c : plan.review_candidates) out += fmt::format("review: {} ({})\n", join(c.keys, ", "), c.reason);
    for (const auto& p : report->shared_identifiers)
      out += fmt::format("shared identifier: {} {} is on two different works: {}; at most one of them is right\n",
                         cite::shared_identifier_name(p.kind), p.identifier, join(p.keys, " and "));
    for (const auto& u : report->unreadable) out += fmt::format("unreadable: {}: {}\n", u.key, u.error.message());
    if (done) {
      out += fmt::format("merged {} duplicate entries", done->deleted.size());
      out += fmt::format("; renamed {} keys", done->renames.size());
      out += fmt::format("; rewrote {} citing files", done->files_changed.size());
      if (!done->files_skipped_dirty.empty())
        out += fmt::format("; skipped {} with uncommitted changes", done->files_skipped_dirty.size());
      out += "\n";
      for (const auto& h : done->held) {
        const std::string move = h.kind == cite::HeldMove::Kind::merge
                                     ? fmt::format("merge of {} into {}", h.key, h.target)
                                     : fmt::format("rename of {} to {}", h.key, h.target);
        const bool dirty = h.held_by.reason == cite::HoldReason::dirty_tree;
        out += fmt::format("  SKIPPED ({}): {}: {} cites it and would not be rewritten; {}run again with --allow-dirty\n",
                           cite::hold_reason_text(h.held_by.reason), move, fs::display(h.held_by.file),
                           dirty ? "commit its changes, or " : "");
      }
    } else if (plan.groups.empty() && plan.renames.empty()) {
      out += "no duplicate entries, no miskeyed entries\n";
    } else {
      out += fmt::format("{} duplicate groups, {} rekeys; run with --fix to carry them out\n", plan.groups.size(),
                         plan.renames.size());
    }
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  if (held) return static_cast<std::uint8_t>(errors::ExitCode::ConflictDrift);
  return std::uint8_t{0};
}

}  // namespace tamrow::cli::cite_cmd
