/*
 * Answers questions about a workspace's Rust code graph by passing its store to the rust_indexer
 * query functions and turning their results into engine values or errors. The public reads go
 * through with_store, which takes the shared lock, finds the store, runs the given callable and
 * reports its failure as Substrate. Because of that mapping, outcomes that are not store failures,
 * such as a missing item or a node of the wrong kind, are worked out by the callers from what
 * comes back. is_code_node_kind touches no store and needs no lock.
 */
#include "daemon/ops/code_graph.hpp"
#include "daemon/ops/workspaces.hpp"

#include "hypergraph-core/store.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/code_query_exec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <shared_mutex>

namespace tamrow::daemon {

namespace {

namespace ri = rust_indexer;

// Runs `read` on the workspace's store under the registry's read side.
template <class F>
auto with_store(Engine& engine, const hypergraph::Ulid& workspace, F&& read)
    -> EngineResult<typename std::invoke_result_t<F, hypergraph::HypergraphStore&>::value_type> {
  // The lock is taken before the lookup and kept until `read` has returned, because it guards the
  // registry the store is found in. An answer therefore has to own its data and not point into the
  // store.
  std::shared_lock lock(engine.workspace_stores_mutex);
  auto found = workspace_store_locked(engine, workspace);
  if (!found) return tl::unexpected(std::move(found.error()));
  auto answer = read(**found);
  if (!answer) return tl::unexpected(EngineError::substrate(std::move(answer.error())));
  return std::move(*answer);
}

}  // namespace

EngineResult<std::vector<hypergraph::NodeId>> execute_code_query(Engine& engine, const hypergraph::Ulid& workspace,
                                                                 const ri::CodeQuery& query) {
  return with_store(engine, workspace, [&](hypergraph::HypergraphStore& store) {
    return ri::execute_code_query(store, workspace, query);
  });
}

EngineResult<json::json> list_code_crates(Engine& engine, const hypergraph::Ulid& workspace) {
  return with_store(engine, workspace,
                    [&](hypergraph::HypergraphStore& store) { return ri::list_code_crates(store, workspace); });
}

bool is_code_node_kind(std::string_view kind) {
  return std::find(ri::CODE_NODE_KINDS.begin(), ri::CODE_NODE_KINDS.end(), kind) != ri::CODE_NODE_KINDS.end();
}

EngineResult<json::json> list_crate_items(Engine& engine, const hypergraph::Ulid& workspace,
                                          const hypergraph::NodeId& crate, const ri::CrateItemsFilter& filter) {
  // with_store would report a failure from the lambda as Substrate, so a wrong kind is carried out
  // through this variable while the lambda returns an empty array as a success. It has to be
  // tested before `rows` is returned, or the caller would see an empty crate.
  std::optional<EngineError> wrong;
  auto rows = with_store(engine, workspace, [&](hypergraph::HypergraphStore& store) -> hypergraph::HgResult<json::json> {
    auto node = store.get_node(crate);
    if (!node) return hypergraph::hg_fail(std::move(node.error()));
    if (*node && (*node)->kind.text() != ri::kind::crate_) {
      wrong = EngineError::wrong_kind("crate", crate.to_string(), (*node)->kind.text());
      return json::json::array();
    }
    return ri::list_crate_items(store, workspace, crate, filter);
  });
  if (wrong) return tl::unexpected(std::move(*wrong));
  return rows;
}

EngineResult<json::json> get_code_item(Engine& engine, const hypergraph::Ulid& workspace,
                                       const hypergraph::NodeId& item) {
  auto found = with_store(engine, workspace,
                          [&](hypergraph::HypergraphStore& store) { return ri::get_code_item(store, item); });
  if (!found) return tl::unexpected(std::move(found.error()));
  // Two levels are unwrapped here: the outer result holds a store failure, the inner optional an
  // item that was not found.
  if (!*found) return tl::unexpected(EngineError{engine_error::UnknownDocument{item.to_string()}});
  const auto kind = (**found).value("kind", std::string());
  if (!is_code_node_kind(kind)) return tl::unexpected(EngineError::wrong_kind("item", item.to_string(), kind));
  return std::move(**found);
}

EngineResult<json::json> find_code_item_by_path(Engine& engine, const hypergraph::Ulid& workspace,
                                                std::string_view path) {
  auto found = with_store(engine, workspace, [&](hypergraph::HypergraphStore& store) {
    return ri::find_code_item_by_path(store, workspace, path);
  });
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found)
    return tl::unexpected(EngineError{engine_error::UnknownDocument{fmt::format("no item with canonical_path={}", path)}});
  return std::move(**found);
}

}  // namespace tamrow::daemon
