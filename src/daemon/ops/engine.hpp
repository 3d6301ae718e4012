#pragma once
// The daemon's one shared state, built once at start-up and shared by every
// connection and background task: where its data lives, the worker paths
// and clients, the unified retrieval index, the embedder, the reranker
// slot, the render caches, the workspace registry and the latest health
// report. The record is never replaced; what changes lives behind its locks.
//
// Lock order: workspace_stores, then workspace_schemas, then the index's
// sync lock, then its backend lock. A worker client holds its own lock for
// one whole exchange; the reranker slot, the caches and the health report
// have locks of their own, never held across a worker exchange.

#include "base/result.hpp"
#include "base/rw_mutex.hpp"
#include "daemon/ops/gpu.hpp"
#include "daemon/ops/health.hpp"
#include "daemon/ops/lru.hpp"
#include "hypergraph-core/ids.hpp"
#include "ml/model.hpp"

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace tamrow::hypergraph {
class HypergraphStore;
class SchemaRegistry;
}  // namespace tamrow::hypergraph
namespace tamrow::rag {
struct UnifiedIndex;
}
namespace tamrow::claims {
class EvidenceLookup;
}
namespace tamrow::pdf {
class PdfWorkerClient;
}
namespace tamrow::ml {
class MlWorker;
}
namespace tamrow::ocr {
class OcrWorker;
}

namespace tamrow::daemon {

inline constexpr std::uint64_t kMlWorkerMemoryLimit = 32ull * 1024 * 1024 * 1024;
inline constexpr std::size_t kRenderCacheEntries = 256;
// The item image cache's bound in bytes of PNG (TAMROW_ITEM_RENDER_CACHE_BYTES).
inline constexpr std::size_t kItemRenderCacheBytes = std::size_t{64} << 20;

// What a span render is cached under: the document's hash, the page and
// the span's box rounded to whole units.
struct SpanRenderKey {
  std::string doc_hash;
  std::uint32_t page = 0;
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  auto operator<=>(const SpanRenderKey&) const = default;
};

struct PendingClaim;  // claims.cpp
struct PendingEmbed;  // claims.cpp

struct Engine {
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::filesystem::path data_root;
  std::filesystem::path rag_dir;  // <data root>/rag
  std::filesystem::path pdf_worker_path;
  std::filesystem::path ml_worker_crate;
  std::filesystem::path ocr_worker_crate;

  GpuSlot gpu;  // the reranker slot, emptied by the GPU idle reaper
  // The workspace registry (workspaces.hpp): id -> graph store, and id ->
  // its schema registry. A reader holds a lock for one probe only. Writers
  // go first: a steady stream of provenance reads must not keep a scoring
  // call from writing its observations.
  mutable WriterFirstSharedMutex workspace_stores_mutex;
  // Every registered workspace has a key here; its store is open or, once
  // others were used more lately, closed (null) and opened again on demand
  // (workspace_store_locked). The keys are guarded by
  // workspace_stores_mutex, the stores themselves by open_stores.mutex: one
  // store is a writer's connection, its log copier's and its readers', and
  // a daemon that kept every workspace open ran out of descriptors.
  std::map<hypergraph::Ulid, std::shared_ptr<hypergraph::HypergraphStore>> workspace_stores;
  // Which stores are open, most recently used first. A store that anyone
  // holds a reference to (a request, a batched write) is never closed.
  struct OpenStores {
    std::mutex mutex;
    std::size_t limit = 0;  // how many may stay open; set by new_engine
    std::list<hypergraph::Ulid> order;
    std::map<hypergraph::Ulid, std::list<hypergraph::Ulid>::iterator> at;
  };
  OpenStores open_stores;
  // What evidence resolution looks up in each workspace graph, kept in step
  // with its stored rows; guarded by workspace_stores_mutex (written under
  // its write side, as the claim writes that use it are).
  std::map<hypergraph::Ulid, std::unique_ptr<claims::EvidenceLookup>> evidence_lookups;
  // The graph file under each workspace: its path (a client may have
  // chosen it; a closed store is opened again from it) and its (device,
  // inode) when it could be read, so that no second id is put over one
  // file; guarded by workspace_stores_mutex.
  struct WorkspaceFile {
    std::filesystem::path path;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
  };
  std::map<hypergraph::Ulid, WorkspaceFile> workspace_files;
  mutable std::shared_mutex workspace_schemas_mutex;
  std::map<hypergraph::Ulid, std::shared_ptr<hypergraph::SchemaRegistry>> workspace_schemas;
  // Speaker labels already read from each workspace's principal_labels in
  // its graph file: a stored label names the same principal for as long as
  // its file exists, and a workspace keeps its one file for its life, so a
  // claim by a known speaker opens no connection and takes no stores' lock
  // for it.
  std::mutex principal_labels_mutex;
  std::map<hypergraph::Ulid, std::map<std::string, hypergraph::Ulid, std::less<>>> principal_labels;
  // Work that waits for whoever does the same work for everyone waiting
  // (claims.cpp): the first to find the queue idle marks it busy, takes
  // every item waiting by then as one group, does the group's work, and
  // wakes the others, whose results it has set.
  template <class Item>
  struct GroupQueue {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Item*> waiting;
    bool busy = false;
  };
  // Claims waiting for their vectors: one embedder call for the group, so
  // claims that arrive together do not queue for the embedder one by one;
  // its mutex is never held while anything else is taken.
  GroupQueue<PendingEmbed> embed_queue;
  // Claims embedded and waiting to be stored: the group is taken once the
  // write side of workspace_stores_mutex is, and stored as one write per
  // file (a group commit); taken before workspace_stores_mutex, never held
  // while waiting for it.
  GroupQueue<PendingClaim> claim_queue;

