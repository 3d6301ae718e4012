#pragma once
// The corpus sync engine: brings one corpus of the retrieval store in step
// with the units its source describes, embedding only what is new, changed,
// embedded by another model or missing its vector; removing what the source
// no longer holds; and refusing a plan that would drop most of a large
// corpus (a sign the source was read only in part). Also the removal of a
// whole corpus, and the in-process sync of the citation library.
//
// Every operation holds the store's sync lock from start to end. The dense
// index is saved by the caller (persist_unified_index), except where said.

#include "base/files.hpp"
#include "base/result.hpp"
#include "ml/model.hpp"
#include "rag/index.hpp"
#include "rag/unit.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::rag {

// ---- progress ----------------------------------------------------------------

struct ScanProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string key;
};
struct EmbedProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct PersistProgress {};
struct DoneProgress {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t unchanged = 0;
};
using SyncProgress = std::variant<ScanProgress, EmbedProgress, PersistProgress, DoneProgress>;
using ProgressSink = std::function<void(const SyncProgress&)>;

// ---- the engine ----------------------------------------------------------------

inline constexpr std::size_t kEmbedBatch = 512;
inline constexpr std::size_t kBoilerplateNativeIds = 4;
inline constexpr std::uint64_t kRemovalGuardUnits = 1000;
inline constexpr std::uint32_t kModelVersion = 1;

struct SyncReport {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t unchanged = 0;
};

struct SyncOptions {
  // Only stored units of these kinds may be removed (the shallow library
  // sync keeps body passages it does not describe).
  std::optional<std::vector<std::string>> kinds;
  // Only stored units of this project take part: a tree synced under one
  // project never removes another project's units.
  std::optional<std::string> project;
  // Stored units of these native ids are kept as they are, neither removed
  // nor counted: their source could not be read this time (an entry file
  // that does not parse), which says nothing about what it holds.
  std::vector<std::string> keep_native_ids;
  // Accept a plan that drops more than 1000 units and more than half.
  bool force = false;
  // Keep passages that recur in four or more source objects, which are
  // otherwise dropped as boilerplate: a workspace indexes every node it
  // holds, however often its text recurs.
  bool keep_recurring = false;
  ProgressSink progress;  // receives EmbedProgress only
};

// Each unit's text embedded in batches of 512, one vector per unit in
// order. Fails when the embedder fails or answers with another count.
Res<std::vector<ml::Vector>> embed_unit_texts(const ml::Embedder& embedder, std::span<const UnitDraft> units);

Res<SyncReport> sync_corpus(UnifiedIndex& index, std::vector<UnitDraft> units, Corpus corpus,
                            const ml::Embedder& embedder, const SyncOptions& options = {});

// A unit as the start-up comparison sees it, without its text: its id, its
// text's digest, and whether its text has a rerank text (is longer than
// the excerpt and gives one).
struct UnitDigest {
  std::uint64_t id = 0;
  std::string content_sha;  // as build_unit gives it
  bool wants_rerank_text = false;
};
// The digest of the unit build_unit would make of these.
UnitDigest unit_digest(Corpus corpus, std::string_view project, std::string_view kind, std::string_view native_id,
                       std::uint32_t ord, std::string_view text);

// The number of distinct units when the corpus (of `project`, when given)
// already holds exactly `units`, as sync_corpus would leave it with
// `embedder` (rows of its model and dimension with each digest and the
// rerank texts, their vectors, no row or vector beyond them), so that a
// sync would write nothing; nothing when there is work (or a dense index
// of another dimension), which sync_corpus then does. Of units with one id
// the first counts. Reads the registry rows of the corpus once and writes
// nothing, but an empty dense index takes the embedder's dimension as a
// sync's would.
Res<std::optional<std::uint64_t>> unchanged_corpus(UnifiedIndex& index, std::span<const UnitDigest> units,
                                                   Corpus corpus, const std::optional<std::string>& project,
                                                   const ml::Embedder& embedder);

// Embeds and writes a known batch without any reconcile: nothing is
// compared or removed. Of units with one id the first is kept. Unless
// `defer_persist`, the store is saved at the end. The number written; an
// empty batch returns 0 at once and saves nothing.
Res<std::uint64_t> sync_units_batch(UnifiedIndex& index, std::vector<UnitDraft> units, const ml::Embedder& embedder,
                                    bool defer_persist);

// Units embedded ahead of their write, so that a caller can have every
// vector before it stores anything: an embedder that fails then leaves
// nothing behind.
struct EmbeddedBatch {
  std::vector<UnitDraft> units;
  std::vector<ml::Vector> vectors;  // one per unit, in order
  std::string model;
  std::size_t dim = 0;
};
Res<EmbeddedBatch> embed_units_batch(std::vector<UnitDraft> units, const ml::Embedder& embedder);

