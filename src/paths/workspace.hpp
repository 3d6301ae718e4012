#pragma once
// Opening a project's workspace directory (.tamrow/): workspace.json names
// the workspace, tamrow.db holds its append-only graph, objects/ is created
// with it. The record returned lives for one command; dropping it closes the
// database connection.

#include "base/json.hpp"
#include "core/error.hpp"
#include "hypergraph-core/error.hpp"
#include "hypergraph-core/ids.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tamrow::hypergraph {
class HypergraphStore;
}

namespace tamrow::paths {

struct WorkspaceMetadata {
  std::string id;  // a ULID when written by `init`; read as any string
  std::string name;
  std::int64_t created_at = 0;  // whole seconds since the epoch
  friend bool operator==(const WorkspaceMetadata&, const WorkspaceMetadata&) = default;
};

// One JSON object: `id`, `name` (strings) and `created_at` (a signed 64-bit
// integer) required, unknown keys skipped, a repeated key refused, nothing
// but whitespace after it. The array form is refused.
json::JResult<WorkspaceMetadata> read_workspace_metadata(std::string_view text);

struct Workspace {
  std::filesystem::path project_root;  // as the caller gave it
  WorkspaceMetadata metadata;
  std::unique_ptr<hypergraph::HypergraphStore> store;
  // Empty on open; filled by later operations that map stable text keys
  // (citation keys, claim labels) to the graph rows they recorded.
  std::map<std::string, hypergraph::NodeId> node_cache;
  std::map<std::string, hypergraph::EdgeId> edge_cache;
  std::filesystem::path objects_dir;

  Workspace();
  Workspace(Workspace&&) noexcept;
  Workspace& operator=(Workspace&&) noexcept;
  ~Workspace();
};

// Opens (creating when missing) the graph file with the write-ahead log,
// synchronous=NORMAL and a 30 s busy timeout, and applies whatever of the
// graph schema it lacks.
hypergraph::HgResult<std::unique_ptr<hypergraph::HypergraphStore>> open_workspace_db(
    const std::filesystem::path& db_path);

// Opens the workspace of `project_dir` (resolve_workspace_dir picks the
// directory). Missing or unreadable workspace.json: WorkspaceNotFound with
// its path; invalid: Serde; graph file: Hypergraph; objects/: Io. Never
// writes workspace.json.
core::CoreResult<Workspace> open_workspace(const std::filesystem::path& project_dir);

}  // namespace tamrow::paths
