/*
 * Builds the shared Engine and serves its changing parts. The paths are set once in new_engine;
 * probe_health copies them into its checks and stores the report that current_health reads under
 * the same mutex. The embedder has a mutex of its own, so a slow load does not hold up health
 * requests.
 */
#include "daemon/lib/engine.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "ml/embedder_select.hpp"
#include "ocr/provision.hpp"
#include "paths/components.hpp"
#include "rag/index.hpp"

#include <fmt/core.h>

#include <cstdlib>

namespace tamrow::daemon {

namespace {

// A variable set to nothing counts as unset, so an empty TAMROW_PDF_WORKER gives the same lookup
// as none.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

ProbeOutcome index_probe(const std::filesystem::path& rag_dir) {
  // A daemon that never indexed has no store yet; opening one would create it.
  if (!fs::path_exists(rag_dir / rag::kDenseFile)) return {true, "0 vectors indexed"};
  auto index = rag::open_unified_index(rag_dir, rag::StoreAccess::ReadOnly);
  if (!index) return {false, fmt::format("index probe failed: {}", index.error().message())};
  // The length is read under the shared side of the index's own lock; an index without a dense
  // part reports 0.
  std::shared_lock lock((*index)->backend_lock);
  const std::size_t n = (*index)->dense ? (*index)->dense->len() : 0;
  return {true, fmt::format("{} vectors indexed", n)};
}

}  // namespace

std::shared_ptr<Engine> new_engine(const std::filesystem::path& data_root,
                                   const std::optional<std::filesystem::path>& worker,
                                   const std::optional<std::filesystem::path>& exe) {
  auto engine = std::make_shared<Engine>();
  engine->data_root = data_root;
  engine->rag_dir = data_root / "rag";
  const auto locator = paths::new_component_locator(exe);
  // An explicit worker path is taken as it stands; the environment and the locator are asked only
  // without one.
  engine->pdf_worker_path =
      worker ? *worker
             : paths::locate_component(locator, env_value("TAMROW_PDF_WORKER"), std::nullopt,
                                       paths::ComponentSubsystem::Pdf, "tamrow-pdf-worker");
  engine->ml_worker_crate = paths::locate_component(locator, env_value("TAMROW_ML_WORKER_CRATE"), std::nullopt,
                                                    paths::ComponentSubsystem::Ml, "tamrow-ml-worker");
  engine->ocr_worker_crate = ocr::resolve_ocr_worker_crate_dir();
  log::info("tamrow_daemon::engine", "ml-worker crate path", {{"path", engine->ml_worker_crate.string()}});
  log::info("tamrow_daemon::engine", "ocr-worker crate path", {{"path", engine->ocr_worker_crate.string()}});
  return engine;
}

HealthReport probe_health(Engine& engine, std::chrono::milliseconds timeout) {
  // Each check captures a copy of its path and no reference to the engine.
  std::vector<ProbeSpec> specs{
      {"index", true, [dir = engine.rag_dir] { return index_probe(dir); }},
      {"ml_worker", false, [p = engine.ml_worker_crate] { return path_probe(p); }},
      {"ocr_worker", true, [p = engine.ocr_worker_crate] { return path_probe(p); }},
      {"pdf_worker", true, [p = engine.pdf_worker_path] { return path_probe(p); }},
  };
  // The checks run before the lock is taken, so readers of the last report do not wait for them.
  HealthReport report = run_probes(specs, timeout);
  std::unique_lock lock(engine.health_mutex);
  engine.health = report;
  return report;
}

HealthReport current_health(const Engine& engine) {
  std::shared_lock lock(engine.health_mutex);
  if (engine.health) return *engine.health;
  return placeholder_report(time::utc_now());
}

Res<std::shared_ptr<ml::Embedder>> engine_embedder(Engine& engine) {
  // Held through the load: callers that arrive together wait and share one embedder. A failed load
  // stores nothing, so the next call tries again.
  std::lock_guard lock(engine.embedder_mutex);
  if (engine.embedder) return engine.embedder;
  auto loaded = ml::embedder_from_env();
  if (!loaded) return failf("embedder: {}", loaded.error().message());
  engine.embedder = *loaded;
  return engine.embedder;
}

}  // namespace tamrow::daemon
