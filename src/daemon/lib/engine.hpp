#pragma once
// The daemon's one shared state: where its data lives, the worker paths it
// checks, the latest health report, and the embedder and lock of the
// library sync. Built once at start-up and shared by every connection and
// background task.

#include "base/result.hpp"
#include "daemon/lib/gpu.hpp"
#include "daemon/lib/health.hpp"
#include "ml/model.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tamrow::daemon {

struct Engine {
  std::filesystem::path data_root;
  std::filesystem::path rag_dir;  // <data root>/rag
  std::filesystem::path pdf_worker_path;
  std::filesystem::path ml_worker_crate;
  std::filesystem::path ocr_worker_crate;

  GpuSlot gpu;  // the reranker slot, emptied by the GPU idle reaper

  mutable std::shared_mutex health_mutex;
  std::optional<HealthReport> health;

  std::mutex embedder_mutex;
  std::shared_ptr<ml::Embedder> embedder;  // loaded by the first sync

  // One library sync at a time in this process; the index's writer lock
  // keeps other processes out.
  std::mutex sync_mutex;
};

// `worker` is the WORKER argument; `exe` the daemon's own path, for the
// worker fallbacks.
std::shared_ptr<Engine> new_engine(const std::filesystem::path& data_root,
                                   const std::optional<std::filesystem::path>& worker,
                                   const std::optional<std::filesystem::path>& exe);

// Runs every check (bounded by `timeout` each), stores the report in the
// engine and returns it. Blocks: call it off the I/O threads.
HealthReport probe_health(Engine& engine, std::chrono::milliseconds timeout);

// The stored report, or the "not yet probed" placeholder.
HealthReport current_health(const Engine& engine);

// The embedder, loaded on first use (TAMROW_EMBEDDER, else the default).
Res<std::shared_ptr<ml::Embedder>> engine_embedder(Engine& engine);

}  // namespace tamrow::daemon
