#pragma once
// The workspace registry: which workspaces this daemon serves, each an
// append-only graph in <data root>/workspaces/<id>.sqlite. Rehydration
// rebuilds the registry from those files at start-up and brings the
// unified retrieval index in step with their nodes' text; creation adds one.
// A workspace stays registered until the process ends.

#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "hypergraph-core/error.hpp"
#include "hypergraph-core/ids.hpp"
#include "hypergraph-core/store.hpp"
#include "rag/sync.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::hypergraph {
class SchemaRegistry;
}  // namespace tamrow::hypergraph

namespace tamrow::daemon {

// The node kinds whose text goes into the unified index, in listing order.
inline constexpr std::array<std::string_view, 12> kReindexKinds = {
    "tamrow.claim.assertion", "tamrow.evidence.pdf_span", "tamrow.evidence.ocr_block", "tamrow.code.doc_block",
    "tamrow.code.fn",         "tamrow.code.struct",       "tamrow.code.enum",          "tamrow.code.trait",
    "tamrow.code.module",     "tamrow.code.type_alias",   "tamrow.code.constant",      "tamrow.code.static"};

// <data root>/workspaces/<ID>.sqlite
std::filesystem::path default_workspace_db_path(const Engine& engine, const hypergraph::Ulid& id);
// The graph file of a registered workspace (the client's db_path when it
// gave one), else the default one. Takes workspace_stores_mutex briefly:
// not to be called while holding it.
std::filesystem::path workspace_db_path(const Engine& engine, const hypergraph::Ulid& id);

bool workspace_exists(const Engine& engine, const hypergraph::Ulid& id);

// How many workspace stores stay open at once under a limit of
// `descriptor_limit` open files: the stores share what the connections
// leave (descriptors_beside_connections) with the index, the logs and the
// workers, which keep kReservedDescriptors of it; a store holds two or
// three descriptors for its writer's connection, its log copier's and each
// reader's at work, kDescriptorsPerStore as a rule. At least 1.
inline constexpr std::size_t kDescriptorsPerStore = 8;
inline constexpr std::size_t kReservedDescriptors = 64;
std::size_t open_store_limit(std::uint64_t descriptor_limit);
// The same under this process's soft RLIMIT_NOFILE.
std::size_t open_store_limit_from_rlimit();

// The store of a registered workspace, open: a store closed to make room
// for others is opened again (the least recently used idle ones closed
// first to stay within the engine's limit). While the caller keeps the
// reference the store is never closed. UnknownWorkspace; OutOfDescriptors
// when no descriptor could be had for it even with every idle store
// closed; Substrate when its file is gone or no longer opens. The caller
// holds either side of workspace_stores_mutex.
EngineResult<std::shared_ptr<hypergraph::HypergraphStore>> workspace_store_locked(Engine& engine,
                                                                                  const hypergraph::Ulid& id);
// The same, taking the read side of workspace_stores_mutex for the lookup.
EngineResult<std::shared_ptr<hypergraph::HypergraphStore>> workspace_store(Engine& engine, const hypergraph::Ulid& id);
// How many workspace stores are open now.
std::size_t open_workspace_stores(Engine& engine);

// The workspace's schema registry, or UnknownWorkspace with its id.
EngineResult<std::shared_ptr<hypergraph::SchemaRegistry>> lookup_workspace(const Engine& engine,
                                                                           const hypergraph::Ulid& id);

// A new, empty, open-world schema registry.
std::shared_ptr<hypergraph::SchemaRegistry> new_workspace_graph_state();

// Adds an opened store over `file`: into workspace_stores (as the most
// recently used, closing idle ones beyond the limit), then a new
// schema registry into workspace_schemas, one lock at a time. A previous
// entry of the same id is replaced. Refused (BadRequest, nothing
// registered) when another id already stands over that file: two ids over
// one file would mix their graphs.
EngineResult<void> register_workspace_once(Engine& engine, const hypergraph::Ulid& id,
                                           std::unique_ptr<hypergraph::HypergraphStore> store,
                                           const std::filesystem::path& file);

// Runs `task` without waiting for it (the ML worker warm-up).
using Detach = std::function<void(std::function<void()> task)>;
// A thread of its own, detached.
void detach_thread(std::function<void()> task);

// The digest of every unit the workspace's graph gives the index (the
// units rehydration would build from its nodes of kReindexKinds), read
// from the strings of the stored rows that make each node's index text,
// without building the nodes or their units.
hypergraph::HgResult<std::vector<rag::UnitDigest>> workspace_unit_digests(hypergraph::HypergraphStore& store,
                                                                          const hypergraph::Ulid& id);

// A workspace's graph file opened, and the digests of its units read
// (nothing when they could not be), before the engine exists: start-up
// reads the graphs while the index opens.
struct WorkspaceAhead {
  std::unique_ptr<hypergraph::HypergraphStore> store;
  std::optional<std::vector<rag::UnitDigest>> digests;
};
using WorkspacesAhead = std::map<hypergraph::Ulid, WorkspaceAhead>;
// Every <ID>.sqlite under <data root>/workspaces that opens, with its
// units' digests, the first `keep_open` of them with their store still
// open; the files that do not open are left to rehydration, which reports
// them. A directory that cannot be listed gives none.
WorkspacesAhead read_workspaces_ahead(const std::filesystem::path& data_root,
                                      std::size_t keep_open = open_store_limit_from_rlimit());

// Registers every <ID>.sqlite under <data root>/workspaces that opens, and
// brings the unified index in step with the text of its indexable nodes:
// a unit stored with the same text digest, model and dimension and holding
// its vector is left alone; new and changed units are embedded (another
// model re-embeds them all), with a progress line "re-indexed N of M
// units" at the start, at most 5 s apart on `clock` and at the end; units
// whose node is gone are removed. Another dimension is refused ("rebuild
// the index") and the index kept. The index is saved once at the end, and
// only when something was written. The number of workspaces registered
// whose re-indexing succeeded or had nothing to do. A missing directory is
// 0; a directory that cannot be listed is Io. Files that are not
// workspaces, or do not open, are skipped with a warning; a failed
// re-index leaves the workspace registered and uncounted. Run again, it
// registers the files that are new and keeps the store and kind schemas
// of every workspace registered already. A workspace in `ahead` is taken
// as read there: its store is registered and its digests compared, with
// no second read of its file.
EngineResult<std::uint64_t> rehydrate_workspaces(Engine& engine, const time::Clock& clock = time::system_clock(),
                                                 WorkspacesAhead ahead = {});

// Both run modes call this once, right after rehydration: unless the
// in-process embedder is already loaded, the ML worker's warm-up starts
// through `detach`, so that the worker process and its models come up in
// the background rather than inside the first embedding or entailment
// request. True when it was started.
bool start_ml_worker_warm_up(Engine& engine, const Detach& detach = detach_thread);

// A new workspace: a fresh id, its store created and registered. A
// creation that fails takes back the graph file it made (OutOfDescriptors
// when no descriptor could be had for it). Its graph
// file is <data root>/workspaces/<ID>.sqlite, or `db_path`, which a client
// chose and so must be an absolute path whose directory exists, not a
// symbolic link, and nothing yet, an empty file or database, or a graph
// file no other workspace stands over (else BadRequest "db_path {}: ...",
// with nothing created or registered). A directory there fails to open
// (Substrate).
EngineResult<hypergraph::Ulid> create_workspace(Engine& engine,
                                                const std::optional<std::filesystem::path>& db_path = std::nullopt,
                                                const time::Clock& clock = time::system_clock());

// Registers the JSON Schema that nodes of `kind` written to the workspace
// from now on must satisfy, replacing an earlier one; held in memory only.
// BadRequest "kind: schema kind '{}' is malformed; ..." before the
// workspace is looked up, UnknownWorkspace, BadRequest "failed to compile
// JSON Schema for kind '{}': {}", or Substrate (the registry's lock
// poisoned).
EngineResult<void> register_kind_schema(Engine& engine, const hypergraph::Ulid& workspace, const std::string& kind,
                                        nlohmann::json schema);

// The one workspace an MCP session serves: the requested one, which must be
// registered ("invalid --workspace id {}: {}", "no workspace {} in this
// daemon root"); else the only registered one; else a new one, made by
// `create` (a daemon that serves the data root makes it for a session that
// sends it its calls), or here when none is given. Several and none
// requested is an error naming them ("{} workspaces present; pass
// --workspace <id>. Candidates: {}").
Res<hypergraph::Ulid> choose_workspace(Engine& engine, const std::optional<std::string>& requested,
                                       const std::function<Res<hypergraph::Ulid>()>& create = {});

}  // namespace tamrow::daemon
