#pragma once
// The composer wired to one project: its semantic source (the unified index
// or the project's own workspace index), the code layer over the project's
// Cargo workspace and the Lean layer over the ingested Lean projects. Both
// `tamrow compose` and the daemon's compose tool answer through it.

#include "base/files.hpp"
#include "base/result.hpp"
#include "compose/pack/pack.hpp"
#include "ml/model.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::compose {

struct WorkspaceCompose {
  // The project root.
  fs::Path workspace;
  // Set when the project root cannot be used (why): the semantic and code
  // layers are then unavailable with that reason, and nothing walks it.
  std::optional<std::string> workspace_unusable;
  // Where the code stores, the Lean projects and the unified index live;
  // when it could not be resolved (the error's text), the layers that need
  // it are unavailable with that reason rather than looking anywhere else.
  Result<fs::Path, std::string> data_root;
  std::shared_ptr<const ml::Embedder> embedder;
  // True: the unified index under `<data root>/rag` when it exists, else the
  // project's own index. False: the project's own index only.
  bool unified_index_first = true;
  // Leaves the total time out of the pack.
  bool deterministic = false;
};

// Runs the three layers at once, each on a thread of its own, and waits for
// all three. Never fails: a layer that cannot answer says why in its status.
EvidencePack compose_workspace(const WorkspaceCompose& setup, std::string_view query,
                               std::optional<std::uint64_t> top_k);

}  // namespace tamrow::compose
