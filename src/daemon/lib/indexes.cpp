/*
 * Counts, rebuilds and writes units of the unified index. The count asks only the registry, while
 * a rebuild first collects drafts from the workspace's graph and then sends them through the
 * active embedder in one batch. Both check that the workspace exists before they start.
 */
#include "daemon/lib/indexes.hpp"

#include "claims/kinds.hpp"
#include "daemon/lib/node_text.hpp"
#include "daemon/lib/workspaces.hpp"
#include "hypergraph-core/store.hpp"
#include "rag/index.hpp"
#include "rag/registry.hpp"
#include "rag/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <vector>

namespace tamrow::daemon {

EngineResult<std::uint64_t> workspace_index_docs(Engine& engine, const hypergraph::Ulid& workspace) {
  if (!workspace_exists(engine, workspace))
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{workspace.to_string()}});
  rag::UnitFilter filter;
  filter.corpus = rag::Corpus::Workspace;
  filter.project = workspace.to_string();
  auto ids = rag::select_unit_ids(*engine.rag->registry, filter);
  if (!ids) return tl::unexpected(EngineError::retrieval(fmt::format("invariant: {}", ids.error().message())));
  return static_cast<std::uint64_t>(ids->size());
}

EngineResult<std::uint32_t> rebuild_workspace_indexes(Engine& engine, const hypergraph::Ulid& workspace) {
  if (!workspace_exists(engine, workspace))
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{workspace.to_string()}});
  std::vector<rag::UnitDraft> units;
  {
    // Covers only the reading of the graph: the block ends before the batch is embedded and
    // written, so that slow work does not hold the stores.
    std::shared_lock lock(engine.workspace_stores_mutex);
    auto found = engine.workspace_stores.find(workspace);
    // Looked up again because the check above ran before this lock was held.
    if (found == engine.workspace_stores.end() || !found->second)
      return tl::unexpected(EngineError{engine_error::UnknownWorkspace{workspace.to_string()}});
    for (auto kind : kRebuildKinds) {
      auto nodes = found->second->list_nodes_by_kind(workspace, claims::static_kind(kind));
      if (!nodes) return tl::unexpected(EngineError::substrate(std::move(nodes.error())));
      for (const auto& node : *nodes)
        if (auto unit = node_index_text(workspace, node)) units.push_back(std::move(*unit));
    }
  }
  // Taken before the units are moved into the batch. A size of 4294967296 becomes 4294967295
  // instead of wrapping to 0.
  const auto indexed = static_cast<std::uint32_t>(
      std::min<std::size_t>(units.size(), std::numeric_limits<std::uint32_t>::max()));
  // With nothing to index, neither the embedder nor the index is touched.
  if (units.empty()) return indexed;
  auto embedder = active_embedder(engine);
  auto written = rag::sync_units_batch(*engine.rag, std::move(units), *embedder, false);
  if (!written) return tl::unexpected(EngineError::retrieval(fmt::format("invariant: {}", written.error().message())));
  return indexed;
}

EngineResult<void> write_index_batch(Engine& engine, std::vector<rag::UnitDraft> units, bool persist) {
  // The null test comes first because engine.rag is dereferenced below.
  if (!engine.rag || !index_writable(engine))
    return tl::unexpected(EngineError::retrieval("the retrieval index is written by another process"));
  auto embedder = active_embedder(engine);
  auto synced = rag::sync_units_batch(*engine.rag, std::move(units), *embedder, persist);
  if (!synced) return tl::unexpected(EngineError::retrieval(synced.error().message()));
  return {};
}

std::string index_status_json(std::uint64_t docs) {
  // Doubled braces print as single ones, and {0} puts the same count in both places: 5 gives
  // {"lex":{"docs":5},"dense":{"docs":5}}.
  return fmt::format(R"({{"lex":{{"docs":{0}}},"dense":{{"docs":{0}}}}})", docs);
}

}  // namespace tamrow::daemon
