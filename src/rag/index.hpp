#pragma once
// The retrieval store directory and the open store object that binds its
// three parts: the unit registry (`registry.sqlite`), the full-text index
// (`lexical.fts5/`) and the dense index (`unified.tvim`), plus a summary
// written on every persist (`manifest.toml`).
//
// A store opened for writing holds `writer.lock` in the directory for its
// whole life, so two processes never write one store at once: the second
// fails at open with a message naming the lock. A store opened read-only
// takes no lock and refuses to persist or to write the full-text index.

#include "base/files.hpp"
#include "base/result.hpp"
#include "base/side_thread.hpp"
#include "base/time.hpp"
#include "rag/lexical.hpp"
#include "rag/registry.hpp"
#include "rag/unit.hpp"
#include "retrieval/dense.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace tamrow::rag {

inline constexpr const char* kDenseFile = "unified.tvim";
inline constexpr const char* kManifestFile = "manifest.toml";
inline constexpr const char* kStoreLockFile = "writer.lock";

enum class StoreAccess { ReadOnly, ReadWrite };

// Lock order: sync_lock, then save_lock, then backend_lock, then either the
// registry's mutex or the lexical writer's; nothing takes backend_lock while
// holding one of the two.
struct UnifiedIndex {
  std::optional<fs::Path> dir;  // a store without one is never persisted
  // Changes while the store is open when the writer role passes (writer.hpp).
  std::atomic<StoreAccess> access{StoreAccess::ReadWrite};
  fs::FileLock writer_lock;

  std::unique_ptr<Registry> registry;
  std::unique_ptr<LexicalIndex> lexical;

  mutable std::shared_mutex backend_lock;
  std::unique_ptr<retrieval::DenseBackend> dense;

  std::uint32_t dim = retrieval::kEmbeddingDim;
  std::uint32_t bit_width = retrieval::kDenseBitWidth;

  // Held by a whole sync or removal, so at most one of them changes the
  // store at a time while searches go on.
  std::mutex sync_lock;
  // Held by a whole persist, so saves run one at a time, and by whoever
  // replaces `dense`, so a save never writes a backend that was replaced.
  // A save takes no sync_lock: writes go on while it writes its files.
  std::mutex save_lock;

  // Where a write's vectors and its registry rows are written while its
  // full-text rows are written on the writer's own thread; used under
  // sync_lock.
  proc::SideThread dense_side;
  proc::SideThread rows_side;
};

// Opens the store in `dir`, creating the directory, the registry and the
// full-text index when missing; the dense index is read from unified.tvim
// when present and starts empty otherwise. Opened for writing, it then
// removes the full-text documents without a unit (remove_lexical_orphans).
// The first failing step fails the open and nothing opened before it stays
// open.
Res<std::unique_ptr<UnifiedIndex>> open_unified_index(const fs::Path& dir,
                                                      StoreAccess access = StoreAccess::ReadWrite);

// `manifest.toml`.
struct IndexManifest {
  std::string model;  // of one registry row; empty when there is none
  std::uint32_t dim = retrieval::kEmbeddingDim;
  std::uint32_t bit_width = retrieval::kDenseBitWidth;
  time::UtcTime built_at;
  std::vector<std::pair<Corpus, std::uint64_t>> corpora;  // row counts
};

// The manifest's text: model, dim, bit_width, built_at (RFC 3339 with
// +00:00), then [corpora] with all five corpora in byte order of their names.
std::string manifest_toml(const IndexManifest& manifest);

// Steps of a persist at which a test may stop the process.
enum class PersistStep { Begin, DenseWritten, ManifestWritten };
using PersistProbe = std::function<void(PersistStep)>;

// Saves the dense index's changes (appended to unified.tvim's change log,
// or unified.tvim written whole: DenseBackend::save_changes), then writes
// manifest.toml, replaced atomically; the first failure is returned (a
// failure after the dense save leaves it beside the previous manifest). A
// store without a directory succeeds at once.
//
// It may run while a sync writes: the dense index is held only while its
// changes are copied, the registry's and the full-text index's connections
// only while their counts are read, and the files are written and their
// logs checkpointed through connections of the save's own. A vector saved
// before its row was committed is an orphan after a crash, which the next
// sync removes; a row committed after the save is re-embedded then.
Status persist_unified_index(UnifiedIndex& store, const time::Clock& clock = time::system_clock(),
                             const PersistProbe& probe = {});

// The ids the full-text index holds and the registry does not, in id order.
Res<std::vector<std::uint64_t>> lexical_orphan_ids(UnifiedIndex& store);

// Removes the full-text documents whose unit the registry does not hold:
// a write commits its documents before its rows, so a writer killed between
// the two leaves documents no row owns, which searches would count among
// their hits and then drop. Run by whoever takes the store for writing; the
// number removed. Nothing to remove writes nothing.
Res<std::uint64_t> remove_lexical_orphans(UnifiedIndex& store);

// The ids the dense index holds and the registry does not, in the dense
// index's order.
Res<std::vector<std::uint64_t>> dense_orphan_ids(UnifiedIndex& store);

}  // namespace tamrow::rag
