#pragma once
// Result records that the output layer writes for the commands of other
// components (library sync and prune, acquisition), the readiness items of
// `status`, the `integrity` member of record identifiers, and the progress
// lines of a library sync. All follow the envelope's JSON rules: compact,
// declared order, "left out" members not written, other absent values null.

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "output/envelope.hpp"
#include "cli/support/records.hpp"
#include "compose/layers/timed_layer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cli::io {

// Milliseconds spent in each phase of a library sync.
struct PhaseTimings {
  std::uint64_t scan = 0;
  std::uint64_t reconcile = 0;
  std::uint64_t persist = 0;
};
const json::Record<PhaseTimings>& json_record(json::Tag<PhaseTimings>);

// A library sync into the retrieval index. `phase_ms` only outside
// deterministic mode.
struct SyncSummary {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t unchanged = 0;
  std::optional<PhaseTimings> phase_ms;  // left out when absent
};
const json::Record<SyncSummary>& json_record(json::Tag<SyncSummary>);

struct PruneSummary {
  std::string corpus;
  std::optional<std::string> project;  // null when absent
  std::uint64_t removed = 0;
};
const json::Record<PruneSummary>& json_record(json::Tag<PruneSummary>);

struct AcquireEntryOutcome {
  std::string key;
  std::string doi;
  std::string status;                 // the label the acquire command chose
  std::optional<std::string> detail;  // null when absent
};
const json::Record<AcquireEntryOutcome>& json_record(json::Tag<AcquireEntryOutcome>);

struct AcquireSummary {
  bool committed = false;
  std::uint64_t eligible = 0;
  std::uint64_t skipped_has_pdf = 0;
  std::uint64_t skipped_no_doi = 0;
  std::uint64_t unknown_key = 0;
  std::uint64_t acquired = 0;
  std::uint64_t rejected = 0;
  std::uint64_t no_source = 0;
  std::uint64_t errored = 0;
  std::uint64_t detached_non_pdf = 0;
  std::vector<AcquireEntryOutcome> entries;  // written even when empty
};
const json::Record<AcquireSummary>& json_record(json::Tag<AcquireSummary>);

// One readiness item of `status`.
struct Requirement {
  bool ok = false;
  bool required = false;
  std::optional<std::string> path;    // left out when absent
  std::optional<std::string> remedy;  // left out when absent
};
const json::Record<Requirement>& json_record(json::Tag<Requirement>);

// Writes the member `name` with the requirement as its value.
void write_requirement(json::Writer& w, std::string_view name, const Requirement& r);
// Writes "status": {"kind": "ok"}, or with "reason" after the kind for an
// unavailable or errored layer of a composed evidence pack.
void write_source_status(json::Writer& w, const compose::LayerStatus& status);
// Writes "integrity": null, or "integrity": {"blake3": "<digest>"}.
void write_integrity_field(json::Writer& w, const std::optional<std::string>& blake3);

// The named envelope writers; the caller sets the meta ("rag.sync",
// "rag.prune", "cite.acquire").
tamrow::Status write_sync_envelope(const output::Envelope<SyncSummary>& e);
tamrow::Status write_prune_envelope(const output::Envelope<PruneSummary>& e);
tamrow::Status write_acquire_envelope(const output::Envelope<AcquireSummary>& e);

// One progress event as its line: {"phase":"scan",...} and "\n".
std::string sync_progress_line(const records::SyncProgress& event);
// Writes that line on standard error, whatever the output format.
tamrow::Status write_sync_progress(const records::SyncProgress& event);

}  // namespace tamrow::cli::io
