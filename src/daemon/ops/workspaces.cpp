#include "daemon/ops/workspaces.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "daemon/ops/ml_ops.hpp"
#include "daemon/ops/node_text.hpp"
#include "daemon/process/setup.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/schema_kind.hpp"
#include "hypergraph-core/store.hpp"
#include "paths/workspace.hpp"
#include "rag/index.hpp"
#include "rag/registry.hpp"
#include "rag/sync.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace tamrow::daemon {

namespace {

constexpr const char* kWorkspacesTarget = "tamrow_daemon::engine";
constexpr std::chrono::seconds kReindexProgressEvery{5};

// The stem when `name` ends in exactly ".sqlite" after a non-empty stem.
std::optional<std::string_view> sqlite_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (name.substr(dot + 1) != "sqlite") return std::nullopt;
  return name.substr(0, dot);
}

using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  auto st = fs::stat_of(path);
  if (!st) return std::nullopt;
  return identity_of(*st);
}

// The workspace already over that file, if any. The caller holds
// workspace_stores_mutex.
std::optional<hypergraph::Ulid> workspace_over(const Engine& engine, const FileIdentity& file) {
  for (const auto& [id, recorded] : engine.workspace_files)
    if (recorded.identity == file) return id;
  return std::nullopt;
}

// The open-store bookkeeping below runs under open_stores.mutex, with
// either side of workspace_stores_mutex held so that the registry's keys
// stay as they are.

// `id` becomes the most recently used open store.
void mark_used(Engine::OpenStores& open, const hypergraph::Ulid& id) {
  if (auto it = open.at.find(id); it != open.at.end()) {
    open.order.splice(open.order.begin(), open.order, it->second);
    return;
  }
  open.order.push_front(id);
  open.at[id] = open.order.begin();
}

// Closes the least recently used stores that nobody holds until at most
// `keep` are open; a store in use stays open, so more may remain.
void close_idle_stores(Engine& engine, std::size_t keep) {
  auto& open = engine.open_stores;
  for (auto it = open.order.end(); it != open.order.begin() && open.order.size() > keep;) {
    --it;
    auto slot = engine.workspace_stores.find(*it);
    if (slot != engine.workspace_stores.end() && slot->second && slot->second.use_count() > 1) continue;
    if (slot != engine.workspace_stores.end()) slot->second.reset();
    open.at.erase(*it);
    it = open.order.erase(it);
  }
}

// A store opened over `file` once there is room for it. Opening takes
// descriptors that the connections and workers also take: when none can
// be had, every idle store is closed and the open tried once more.
hypergraph::HgResult<std::unique_ptr<hypergraph::HypergraphStore>> open_store_with_room(Engine& engine,
                                                                                       const std::filesystem::path& file) {
  if (engine.open_stores.limit != 0) close_idle_stores(engine, engine.open_stores.limit - 1);
  auto store = paths::open_workspace_db(file);
  if (!store && store.error().descriptor_shortage) {
    close_idle_stores(engine, 0);
    store = paths::open_workspace_db(file);
  }
  return store;
}

// Puts an opened store into its slot as the most recently used, closing
// idle ones beyond the limit.
std::shared_ptr<hypergraph::HypergraphStore> seat_store(Engine& engine, const hypergraph::Ulid& id,
                                                        std::shared_ptr<hypergraph::HypergraphStore> store) {
  // A new key only under the write side of workspace_stores_mutex; a
  // store opened again goes into its key's slot.
  auto slot = engine.workspace_stores.find(id);
  if (slot == engine.workspace_stores.end()) slot = engine.workspace_stores.emplace(id, nullptr).first;
  slot->second = std::move(store);
  mark_used(engine.open_stores, id);
  if (engine.open_stores.limit != 0) close_idle_stores(engine, engine.open_stores.limit);
  return slot->second;
}

// The graph file of a registered workspace; the caller holds
// workspace_stores_mutex.
std::filesystem::path workspace_db_path_locked(const Engine& engine, const hypergraph::Ulid& id) {
  if (auto it = engine.workspace_files.find(id); it != engine.workspace_files.end()) return it->second.path;
  return default_workspace_db_path(engine, id);
}

// Removes what a workspace creation that failed made: the graph file, when
// there was none before, with the log and shared-memory files beside it.
void remove_new_graph_file(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    std::filesystem::remove(path.native() + suffix, ignored);
  }
}

