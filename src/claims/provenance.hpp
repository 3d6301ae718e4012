#pragma once
// A claim's provenance: the claim, the evidence its evidenced_by edges name
// and, a few levels deep, the claims its derived_from edges name. The walk
// only reads; nodes are not marked visited, so a cycle repeats until the
// depth runs out.

#include "base/json.hpp"
#include "claims/error.hpp"
#include "hypergraph-core/records.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tamrow::hypergraph {
class HypergraphStore;
}

namespace tamrow::claims {

struct ProvenanceEvidence {
  std::string edge_id;
  std::string node_id;
  std::string kind;
  std::string text;
  std::string role;  // "supports" unless the edge says otherwise
  bool manual = false;
};

struct ProvenanceChain {
  std::string node_id;
  std::string kind;
  std::string text;
  std::string provenance;  // "manual" unless the node says otherwise
  bool verified = false;
  std::vector<ProvenanceEvidence> evidence;
  std::vector<ProvenanceChain> derived_from;
};

// Store failures are Substrate; a dangling edge target is skipped. With
// depth 0 evidence is still listed but derived_from edges are not followed.
ClaimsResult<ProvenanceChain> build_provenance_chain(hypergraph::HypergraphStore& store, const hypergraph::Node& node,
                                                     std::uint8_t depth);

// {"claim": {kind, node_id, provenance, text, verified}, "derived_from": [...],
//  "evidence": [{edge_id, manual, role, span: {kind, node_id, text}}]}
json::json provenance_chain_to_json(const ProvenanceChain& chain);

}  // namespace tamrow::claims
