/*
 * Keeps the daemon's workspaces: each is one SQLite file under the data root, an open store and a
 * schema registry, the last two held in two maps of the engine, each behind its own shared mutex.
 * At start-up rehydrate_workspaces scans the directory, fills both maps and feeds stored nodes to
 * the retrieval index. Later additions go through create_workspace, which makes the file and then
 * registers it. choose_workspace and the lookups answer from the maps and not from the disk, so
 * they depend on the scan having run.
 */
#include "daemon/lib/workspaces.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/lib/ml_ops.hpp"
#include "daemon/lib/node_text.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/schema_kind.hpp"
#include "hypergraph-core/store.hpp"
#include "paths/workspace.hpp"
#include "rag/index.hpp"
#include "rag/sync.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <thread>

namespace tamrow::daemon {

namespace {

constexpr const char* kTarget = "tamrow_daemon::engine";

// The stem when `name` ends in exactly ".sqlite" after a non-empty stem.
std::optional<std::string_view> sqlite_stem(std::string_view name) {
  // The last dot decides: "a.b.sqlite" gives "a.b", ".sqlite" gives nothing because its dot is at
  // 0, and "x.sqlite-wal" gives nothing because its ending is "sqlite-wal", which keeps SQLite's
  // side files out of the scan.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (name.substr(dot + 1) != "sqlite") return std::nullopt;
  return name.substr(0, dot);
}

}  // namespace

// The file name is the id's text plus ".sqlite"; rehydrate_workspaces parses the id back out of
// it, so the two must change together.
std::filesystem::path workspace_db_path(const Engine& engine, const hypergraph::Ulid& id) {
  return engine.data_root / "workspaces" / (id.to_string() + ".sqlite");
}

// True for an open store. A file that the scan skipped counts as absent here, though it is on
// disk.
bool workspace_exists(const Engine& engine, const hypergraph::Ulid& id) {
  std::shared_lock lock(engine.workspace_stores_mutex);
  return engine.workspace_stores.contains(id);
}

// The caller gets its own shared pointer, so the registry stays alive after the lock is released,
// even if the map entry is replaced meanwhile.
EngineResult<std::shared_ptr<hypergraph::SchemaRegistry>> lookup_workspace(const Engine& engine,
                                                                           const hypergraph::Ulid& id) {
  std::shared_lock lock(engine.workspace_schemas_mutex);
  auto it = engine.workspace_schemas.find(id);
  if (it == engine.workspace_schemas.end())
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{id.to_string()}});
  return it->second;
}

// Used by both the start-up scan and register_workspace, so a reopened workspace and a new one
// begin with the same registry state.
std::shared_ptr<hypergraph::SchemaRegistry> new_workspace_graph_state() {
  return std::make_shared<hypergraph::SchemaRegistry>(true);
}

// Takes ownership of the store. For an id already present, the old store is replaced and the
// registry starts afresh. The inner block releases the first lock before the second is taken, so
// this function holds one at a time.
void register_workspace(Engine& engine, const hypergraph::Ulid& id,
                        std::unique_ptr<hypergraph::HypergraphStore> store) {
  {
    std::unique_lock lock(engine.workspace_stores_mutex);
    engine.workspace_stores[id] = std::move(store);
  }
  std::unique_lock lock(engine.workspace_schemas_mutex);
  engine.workspace_schemas[id] = new_workspace_graph_state();
}

// Nobody can join the thread, so the task must own or share whatever it uses, and an exception
// that leaves it ends the process.
void detach_thread(std::function<void()> task) { std::thread(std::move(task)).detach(); }