EngineError refuse_db_path(const std::filesystem::path& path, std::string_view why) {
  return EngineError::bad_request(fmt::format("db_path {}: {}", fs::display(path), why));
}

// Whether a regular file may become a workspace's graph: an empty file, an
// empty SQLite database, or one whose tables are all the graph's own (the
// nodes table with its columns). The file is read only: the database is
// opened read-only, and only after its header says it is one.
EngineResult<void> check_existing_graph_file(const std::filesystem::path& path, const struct stat& st) {
  if (st.st_size == 0) return {};
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL, 16 bytes
  auto fd = fs::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return tl::unexpected(refuse_db_path(path, fmt::format("cannot be read: {}", fd.error().message())));
  char head[sizeof kMagic] = {};
  const ssize_t n = ::read(fd->get(), head, sizeof head);
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kMagic, sizeof head) != 0)
    return tl::unexpected(refuse_db_path(path, "the file is not a SQLite database"));
  auto db = sqlite::Db::open(path, sqlite::OpenMode::ReadOnly);
  if (!db) return tl::unexpected(refuse_db_path(path, fmt::format("cannot be read: {}", db.error().message)));
  auto stmt = db->prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  if (!stmt) return tl::unexpected(refuse_db_path(path, fmt::format("cannot be read: {}", stmt.error().message)));
  static const std::set<std::string> kGraphTables = {"edge_targets", "edges", "nodes"};
  std::vector<std::string> tables;
  for (;;) {
    auto step = stmt->step();
    if (!step) return tl::unexpected(refuse_db_path(path, fmt::format("cannot be read: {}", step.error().message)));
    if (*step == sqlite::StepResult::Done) break;
    tables.push_back(stmt->column_text(0));
  }
  if (tables.empty()) return {};
  const bool all_graph =
      std::all_of(tables.begin(), tables.end(), [](const std::string& t) { return kGraphTables.contains(t); });
  bool has_nodes = false;
  if (all_graph) {
    auto a = db->table_has_column("nodes", "workspace_id");
    auto b = db->table_has_column("nodes", "content_hash");
    has_nodes = a && *a && b && *b;
  }
  if (!all_graph || !has_nodes) {
    std::string names;
    for (const auto& t : tables) names += (names.empty() ? "" : ", ") + t;
    return tl::unexpected(refuse_db_path(
        path, fmt::format("the database belongs to something else: it holds tables that are no workspace graph's ({})",
                          names)));
  }
  return {};
}

// A path a client chose for a graph file. The daemon writes there (the
// schema, its triggers, WAL mode), so only a place plainly meant for one is
// taken: an absolute path in a directory that exists (none is created),
// not a link, and either nothing yet or a file that is already a graph or
// an empty database.
EngineResult<void> check_client_db_path(const Engine& engine, const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos)
    return tl::unexpected(EngineError::substrate(
        hypergraph::HypergraphError::storage("unable to open database file: the path holds a NUL byte")));
  if (!path.is_absolute()) return tl::unexpected(refuse_db_path(path, "not an absolute path"));
  const auto parent = path.parent_path();
  auto dir = fs::stat_of(parent);
  if (!dir || !S_ISDIR(dir->st_mode))
    return tl::unexpected(
        refuse_db_path(path, fmt::format("its directory {} does not exist; no directory is created for a graph file",
                                         fs::display(parent))));
  auto st = fs::lstat_of(path);
  if (!st) {
    if (st.error().sys_errno() == ENOENT) return {};
    return tl::unexpected(refuse_db_path(path, st.error().message()));
  }
  if (S_ISLNK(st->st_mode)) return tl::unexpected(refuse_db_path(path, "a symbolic link is not followed"));
  if (S_ISDIR(st->st_mode)) return {};  // the open fails with the database's own text
  if (!S_ISREG(st->st_mode)) return tl::unexpected(refuse_db_path(path, "not a regular file"));
  {
    std::shared_lock lock(engine.workspace_stores_mutex);
    if (auto other = workspace_over(engine, identity_of(*st)))
      return tl::unexpected(refuse_db_path(path, fmt::format("already the graph file of workspace {}", other->to_string())));
  }
  return check_existing_graph_file(path, *st);
}