  // Open for writing for the daemon's life: its writer lock keeps every
  // other process from writing <data root>/rag meanwhile. Opened for reading
  // only when another process already held that lock (index_writable).
  std::shared_ptr<rag::UnifiedIndex> rag;
  // Node writes index their units without saving the index files (a save
  // rewrites the whole vector file); this says one is owed. A crash loses
  // at most the vectors written since the last save, and the start-up
  // re-index of the workspaces writes them again.
  std::atomic<bool> index_unsaved{false};
  // Run once this process has taken the index over for writing from
  // another that let go of it (retry_index_writer): what start-up does
  // for a writer and a reader skipped. Set before any task that retries.
  std::function<void()> on_index_taken;

  std::shared_ptr<pdf::PdfWorkerClient> pdf_worker;
  std::shared_ptr<ml::MlWorker> ml_worker;
  std::shared_ptr<ocr::OcrWorker> ocr_worker;

  std::mutex span_render_mutex;
  LruCache<SpanRenderKey, std::string> span_render_cache{kRenderCacheEntries};
  std::mutex item_render_mutex;
  // Item images by "blake3:<digest of the excerpt>", bounded by entries and bytes.
  LruCache<std::string, std::string> item_render_cache{kRenderCacheEntries, kItemRenderCacheBytes,
                                                       [](const std::string& png) { return png.size(); }};

  mutable std::shared_mutex health_mutex;
  std::optional<HealthReport> health;

  // The in-process embedder, resolved on first use (see active_embedder).
  std::mutex embedder_mutex;
  bool embedder_resolved = false;
  std::shared_ptr<ml::Embedder> embedder;
};

// `worker` is the WORKER argument; `exe` the daemon's own path, for the
// worker fallbacks. Creates <data root>/workspaces and opens the unified
// index ("open unified RAG index: {}"), for reading only when another
// process holds its writer lock. Starts no worker.
Res<std::shared_ptr<Engine>> new_engine(const std::filesystem::path& data_root,
                                        const std::optional<std::filesystem::path>& worker,
                                        const std::optional<std::filesystem::path>& exe);

// False when another process writes the index, so this daemon must not.
bool index_writable(const Engine& engine);

// Runs every check (bounded by `timeout` each), stores the report in the
// engine and returns it. An engine that reads the index only first tries
// to take it over for writing (retry_index_writer), and reports its index
// unhealthy, naming the writer, while it cannot. Blocks: call it off the
// I/O threads.
HealthReport probe_health(Engine& engine, std::chrono::milliseconds timeout);

// The stored report, or the "not yet probed" placeholder.
HealthReport current_health(const Engine& engine);

// The embedder every embedding caller uses: the in-process one
// (TAMROW_EMBEDDER, else the default), loaded on the first call; when it
// cannot be loaded, the ML worker from then on, with one warning (its model
// differs, so queries against vectors of the in-process model refuse).
std::shared_ptr<const ml::Embedder> active_embedder(Engine& engine);

// Saves the retrieval index's files when node writes have indexed units
// since the last save; a failed save is owed again.
Status save_index_if_unsaved(Engine& engine);

// True once the in-process embedder has been loaded (it is loaded on first
// use, so false before any embedding and when it could not be loaded).
bool in_process_embedder_loaded(Engine& engine);

// The ML worker as the engine's entailment scorer.
std::shared_ptr<const ml::NliScorer> active_nli_scorer(Engine& engine);

}  // namespace tamrow::daemon
