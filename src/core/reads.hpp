#pragma once
// Reads of the core layer: claim nodes, counts and look-ups of core kinds,
// and a node's outgoing edges. Each query asks the store for whole records
// and filters in memory.

#include "core/error.hpp"
#include "hypergraph-core/store.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tamrow::core {

struct ClaimSummary {
  std::string node_id;
  std::string claim_id;  // "" when the attribute is missing or not a string
  std::string text;      // likewise
  friend bool operator==(const ClaimSummary&, const ClaimSummary&) = default;
};

struct OutgoingEdge {
  std::string local_name;  // the edge kind after its first '.'
  std::string target;      // ULID text of one target
  friend bool operator==(const OutgoingEdge&, const OutgoingEdge&) = default;
};

CoreResult<std::vector<ClaimSummary>> list_claim_nodes(hypergraph::HypergraphStore& store,
                                                       const std::string& workspace_id);
CoreResult<std::optional<ClaimSummary>> find_claim_node(hypergraph::HypergraphStore& store,
                                                        const std::string& workspace_id,
                                                        const std::string& claim_id);
CoreResult<std::vector<OutgoingEdge>> load_outgoing_edges(hypergraph::HypergraphStore& store,
                                                          const std::string& node_id);
CoreResult<std::size_t> count_nodes_of_kind(hypergraph::HypergraphStore& store, const std::string& workspace_id,
                                            const std::string& local_name);
CoreResult<std::optional<std::string>> find_node_id_by_attr(hypergraph::HypergraphStore& store,
                                                            const std::string& workspace_id,
                                                            const std::string& local_name,
                                                            const std::string& attr_name,
                                                            const std::string& attr_value);

// The targets of the edges whose kind text equals `kind`, in edge order and
// then target order.
std::vector<std::string> targets_of_kind(const std::vector<hypergraph::Edge>& edges, std::string_view kind);

}  // namespace tamrow::core