// Whether the index holds any unit of the workspace. A registry that
// cannot be read answers yes, so that the sync that follows reports it.
bool holds_workspace_units(const Engine& engine, const hypergraph::Ulid& id) {
  rag::UnitFilter filter;
  filter.corpus = rag::Corpus::Workspace;
  filter.project = id.to_string();
  auto ids = rag::select_unit_ids(*engine.rag->registry, filter);
  return !ids || !ids->empty();
}

// Says why start-up waits while a workspace is embedded again (another
// model, say): a line as the embedding starts, then one whenever 5 s have
// passed since the last, and one at the end.
class ReindexProgress {
 public:
  ReindexProgress(std::string workspace, const time::Clock& clock) : workspace_(std::move(workspace)), clock_(&clock) {}

  void operator()(const rag::SyncProgress& progress) {
    const auto* embed = std::get_if<rag::EmbedProgress>(&progress);
    if (embed == nullptr || embed->total == 0) return;
    const auto now = clock_->now();
    const bool first = !last_;
    const bool due = last_ && now >= last_->plus(kReindexProgressEvery);
    if (!first && !due && embed->done != embed->total) return;
    last_ = now;
    log::info(kWorkspacesTarget, fmt::format("re-indexed {} of {} units", embed->done, embed->total),
              {{"workspace", workspace_}});
  }

 private:
  std::string workspace_;
  const time::Clock* clock_;
  std::optional<time::UtcTime> last_;
};

// The number of the workspace's units when the index already holds them
// all as a re-index would leave them, so that it would write nothing; read
// through workspace_unit_digests, without building a node or a unit, which
// costs several times as much at start-up. Nothing when there is work,
// when the workspace has no indexable node, or when anything could not be
// read: the full re-index then runs and reports it.
// `read` is what read_workspaces_ahead found, when it ran.
std::optional<std::uint64_t> unchanged_workspace(Engine& engine, hypergraph::HypergraphStore& store,
                                                 const hypergraph::Ulid& id,
                                                 std::optional<std::vector<rag::UnitDigest>> read) {
  auto units = read ? hypergraph::HgResult<std::vector<rag::UnitDigest>>(std::move(*read))
                    : workspace_unit_digests(store, id);
  if (!units || units->empty()) return std::nullopt;
  auto unchanged =
      rag::unchanged_corpus(*engine.rag, *units, rag::Corpus::Workspace, id.to_string(), *active_embedder(engine));
  if (!unchanged) return std::nullopt;
  return *unchanged;
}

}  // namespace

std::filesystem::path default_workspace_db_path(const Engine& engine, const hypergraph::Ulid& id) {
  return engine.data_root / "workspaces" / (id.to_string() + ".sqlite");
}

std::filesystem::path workspace_db_path(const Engine& engine, const hypergraph::Ulid& id) {
  std::shared_lock lock(engine.workspace_stores_mutex);
  return workspace_db_path_locked(engine, id);
}

std::size_t open_store_limit(std::uint64_t descriptor_limit) {
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_limit, std::uint64_t{1} << 20));
  const std::size_t beside = descriptors_beside_connections(limit);
  if (beside <= kReservedDescriptors + kDescriptorsPerStore) return 1;
  return (beside - kReservedDescriptors) / kDescriptorsPerStore;
}

std::size_t open_store_limit_from_rlimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return open_store_limit(std::uint64_t{1} << 20);
  return open_store_limit(rl.rlim_cur);
}

EngineResult<std::shared_ptr<hypergraph::HypergraphStore>> workspace_store_locked(Engine& engine,
                                                                                  const hypergraph::Ulid& id) {
  auto slot = engine.workspace_stores.find(id);
  if (slot == engine.workspace_stores.end())
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{id.to_string()}});
  std::lock_guard lock(engine.open_stores.mutex);
  if (slot->second) {
    mark_used(engine.open_stores, id);
    return slot->second;
  }
  // Closed to make room for others: opened again from its file, which must
  // still be there (an open would make an empty graph in its place).
  const auto file = workspace_db_path_locked(engine, id);
  if (auto st = fs::stat_of(file); !st && st.error().sys_errno() == ENOENT)
    return tl::unexpected(EngineError::substrate(hypergraph::HypergraphError::storage(
        fmt::format("the graph file {} of workspace {} is gone", fs::display(file), id.to_string()))));
  auto store = open_store_with_room(engine, file);
  if (!store) return tl::unexpected(EngineError::of_store(std::move(store.error()), fmt::format("open workspace {}", id.to_string())));
  return seat_store(engine, id, std::move(*store));
}

