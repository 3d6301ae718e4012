/*
 * Describes how the result structs become JSON and writes the pieces of command output built from
 * them. Each json_record overload ties member names to struct fields, and the envelope and
 * requirement writers hand their structs to the shared JSON code, which works from such tables.
 * The smaller writers add one keyed member to an object their caller has already opened. Progress
 * events take a separate path: they are turned into a single line of text and written to standard
 * error under a lock.
 */
#include "cli/io/results/results.hpp"

#include "base/log.hpp"

namespace tamrow::cli::io {

// The unnamed Tag argument carries no data and only selects the overload. The table is built on
// the first call, and since it is a static local, that is thread-safe and the returned reference
// stays valid for later callers.
const json::Record<PhaseTimings>& json_record(json::Tag<PhaseTimings>) {
  static const auto r = json::Record<PhaseTimings>("PhaseTimings")
                            .field("scan", &PhaseTimings::scan)
                            .field("reconcile", &PhaseTimings::reconcile)
                            .field("persist", &PhaseTimings::persist);
  return r;
}

// Without phase_ms the result has three members, as in {"added":2,"removed":0,"unchanged":5}.
const json::Record<SyncSummary>& json_record(json::Tag<SyncSummary>) {
  static const auto r = json::Record<SyncSummary>("SyncSummary")
                            .field("added", &SyncSummary::added)
                            .field("removed", &SyncSummary::removed)
                            .field("unchanged", &SyncSummary::unchanged)
                            .field("phase_ms", &SyncSummary::phase_ms, json::SkipIfNone);
  return r;
}

// project has no SkipIfNone, so a prune without a project still shows the member:
// {"corpus":"library","project":null,"removed":3}.
const json::Record<PruneSummary>& json_record(json::Tag<PruneSummary>) {
  static const auto r = json::Record<PruneSummary>("PruneSummary")
                            .field("corpus", &PruneSummary::corpus)
                            .field("project", &PruneSummary::project)
                            .field("removed", &PruneSummary::removed);
  return r;
}

const json::Record<AcquireEntryOutcome>& json_record(json::Tag<AcquireEntryOutcome>) {
  static const auto r = json::Record<AcquireEntryOutcome>("AcquireEntryOutcome")
                            .field("key", &AcquireEntryOutcome::key)
                            .field("doi", &AcquireEntryOutcome::doi)
                            .field("status", &AcquireEntryOutcome::status)
                            .field("detail", &AcquireEntryOutcome::detail);
  return r;
}

// The order of the field calls is the order of the members in the output, and the strings are the
// names that readers of the JSON see, so both are part of the output format.
const json::Record<AcquireSummary>& json_record(json::Tag<AcquireSummary>) {
  static const auto r = json::Record<AcquireSummary>("AcquireSummary")
                            .field("committed", &AcquireSummary::committed)
                            .field("eligible", &AcquireSummary::eligible)
                            .field("skipped_has_pdf", &AcquireSummary::skipped_has_pdf)
                            .field("skipped_no_doi", &AcquireSummary::skipped_no_doi)
                            .field("unknown_key", &AcquireSummary::unknown_key)
                            .field("acquired", &AcquireSummary::acquired)
                            .field("rejected", &AcquireSummary::rejected)
                            .field("no_source", &AcquireSummary::no_source)
                            .field("errored", &AcquireSummary::errored)
                            .field("detached_non_pdf", &AcquireSummary::detached_non_pdf)
                            .field("entries", &AcquireSummary::entries);
  return r;
}

const json::Record<Requirement>& json_record(json::Tag<Requirement>) {
  static const auto r = json::Record<Requirement>("Requirement")
                            .field("ok", &Requirement::ok)
                            .field("required", &Requirement::required)
                            .field("path", &Requirement::path, json::SkipIfNone)
                            .field("remedy", &Requirement::remedy, json::SkipIfNone);
  return r;
}

// Needs an open object in the writer, because it adds a key and its value.
void write_requirement(json::Writer& w, std::string_view name, const Requirement& r) {
  w.key(name);
  json::encode(w, r);
}

void write_source_status(json::Writer& w, const compose::LayerStatus& status) {
  using Kind = compose::LayerStatus::Kind;
  // A reason is written only for the two failing kinds; a note on an Ok layer is dropped. A new
  // Kind needs its own case here, or the object would come out empty.
  w.key("status").begin_object();
  switch (status.kind) {
    case Kind::Ok: w.key("kind").string("ok"); break;
    case Kind::Unavailable: w.key("kind").string("unavailable").key("reason").string(status.note); break;
    case Kind::Errored: w.key("kind").string("errored").key("reason").string(status.note); break;
  }
  w.end_object();
}

// The key is written first in both cases, so readers find the member whether or not a digest is
// known.
void write_integrity_field(json::Writer& w, const std::optional<std::string>& blake3) {
  w.key("integrity");
  if (!blake3) {
    w.null();
    return;
  }
  w.begin_object().key("blake3").string(*blake3).end_object();
}

Status write_sync_envelope(const output::Envelope<SyncSummary>& e) { return output::write_envelope_data(e); }
Status write_prune_envelope(const output::Envelope<PruneSummary>& e) { return output::write_envelope_data(e); }
Status write_acquire_envelope(const output::Envelope<AcquireSummary>& e) { return output::write_envelope_data(e); }

std::string sync_progress_line(const records::SyncProgress& event) { return json::to_text(event) + "\n"; }

// Holds the lock that the log module provides for standard error, so that a progress line and a
// log line written under the same lock do not mix.
Status write_sync_progress(const records::SyncProgress& event) {
  return output::write_line_locked(stderr, log::stderr_lock(), sync_progress_line(event));
}

}  // namespace tamrow::cli::io
