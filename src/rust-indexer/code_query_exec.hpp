#pragma once
// Evaluation of a parsed code query against one workspace's graph store.
// Only reads. Any store failure ends the evaluation with that error and no
// partial result.
//
// Result order: `items where` lists kind after kind (CODE_ITEM_KINDS order,
// or the one kind the first `kind` predicate names), each kind in the
// store's order; the reachable set has no defined order; impls come edge by
// edge, target by target; functions in the store's order, each once.

#include "hypergraph-core/ids.hpp"
#include "hypergraph-core/records.hpp"
#include "hypergraph-core/store.hpp"
#include "rust-indexer/code_query.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tamrow::rust_indexer {

// For hash sets of node ids.
struct NodeIdHash {
  std::size_t operator()(const hypergraph::NodeId& id) const noexcept {
    const auto& u = id.ulid();
    const std::uint64_t hi = (u.timestamp_ms() << 16) | u.random_hi();
    return static_cast<std::size_t>(u.random_lo() ^ (hi * 0x9e3779b97f4a7c15ull));
  }
};

// The ids of the nodes the query matches.
hypergraph::HgResult<std::vector<hypergraph::NodeId>> execute_code_query(hypergraph::HypergraphStore& store,
                                                                         const ids::Ulid& workspace,
                                                                         const CodeQuery& query);

// The first item node (CODE_ITEM_KINDS order, then the store's order) whose
// `canonical_path` is a string equal to `path`, or nothing.
hypergraph::HgResult<std::optional<hypergraph::Node>> find_item_by_canonical_path(hypergraph::HypergraphStore& store,
                                                                                  const ids::Ulid& workspace,
                                                                                  std::string_view path);

}  // namespace tamrow::rust_indexer