EngineResult<std::shared_ptr<hypergraph::HypergraphStore>> workspace_store(Engine& engine, const hypergraph::Ulid& id) {
  std::shared_lock lock(engine.workspace_stores_mutex);
  return workspace_store_locked(engine, id);
}

std::size_t open_workspace_stores(Engine& engine) {
  std::lock_guard lock(engine.open_stores.mutex);
  return engine.open_stores.order.size();
}

bool workspace_exists(const Engine& engine, const hypergraph::Ulid& id) {
  std::shared_lock lock(engine.workspace_stores_mutex);
  return engine.workspace_stores.contains(id);
}

EngineResult<std::shared_ptr<hypergraph::SchemaRegistry>> lookup_workspace(const Engine& engine,
                                                                           const hypergraph::Ulid& id) {
  std::shared_lock lock(engine.workspace_schemas_mutex);
  auto it = engine.workspace_schemas.find(id);
  if (it == engine.workspace_schemas.end())
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{id.to_string()}});
  return it->second;
}

std::shared_ptr<hypergraph::SchemaRegistry> new_workspace_graph_state() {
  return std::make_shared<hypergraph::SchemaRegistry>(true);
}

EngineResult<void> register_workspace_once(Engine& engine, const hypergraph::Ulid& id,
                                           std::unique_ptr<hypergraph::HypergraphStore> store,
                                           const std::filesystem::path& file) {
  const auto identity = file_identity(file);
  {
    std::unique_lock lock(engine.workspace_stores_mutex);
    if (identity) {
      auto other = workspace_over(engine, *identity);
      if (other && *other != id)
        return tl::unexpected(refuse_db_path(file, fmt::format("already the graph file of workspace {}", other->to_string())));
    }
    engine.workspace_files[id] = Engine::WorkspaceFile{file, identity};
    std::lock_guard open(engine.open_stores.mutex);
    seat_store(engine, id, std::move(store));
  }
  std::unique_lock lock(engine.workspace_schemas_mutex);
  engine.workspace_schemas[id] = new_workspace_graph_state();
  return {};
}

void detach_thread(std::function<void()> task) { std::thread(std::move(task)).detach(); }

hypergraph::HgResult<std::vector<rag::UnitDigest>> workspace_unit_digests(hypergraph::HypergraphStore& store,
                                                                          const hypergraph::Ulid& id) {
  const std::string project = id.to_string();
  std::vector<rag::UnitDigest> units;
  for (auto kind_name : kReindexKinds) {
    const auto keys = index_text_keys(kind_name);
    if (keys.empty()) continue;
    auto kind = hypergraph::SchemaKind::make(std::string(kind_name));
    if (!kind) return tl::unexpected(std::move(kind.error()));
    auto scanned = store.scan_node_attr_strings(
        id, *kind, keys, [&](std::string_view node, std::span<const std::optional<std::string>> values) {
          if (auto text = index_text_of(kind_name, values))
            units.push_back(rag::unit_digest(rag::Corpus::Workspace, project, kind_name, node, 0, *text));
        });
    if (!scanned) return tl::unexpected(std::move(scanned.error()));
  }
  return units;
}

WorkspacesAhead read_workspaces_ahead(const std::filesystem::path& data_root, std::size_t keep_open) {
  WorkspacesAhead out;
  std::size_t kept = 0;
  const auto dir = data_root / "workspaces";
  auto names = fs::list_dir(dir);
  if (!names) return out;
  for (const auto& name : *names) {
    auto stem = sqlite_stem(name);
    if (!stem || !text::is_valid_utf8(*stem)) continue;
    auto id = hypergraph::Ulid::parse(*stem);
    if (!id) continue;
    auto store = paths::open_workspace_db(dir / name);
    if (!store) continue;
    auto digests = workspace_unit_digests(**store, *id);
    WorkspaceAhead& read = out[*id];
    // The rest are read and closed: rehydration opens them again in turn.
    if (kept < keep_open) {
      read.store = std::move(*store);
      ++kept;
    }
    if (digests) read.digests = std::move(*digests);
  }
  return out;
}