// One bad file does not stop the scan: it is logged and passed over. The call itself fails when
// the directory exists but cannot be listed.
EngineResult<std::uint64_t> rehydrate_workspaces(Engine& engine) {
  const auto dir = engine.data_root / "workspaces";
  auto names = fs::list_dir(dir);
  if (!names) {
    // No directory yet means that no workspace was ever created under this root, which is a normal
    // first start.
    if (names.error().sys_errno() == ENOENT) return std::uint64_t{0};
    return tl::unexpected(EngineError::io(names.error().message()));
  }

  std::uint64_t count = 0;
  {
    // Both locks are held for the whole scan, embedding included, so other threads see the maps
    // before it or after it and never half filled. Code that needs both at once must also take
    // stores before schemas, or it could deadlock with this.
    std::unique_lock stores_lock(engine.workspace_stores_mutex);
    std::unique_lock schemas_lock(engine.workspace_schemas_mutex);
    for (const auto& name : *names) {
      const auto path = dir / name;
      auto stem = sqlite_stem(name);
      if (!stem || !text::is_valid_utf8(*stem)) continue;
      auto id = hypergraph::Ulid::parse(*stem);
      if (!id) {
        log::warn(kTarget, "ignoring non-workspace sqlite file", {{"file", path.string()}});
        continue;
      }
      auto store = paths::open_workspace_db(path);
      if (!store) {
        log::warn(kTarget, "failed to open workspace sqlite; skipping",
                  {{"file", path.string()}, {"error", store.error().text()}});
        continue;
      }
      std::vector<rag::UnitDraft> units;
      for (auto kind_name : kReindexKinds) {
        auto kind = hypergraph::SchemaKind::make(std::string(kind_name));
        if (!kind) continue;
        auto nodes = (*store)->list_nodes_by_kind(*id, *kind);
        if (!nodes) continue;  // the other kinds are still indexed
        for (const auto& node : *nodes) {
          if (auto unit = node_index_text(*id, node)) units.push_back(std::move(*unit));
        }
      }
      // The nodes were read above because this move empties the local store pointer. Registration
      // comes before indexing, so a workspace whose re-index fails is still open but is not
      // counted: with three good files and one failed re-index, three are registered and 2 is
      // returned.
      engine.workspace_stores[*id] = std::move(*store);
      engine.workspace_schemas[*id] = new_workspace_graph_state();
      if (units.empty()) {
        ++count;
        continue;
      }
      if (!index_writable(engine)) {
        log::warn(kTarget, "re-index failed; skipping",
                  {{"workspace", id->to_string()}, {"error", "the retrieval index is written by another process"}});
        continue;
      }
      auto embedder = active_embedder(engine);
      auto written = rag::sync_units_batch(*engine.rag, std::move(units), *embedder, true);
      if (!written) {
        log::warn(kTarget, "re-index failed; skipping",
                  {{"workspace", id->to_string()}, {"error", written.error().message()}});
        continue;
      }
      ++count;
    }
    // The index is saved once, after all workspaces, rather than once for each. A failed save is
    // only logged, because the stores are already open.
    if (!index_writable(engine)) {
      // Nothing was written; the other process persists its own.
    } else if (auto persisted = rag::persist_unified_index(*engine.rag); !persisted) {
      log::warn(kTarget, "persist unified index after rehydrate failed", {{"error", persisted.error().message()}});
    }
  }
  return count;
}

// True means the warm-up was handed to `detach`, not that it succeeded. The task holds its own
// copy of the worker handle and no reference to the engine.
bool start_ml_worker_warm_up(Engine& engine, const Detach& detach) {
  if (in_process_embedder_loaded(engine)) return false;
  detach([worker = engine.ml_worker] { warm_ml_worker(worker); });
  return true;
}

// Registration is the last step, so a failure to make the directory or open the database leaves
// both maps as they were.
EngineResult<hypergraph::Ulid> create_workspace(Engine& engine, const time::Clock& clock) {
  const auto id = hypergraph::Ulid::generate(clock);
  const auto path = workspace_db_path(engine, id);
  if (auto made = fs::create_dirs(path.parent_path()); !made) return tl::unexpected(EngineError::io(made.error().message()));
  auto store = paths::open_workspace_db(path);
  if (!store) return tl::unexpected(EngineError::substrate(std::move(store.error())));
  register_workspace(engine, id, std::move(*store));
  return id;
}

// A requested id must parse and already be open; it is never created. Without a request, a sole
// workspace is taken, several are an error that lists them, and none leads to a new one.
Res<hypergraph::Ulid> choose_workspace(Engine& engine, const std::optional<std::string>& requested) {
  if (requested) {
    auto id = hypergraph::Ulid::parse(*requested);
    if (!id) return failf("invalid --workspace id {}: invalid ULID: {}", *requested, ids::to_string(id.error()));
    if (!workspace_exists(engine, *id)) return failf("no workspace {} in this daemon root", id->to_string());
    return *id;
  }
  std::vector<hypergraph::Ulid> ids;
  {
    // The ids are copied so that this lock ends with the block. create_workspace below locks the
    // same mutex exclusively and would wait forever if this thread still held it.
    std::shared_lock lock(engine.workspace_stores_mutex);
    for (const auto& [id, store] : engine.workspace_stores) ids.push_back(id);
  }
  if (ids.size() == 1) return ids.front();
  if (ids.size() > 1) {
    std::string names;
    for (const auto& id : ids) {
      if (!names.empty()) names += ", ";
      names += id.to_string();
    }
    return failf("{} workspaces present; pass --workspace <id>. Candidates: {}", ids.size(), names);
  }
  auto created = create_workspace(engine);
  if (!created) return failf("{}", created.error().message());
  return *created;
}

}  // namespace tamrow::daemon
