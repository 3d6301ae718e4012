#pragma once
// The code store of one Cargo workspace: where it lives under the data root,
// its workspace-id sidecar, opening it, and the files a fresh start removes.
//
//   <data root>/rust/<key>/store.sqlite       the code graph (graph store format)
//   <data root>/rust/<key>/workspace_id.txt   the workspace id, ULID text
//   <data root>/rust/<key>/code_dense.*       the semantic index files
//   <data root>/rust/<key>/index.lock         held by the one index run at a time
//
// The key is the first 16 hex digits of BLAKE3 over the canonical workspace
// root, so one workspace reached through a link and through its real path
// shares one store.

#include "base/ids.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "hypergraph-core/store.hpp"
#include "rust-indexer/error.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tamrow::rust_indexer {

using Path = std::filesystem::path;

struct CodeStorePaths {
  Path dir;      // <data root>/rust/<key>
  Path store;    // dir/store.sqlite
  Path sidecar;  // dir/workspace_id.txt
  Path lock;     // dir/index.lock
  std::string key;
};

// The workspace root made absolute with links, "." and ".." resolved; the
// empty path stands for the current directory. When the root cannot be
// resolved (it does not exist), its text as given. Invalid UTF-8 becomes
// U+FFFD.
std::string canonical_root_text(const Path& workspace_root);
// 16 lower-case hex digits: the start of BLAKE3 over the canonical root text.
std::string workspace_key(const Path& workspace_root);

// The store's files for a workspace, under `data_root` (resolved by the
// caller: a data root that cannot be resolved is the caller's error).
CodeStorePaths code_store_paths(const Path& data_root, const Path& workspace_root);

// The sidecar's workspace id, white space around it trimmed.
// MissingWorkspaceIdSidecar / InvalidWorkspaceId.
IxResult<ids::Ulid> read_workspace_id_sidecar(const Path& sidecar);
// Replaces the sidecar atomically with the id's text (no line end); Io on failure.
IxStatus write_workspace_id_sidecar(const Path& sidecar, const ids::Ulid& workspace_id);

// Opens (creating when missing) the SQLite file with write-ahead logging,
// NORMAL sync and a 30 s busy timeout. A path SQLite cannot take (a NUL
// byte) is an open failure.
sqlite::SqlRes<sqlite::Db> open_store_db(const Path& store);

// An open code store: the graph over store.sqlite and the workspace id its
// rows carry. One thread at a time (the graph store serialises its calls).
struct CodeStore {
  std::unique_ptr<hypergraph::HypergraphStore> graph;
  ids::Ulid workspace_id;
  // store.sqlite, for the few questions one SQL count answers faster than
  // reading every node; empty when the store was opened some other way.
  Path file{};
};

// Opens the store of a workspace that has been indexed: NoIndex when there
// is no store file, the sidecar errors, Substrate when SQLite or the schema
// step fails. Nothing is created.
IxResult<CodeStore> open_code_store(const Path& data_root, const Path& workspace_root);

// Opens store.sqlite for writing (creating it when missing) and applies the
// graph schema. Errors carry SQLite's text.
Res<std::unique_ptr<hypergraph::HypergraphStore>> create_or_open_graph(const Path& store);

// The files of this system in a store directory: store.sqlite with its
// -wal, -shm and -journal companions, the sidecar and every code_dense.*
// file. The lock file and anything else in the directory are not listed.
Res<std::vector<Path>> owned_store_files(const CodeStorePaths& paths);

// Removes every file of owned_store_files. The first failure stops with
// "failed to remove <path>: <cause>".
Status remove_owned_store_files(const CodeStorePaths& paths);

}  // namespace tamrow::rust_indexer