EngineResult<std::uint64_t> rehydrate_workspaces(Engine& engine, const time::Clock& clock, WorkspacesAhead ahead) {
  const auto dir = engine.data_root / "workspaces";
  auto names = fs::list_dir(dir);
  if (!names) {
    if (names.error().sys_errno() == ENOENT) return std::uint64_t{0};
    return tl::unexpected(EngineError::io(names.error().message()));
  }

  std::uint64_t count = 0;
  bool index_changed = false;
  {
    std::unique_lock stores_lock(engine.workspace_stores_mutex);
    std::unique_lock schemas_lock(engine.workspace_schemas_mutex);
    for (const auto& name : *names) {
      const auto path = dir / name;
      auto stem = sqlite_stem(name);
      if (!stem || !text::is_valid_utf8(*stem)) continue;
      auto id = hypergraph::Ulid::parse(*stem);
      if (!id) {
        log::warn(kWorkspacesTarget, "ignoring non-workspace sqlite file", {{"file", path.string()}});
        continue;
      }
      // A workspace registered already (this is a second pass, after the
      // index became this process's) keeps its store and its kind schemas.
      // Held for this workspace's turn, so that opening the next one may
      // close it.
      std::shared_ptr<hypergraph::HypergraphStore> store;
      if (engine.workspace_stores.contains(*id)) {
        auto known = workspace_store_locked(engine, *id);
        if (!known) {
          log::warn(kWorkspacesTarget, "failed to open workspace sqlite; skipping",
                    {{"file", path.string()}, {"error", known.error().message()}});
          continue;
        }
        store = std::move(*known);
      } else {
        std::lock_guard open(engine.open_stores.mutex);
        auto read = ahead.find(*id);
        auto fresh = read != ahead.end() && read->second.store
                         ? hypergraph::HgResult<std::unique_ptr<hypergraph::HypergraphStore>>(std::move(read->second.store))
                         : open_store_with_room(engine, path);
        if (!fresh) {
          log::warn(kWorkspacesTarget, "failed to open workspace sqlite; skipping",
                    {{"file", path.string()}, {"error", fresh.error().text()}});
          continue;
        }
        store = seat_store(engine, *id, std::move(*fresh));
        engine.workspace_files[*id] = Engine::WorkspaceFile{path, file_identity(path)};
        engine.workspace_schemas[*id] = new_workspace_graph_state();
      }
      std::optional<std::vector<rag::UnitDigest>> read_ahead;
      if (auto read = ahead.find(*id); read != ahead.end()) read_ahead = std::move(read->second.digests);
      if (index_writable(engine) && unchanged_workspace(engine, *store, *id, std::move(read_ahead))) {
        ++count;
        continue;
      }
      std::vector<rag::UnitDraft> units;
      // Only the kinds read in full may lose units: a kind whose listing
      // failed says nothing about which of its nodes are gone.
      std::vector<std::string> listed_kinds;
      for (auto kind_name : kReindexKinds) {
        auto kind = hypergraph::SchemaKind::make(std::string(kind_name));
        if (!kind) continue;
        auto nodes = store->list_nodes_by_kind(*id, *kind);
        if (!nodes) continue;  // the other kinds are still indexed
        listed_kinds.emplace_back(kind_name);
        for (const auto& node : *nodes) {
          if (auto unit = node_index_text(*id, node)) units.push_back(std::move(*unit));
        }
      }
      // Without indexable nodes there is work only when the index still
      // holds units of the workspace, whose nodes are gone.
      if (units.empty() && !holds_workspace_units(engine, *id)) {
        ++count;
        continue;
      }
      if (!index_writable(engine)) {
        if (units.empty()) {
          ++count;
          continue;
        }
        log::warn(kWorkspacesTarget, "re-index failed; skipping",
                  {{"workspace", id->to_string()}, {"error", "the retrieval index is written by another process"}});
        continue;
      }
      // A unit whose registry row has the text's digest, the embedder's
      // model and dimension, and whose vector is held, is left as it is:
      // only new and changed units are embedded. Units whose node is gone
      // (an ingest stopped between its index write and its graph write)
      // are removed.
      auto embedder = active_embedder(engine);
      rag::SyncOptions options;
      options.project = id->to_string();
      options.kinds = std::move(listed_kinds);
      // Each node is indexed as it was written, however often its text
      // recurs; the write paths drop nothing either.
      options.keep_recurring = true;
      // The graph was read whole, so a large drop is nodes that are gone,
      // not a source read in part.
      options.force = true;
      options.progress = ReindexProgress(id->to_string(), clock);
      auto report = rag::sync_corpus(*engine.rag, std::move(units), rag::Corpus::Workspace, *embedder, options);
      if (!report) {
        log::warn(kWorkspacesTarget, "re-index failed; skipping",
                  {{"workspace", id->to_string()}, {"error", report.error().message()}});
        continue;
      }
      if (report->added != 0 || report->removed != 0) index_changed = true;
      ++count;
    }
    // The dense file is rewritten whole: not when nothing was written.
    if (index_changed) {
      if (auto persisted = rag::persist_unified_index(*engine.rag); !persisted) {
        log::warn(kWorkspacesTarget, "persist unified index after rehydrate failed",
                  {{"error", persisted.error().message()}});
        engine.index_unsaved.store(true);  // the index saver tries again
      }
    }
  }
  return count;
}

