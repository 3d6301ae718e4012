/*
 * Builds the daemon's shared Engine, settles what its index still owes when it goes, and answers
 * for its health and its embedder. new_engine claims the data folders first, then finds the
 * workers, opens the index and creates the worker clients, returning early if a folder or the
 * index fails. Afterwards callers meet through the Engine's guarded state: probe_health replaces
 * the report that current_health copies, active_embedder settles the embedder once, and
 * index_unsaved tells save_index_if_unsaved whether a save is due.
 */
#include "daemon/ops/engine.hpp"
#include "daemon/ops/index_writer.hpp"
#include "daemon/ops/item_render.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "claims/resolve.hpp"
#include "daemon/ops/ml_ops.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "ml/embedder_select.hpp"
#include "ml/ml_worker.hpp"
#include "ocr/ocr_worker.hpp"
#include "ocr/provision.hpp"
#include "paths/components.hpp"
#include "paths/paths.hpp"
#include "pdf/client.hpp"
#include "rag/index.hpp"

#include <fmt/core.h>

#include <cstdlib>

namespace tamrow::daemon {

namespace {

constexpr const char* kEngineLogTarget = "tamrow_daemon::engine";

// A variable that is set but empty counts as unset, so the component lookup goes on to its other
// choices instead of taking an empty path.
std::optional<std::string> engine_env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Counts under the shared side of the backend lock. An index without a dense part is still healthy
// and reports 0 vectors.
ProbeOutcome index_probe(const rag::UnifiedIndex& index) {
  std::shared_lock lock(index.backend_lock);
  const std::size_t n = index.dense ? index.dense->len() : 0;
  return {true, fmt::format("{} vectors indexed", n)};
}

// True when another process holds the index's writer lock.
bool index_written_elsewhere(const std::filesystem::path& rag_dir) {
  // There are three outcomes: the attempt failed, the lock was obtained, or someone else holds it.
  // Only the last is true; a failed attempt proves no other writer, so new_engine then reports its
  // open error instead of falling back to reading.
  auto attempt = fs::try_lock_exclusive(rag_dir / rag::kStoreLockFile);
  return attempt && !*attempt;
}

}  // namespace

Engine::Engine() = default;

// Also false while no index is open at all, so callers need no null check of their own.
bool index_writable(const Engine& engine) { return engine.rag && engine.rag->access == rag::StoreAccess::ReadWrite; }
// What node writes left unsaved is saved when the engine goes.
Engine::~Engine() {
  // A destructor has no caller to hand the error to, so it is logged. An engine that new_engine
  // gave up on before opening the index has a null `rag`, and the save returns at once.
  if (auto saved = save_index_if_unsaved(*this); !saved)
    log::warn(kEngineLogTarget, "saving the retrieval index failed", {{"error", saved.error().message()}});
}

Status save_index_if_unsaved(Engine& engine) {
  // The flag is cleared before the save, not after: a node write that sets it while the files are
  // being written leaves it true, and the next call saves again. Clearing it afterwards would lose
  // that mark.
  if (!engine.rag || !engine.index_unsaved.exchange(false)) return {};
  // No sync_lock: creations go on while the save writes (a persist holds
  // the store only to copy what changed).
  if (auto saved = rag::persist_unified_index(*engine.rag); !saved) {
    engine.index_unsaved = true;
    return tl::unexpected(std::move(saved.error()).context("save the retrieval index"));
  }
  return {};
}

Res<std::shared_ptr<Engine>> new_engine(const std::filesystem::path& data_root,
                                        const std::optional<std::filesystem::path>& worker,
                                        const std::optional<std::filesystem::path>& exe) {
  auto engine = std::make_shared<Engine>();
  engine->data_root = data_root;
  engine->rag_dir = data_root / "rag";
  engine->item_render_cache.set_max_weight(item_render_cache_bytes_from_env());
  engine->open_stores.limit = open_store_limit_from_rlimit();
  // The data root, its folders and the workspaces in it are the user's
  // alone before any of them is read, in MCP mode too.
  for (const char* dir : {"workspaces", "rag"}) {
    if (auto held = fs::hold_private_tree(data_root, data_root / dir, fs::MissingDirs::Create); !held)
      return tl::unexpected(std::move(held.error()).context(fmt::format("open {}", fs::display(data_root / dir))));
  }

  const auto locator = paths::new_component_locator(exe);
  // The WORKER argument wins outright; only without it are the variable and the lookup relative to
  // the executable consulted.
  engine->pdf_worker_path =
      worker ? *worker
             : paths::locate_component(locator, engine_env_value("TAMROW_PDF_WORKER"), std::nullopt,
                                       paths::ComponentSubsystem::Pdf, "tamrow-pdf-worker");
  engine->ml_worker_crate = paths::locate_component(locator, engine_env_value("TAMROW_ML_WORKER_CRATE"), std::nullopt,
                                                    paths::ComponentSubsystem::Ml, "tamrow-ml-worker");
  log::info(kEngineLogTarget, "ml-worker crate path", {{"path", engine->ml_worker_crate.string()}});
  engine->ocr_worker_crate = ocr::resolve_ocr_worker_crate_dir();
  log::info(kEngineLogTarget, "ocr-worker crate path", {{"path", engine->ocr_worker_crate.string()}});
  log::info(kEngineLogTarget,
            "ml-worker: will spawn `uv run python -m tamrow_ml_worker` from this directory on first ML call; set "
            "TAMROW_ML_WORKER_CRATE to override",
            {{"path", engine->ml_worker_crate.string()}});

  // When uv is not found the bare program name is kept, so its absence does not stop the engine
  // from being built.
  const auto uv = ocr::locate_uv();
  const std::string uv_program = uv ? uv->string() : std::string("uv");
  auto hf_cache = paths::pdf_ml_hf_cache_dir();

  auto index = rag::open_unified_index(engine->rag_dir);
  // Read-only opening is tried only when the lock is seen to be held elsewhere; any other failure
  // to open for writing ends start-up below. The second attempt overwrites `index`, so one check
  // covers both.
  if (!index && index_written_elsewhere(engine->rag_dir)) {
    // Another process (the REST daemon, beside an MCP session) writes the
    // index: this one reads it and indexes nothing rather than not start.
    log::warn(kEngineLogTarget, "the retrieval index is written by another process; this daemon reads it only",
              {{"error", index.error().message()}});
    index = rag::open_unified_index(engine->rag_dir, rag::StoreAccess::ReadOnly);
  }
  if (!index) return failf("open unified RAG index: {}", index.error().message());
  engine->rag = std::shared_ptr<rag::UnifiedIndex>(std::move(*index));

  engine->pdf_worker = std::make_shared<pdf::PdfWorkerClient>(engine->pdf_worker_path, pdf::kPdfWorkerMemoryLimit);
  ml::MlWorkerOptions ml_options;
  ml_options.project_dir = engine->ml_worker_crate;
  ml_options.uv = uv_program;
  ml_options.memory_limit = kMlWorkerMemoryLimit;
  engine->ml_worker = std::make_shared<ml::MlWorker>(std::move(ml_options));
  ocr::OcrWorkerOptions ocr_options;
  ocr_options.project_dir = engine->ocr_worker_crate;
  ocr_options.uv = uv_program;
  ocr_options.model_cache = hf_cache ? *hf_cache : data_root / "pdf-ml" / "hf-cache";
  engine->ocr_worker = std::make_shared<ocr::OcrWorker>(std::move(ocr_options));
  return engine;
}

HealthReport probe_health(Engine& engine, std::chrono::milliseconds timeout) {
  // The takeover is tried before the specs are built, because they copy `writable` and
  // `engine.rag` as they stand at that moment. The checks capture copies, not the engine itself.
  const bool writable = retry_index_writer(engine);
  std::vector<ProbeSpec> specs{
      {"index", true,
       [index = engine.rag, writable, root = engine.data_root] {
         // An index that can be read but not written is reported unhealthy without being counted.
         if (!writable) return ProbeOutcome{false, index_read_only_detail(root)};
         return index_probe(*index);
       }},
      {"ml_worker", false, [p = engine.ml_worker_crate] { return path_probe(p); }},
      {"ocr_worker", true, [p = engine.ocr_worker_crate] { return path_probe(p); }},
      {"pdf_worker", true, [p = engine.pdf_worker_path] { return path_probe(p); }},
  };
  HealthReport report = run_probes(specs, timeout);
  // Taken only after the checks have run, so readers of the old report wait for one assignment and
  // not for the timeouts.
  std::unique_lock lock(engine.health_mutex);
  engine.health = report;
  return report;
}

HealthReport current_health(const Engine& engine) {
  std::shared_lock lock(engine.health_mutex);
  if (engine.health) return *engine.health;
  return placeholder_report(time::utc_now());
}

std::shared_ptr<const ml::Embedder> active_embedder(Engine& engine) {
  // Held through the load, so callers that arrive together on first use wait for one load instead
  // of each starting their own.
  std::lock_guard lock(engine.embedder_mutex);
  if (!engine.embedder_resolved) {
    // Set before the attempt, so a failed load is not tried again: `embedder` stays null and later
    // calls go straight to the ML worker.
    engine.embedder_resolved = true;
    auto loaded = ml::embedder_from_env();
    if (loaded) {
      engine.embedder = *loaded;
      log::info(kEngineLogTarget, "daemon embedder resolved", {{"model", std::string(engine.embedder->model_name())}});
    } else {
      log::warn(kEngineLogTarget,
                "embedder init failed; falling back to the ml-worker sidecar, whose model differs from the CLI's. "
                "Queries will refuse until the index is rebuilt.",
                {{"error", loaded.error().message()}});
    }
  }
  if (engine.embedder) return engine.embedder;
  return engine.ml_worker;
}

bool in_process_embedder_loaded(Engine& engine) {
  // Shares the mutex with the load, so a call made during the first load blocks until it ends.
  std::lock_guard lock(engine.embedder_mutex);
  return engine.embedder != nullptr;
}

std::shared_ptr<const ml::NliScorer> active_nli_scorer(Engine& engine) {
  // Each call makes a new adapter around the same worker client.
  return std::make_shared<MlWorkerNliScorer>(engine.ml_worker);
}

}  // namespace tamrow::daemon