// Writes an embedded batch as sync_units_batch does, with no embedder call.
// The answer lists the ids written that the registry did not hold before,
// which is what remove_units takes back when the caller's own write fails.
// `meanwhile`, when given, is the caller's own part of the same change (its
// graph's rows, say), run on the calling thread while the index's parts go
// in beside it and before anything is committed; when it answers false,
// the write is taken back and fails, and the caller reports its own error.
Res<std::vector<std::uint64_t>> write_embedded_units(UnifiedIndex& index, EmbeddedBatch batch, bool defer_persist,
                                                    const std::function<bool()>& meanwhile = {});

// Removes the units of these ids from the dense index, the full-text index
// and the registry; ids not stored need nothing.
Status remove_units(UnifiedIndex& index, const std::vector<std::uint64_t>& ids);

// Drops every unit of the corpus (of one project, when given) from the
// three stores; the number removed. Nothing to remove commits nothing.
Res<std::uint64_t> prune_corpus_units(UnifiedIndex& index, Corpus corpus, const std::optional<std::string>& project);

// ---- the library ---------------------------------------------------------------

struct PhaseTimings {
  std::uint64_t scan = 0;
  std::uint64_t reconcile = 0;
  std::uint64_t persist = 0;
};
struct LibrarySyncReport {
  std::optional<PhaseTimings> phase_ms;  // absent in deterministic mode
  std::uint64_t entries = 0;  // entry keys listed
  std::uint64_t units = 0;    // units built from them, before duplicates are dropped
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t unchanged = 0;
};

// The "entry" unit alone (shallow).
Res<std::vector<UnitDraft>> entry_unit_of(const fs::Path& library, std::string_view key);

// The listed entries turned into units.
struct LibraryScan {
  std::vector<UnitDraft> units;
  std::vector<std::string> skipped;  // keys whose units could not be built
};
// Told of an entry whose units could not be built, with the reason.
using SkippedEntrySink = std::function<void(const std::string& key, const Error& error)>;

// Builds the units of `keys` in order (deep: library_entry_units, shallow:
// entry_unit_of), with one Scan event per key. An entry whose units cannot
// be built ends the scan with its error; given `skip`, it is reported there
// instead, contributes no units, still has its Scan event, and is listed in
// `skipped`.
Res<LibraryScan> scan_library_entries(const fs::Path& library, const std::vector<std::string>& keys, bool deep,
                                      const ProgressSink& progress, const SkippedEntrySink& skip = {});

// Reconciles the library corpus with a scan: shallow, only "entry" units
// may be removed; the units stored for skipped entries stay as they are.
// Embed events go to `progress`. The store is not saved.
Res<SyncReport> reconcile_library(UnifiedIndex& index, LibraryScan scan, const ml::Embedder& embedder, bool deep,
                                  bool force, const ProgressSink& progress);

// Reads every entry (deep: its transcript chunks or its entry unit;
// shallow: its entry unit), reconciles the library corpus with them, and
// saves the store. Progress: one Scan per entry, Embed while embedding,
// Persist, Done. A library whose entries cannot be listed is an error,
// never an empty library.
Res<LibrarySyncReport> sync_library_corpus(const ml::Embedder& embedder, const fs::Path& index_dir,
                                           const fs::Path& library, bool deep, bool force,
                                           const ProgressSink& progress, bool deterministic);
// The same over a store its caller holds open (the daemon's, for its life).
Res<LibrarySyncReport> sync_library_corpus(const ml::Embedder& embedder, UnifiedIndex& index, const fs::Path& library,
                                           bool deep, bool force, const ProgressSink& progress, bool deterministic);

// ---- maintenance -----------------------------------------------------------------

struct DoctorReport {
  std::uint64_t registry_rows = 0;
  std::uint64_t backend_vectors = 0;
  std::uint64_t registry_dangling = 0;  // rows without a vector
  std::uint64_t backend_orphans = 0;    // vectors without a row
  // The dense codes are of the first file format: they still search, but
  // find fewer of the true nearest passages until the store is rebuilt.
  bool legacy_codes = false;
  std::uint32_t dense_format = 0;
  std::size_t dense_centroids = 0;
  bool clean() const { return registry_dangling == 0 && backend_orphans == 0; }
};
Res<DoctorReport> doctor_index(UnifiedIndex& index);

// Removes the files and folders a store directory is made of, and then the
// directory itself only when nothing else is left in it. Anything else the
// user keeps there (their home directory, say) is never touched.
Status wipe_index_files(const fs::Path& dir);

}  // namespace tamrow::rag