bool start_ml_worker_warm_up(Engine& engine, const Detach& detach) {
  if (in_process_embedder_loaded(engine)) return false;
  detach([worker = engine.ml_worker] { warm_ml_worker(worker); });
  return true;
}

EngineResult<hypergraph::Ulid> create_workspace(Engine& engine, const std::optional<std::filesystem::path>& db_path,
                                                const time::Clock& clock) {
  const auto id = hypergraph::Ulid::generate(clock);
  std::filesystem::path path;
  if (db_path) {
    if (auto ok = check_client_db_path(engine, *db_path); !ok) return tl::unexpected(std::move(ok.error()));
    path = *db_path;
  } else {
    path = default_workspace_db_path(engine, id);
    if (auto made = fs::hold_private_tree(engine.data_root, path.parent_path(), fs::MissingDirs::Create); !made) {
      // Its folders cannot be looked at for want of a descriptor: a moment's
      // shortage, as for the store itself.
      const int err = made.error().sys_errno();
      if (err == EMFILE || err == ENFILE)
        return tl::unexpected(EngineError{engine_error::OutOfDescriptors{"create a workspace"}});
      return tl::unexpected(EngineError::io(made.error().message()));
    }
  }
  // What this creation makes is taken back when it fails: a workspace
  // that was answered with an error is not left on disk.
  const bool made_here = !fs::lstat_of(path);
  auto undo = [&](EngineError error) {
    if (made_here) remove_new_graph_file(path);
    return tl::unexpected(std::move(error));
  };
  hypergraph::HgResult<std::unique_ptr<hypergraph::HypergraphStore>> store;
  {
    std::shared_lock lock(engine.workspace_stores_mutex);
    std::lock_guard open(engine.open_stores.mutex);
    store = open_store_with_room(engine, path);
  }
  if (!store) return undo(EngineError::of_store(std::move(store.error()), "create a workspace"));
  if (auto registered = register_workspace_once(engine, id, std::move(*store), path); !registered)
    return undo(std::move(registered.error()));
  return id;
}

EngineResult<void> register_kind_schema(Engine& engine, const hypergraph::Ulid& workspace, const std::string& kind,
                                        nlohmann::json schema) {
  if (!hypergraph::is_valid_schema_kind(kind))
    return tl::unexpected(EngineError::bad_request(
        fmt::format("kind: {}", hypergraph::HypergraphError::malformed_schema_kind(kind).text())));
  auto state = lookup_workspace(engine, workspace);
  if (!state) return tl::unexpected(std::move(state.error()));
  // Compiled once here to prove it usable; every later write compiles it
  // again under the validator's own limits.
  auto stored = (*state)->register_node_schema(kind, std::move(schema));
  if (!stored) {
    if (stored.error().kind == hypergraph::HypergraphError::Kind::SchemaCompile)
      return tl::unexpected(EngineError::bad_request(stored.error().text()));
    return tl::unexpected(EngineError::substrate(std::move(stored.error())));
  }
  return {};
}

Res<hypergraph::Ulid> choose_workspace(Engine& engine, const std::optional<std::string>& requested,
                                       const std::function<Res<hypergraph::Ulid>()>& create) {
  if (requested) {
    auto id = hypergraph::Ulid::parse(*requested);
    if (!id) return failf("invalid --workspace id {}: invalid ULID: {}", *requested, ids::to_string(id.error()));
    if (!workspace_exists(engine, *id)) return failf("no workspace {} in this daemon root", id->to_string());
    return *id;
  }
  std::vector<hypergraph::Ulid> ids;
  {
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
  if (create) return create();
  auto created = create_workspace(engine);
  if (!created) return failf("{}", created.error().message());
  return *created;
}

}  // namespace tamrow::daemon
