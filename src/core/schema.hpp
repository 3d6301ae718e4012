#pragma once
// Conversions between the core records and the graph's records, and their
// insertion. Every insertion is one store call, so a failure leaves the
// graph unchanged.

#include "core/edge.hpp"
#include "core/error.hpp"
#include "core/node.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"

namespace tamrow::core {

// The open workspace graph: its store and, beside it, its kind schemas.
struct WorkspaceGraph {
  hypergraph::HypergraphStore& store;
  const hypergraph::SchemaRegistry& registry;
};

// "tamrow.<local>"
std::string core_kind_text(std::string_view local_name);

// Stores the node with its payload's attributes (plus "__tags" when it has
// tags) at schema version 0.1.
CoreStatus insert_core_node(WorkspaceGraph graph, const CoreNode& node);
// Stores one plain edge: one source, one target, attrs {"confidence": x}.
CoreStatus insert_core_edge(WorkspaceGraph graph, const CoreEdgeSpec& spec);
// Stores the one hypergraph edge of a typed attestation.
CoreStatus record_attestation_edges(WorkspaceGraph graph, const CoreEdge& edge);

// Reads a lineage, runtime attestation or provenance edge back.
Result<CoreEdge, AdapterError> decode_core_edge(const hypergraph::Edge& edge);

}  // namespace tamrow::core
