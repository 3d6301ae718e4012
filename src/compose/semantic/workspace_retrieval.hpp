#pragma once
// A project workspace's own retrieval index, for the semantic layer when
// there is no unified index: the full-text index `<id>.fts5/` and the dense
// store beside the workspace substrate `<id>.sqlite`, both under
// `<data root>/workspaces/`.
//
// The compose path only reads, so the index is opened read-only: no writer,
// no lock, nothing created. Any number of commands may open the same
// workspace at once, and a directory without an index reads as empty.

#include "base/files.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "compose/layers/timed_layer.hpp"
#include "ml/model.hpp"
#include "retrieval/dense.hpp"
#include "retrieval/error.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::compose {

// Inside `<id>.fts5/`: one SQLite database holding one FTS5 table.
inline constexpr const char* kWorkspaceFullTextDb = "index.sqlite";
inline constexpr const char* kWorkspaceFullTextTable = "workspace_text";
// Recorded in the index; an index with another marker is not read.
inline constexpr const char* kWorkspaceFullTextSchema =
    "tamrow workspace full-text 1: fts5(text; node_id, kind unindexed) unicode61";
inline constexpr const char* kSchemaMismatch = "An index exists but the schema does not match.";

struct WorkspaceRetrieval {
  fs::Path index_dir;
  // Absent when the directory holds no index yet: searches find nothing.
  std::optional<sqlite::Db> fulltext;
  std::mutex fulltext_mutex;
  std::unique_ptr<retrieval::DenseStore> dense;
  std::shared_ptr<const ml::Embedder> embedder;
};

using DataRootResolver = std::function<Res<fs::Path>()>;

// Finds the workspace id in `<project>/.tamrow/workspace.json` and opens the
// workspace's index read-only. Missing pieces are Unavailable (with the first
// missing one named); an index that cannot be read is QueryFailed
// ("open retrieval index: …").
Result<std::shared_ptr<WorkspaceRetrieval>, LayerError> open_workspace_retrieval(
    const fs::Path& project_root, std::shared_ptr<const ml::Embedder> embedder,
    const DataRootResolver& data_root = {});

// One document of the workspace full-text index.
struct WorkspaceDocument {
  std::string node_id;
  std::string kind;
  std::string text;
};

// Writes the index into `dir` (creating it and the schema when missing); for
// the indexing side and for fixtures.
Status write_workspace_fulltext(const fs::Path& dir, const std::vector<WorkspaceDocument>& docs);

}  // namespace tamrow::compose
