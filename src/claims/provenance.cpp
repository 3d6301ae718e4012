/*
 * Reads a claim node and its outgoing edges from the store into a tree, and turns that tree into
 * JSON. Evidence edges give flat entries, while derivation edges recurse with one level less each
 * time. Both functions follow the same nesting, so the JSON is as deep as the chain that was
 * built.
 */
#include "claims/provenance.hpp"

#include "claims/kinds.hpp"
#include "hypergraph-core/store.hpp"

#include <nlohmann/json.hpp>

namespace tamrow::claims {

namespace {

// Stored attributes are read leniently: a missing member, one of another
// type or attributes that are no object give the default.
std::string string_or(const nlohmann::json& attrs, const char* key, std::string fallback) {
  if (!attrs.is_object()) return fallback;
  auto it = attrs.find(key);
  return it != attrs.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a real JSON boolean counts: the string "true" or the number 1 gives the fallback.
bool bool_or(const nlohmann::json& attrs, const char* key, bool fallback) {
  if (!attrs.is_object()) return fallback;
  auto it = attrs.find(key);
  return it != attrs.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

// With depth 1 and A derived from B derived from C, the result holds A and B with their evidence;
// B is built at depth 0, so C is not reached.
ClaimsResult<ProvenanceChain> build_provenance_chain(hypergraph::HypergraphStore& store, const hypergraph::Node& node,
                                                     std::uint8_t depth) {
  ProvenanceChain chain;
  chain.node_id = node.id.to_string();
  chain.kind = node.kind.text();
  chain.text = string_or(node.attrs, "text", "");
  chain.provenance = string_or(node.attrs, "provenance", "manual");
  chain.verified = bool_or(node.attrs, "verified", false);

  auto edges = store.list_edges_from(node.id);
  if (!edges) return claims_fail(ClaimsError::substrate(std::move(edges.error())));
  for (const auto& edge : *edges) {
    if (edge.kind.text() != kind::evidenced_by) continue;
    for (const auto& target : edge.targets) {
      auto found = store.get_node(target);
      if (!found) return claims_fail(ClaimsError::substrate(std::move(found.error())));
      if (!*found) continue;
      // Role and manual describe the link and come from the edge, while kind and text come from
      // the target node. A node named by two edges is listed twice, once under each edge id.
      chain.evidence.push_back(ProvenanceEvidence{edge.id.to_string(), target.to_string(), (*found)->kind.text(),
                                                  string_or((*found)->attrs, "text", ""),
                                                  string_or(edge.attrs, "role", "supports"),
                                                  bool_or(edge.attrs, "manual", false)});
    }
  }
  // Tested after the evidence loop so that the deepest level keeps its evidence. It also keeps
  // depth - 1 below from wrapping 0 round to 255.
  if (depth == 0) return chain;
  for (const auto& edge : *edges) {
    if (edge.kind.text() != kind::derived_from) continue;
    for (const auto& target : edge.targets) {
      auto found = store.get_node(target);
      if (!found) return claims_fail(ClaimsError::substrate(std::move(found.error())));
      if (!*found) continue;
      auto inner = build_provenance_chain(store, **found, static_cast<std::uint8_t>(depth - 1));
      // A store failure at a nested level fails the whole chain; no partial tree is returned.
      if (!inner) return claims_fail(std::move(inner.error()));
      chain.derived_from.push_back(std::move(*inner));
    }
  }
  return chain;
}

json::json provenance_chain_to_json(const ProvenanceChain& chain) {
  // Starting from an explicit array makes a claim without evidence give [] rather than null.
  json::json evidence = json::json::array();
  for (const auto& e : chain.evidence)
    evidence.push_back({{"edge_id", e.edge_id},
                        {"span", {{"node_id", e.node_id}, {"kind", e.kind}, {"text", e.text}}},
                        {"role", e.role},
                        {"manual", e.manual}});
  json::json derived = json::json::array();
  for (const auto& d : chain.derived_from) derived.push_back(provenance_chain_to_json(d));
  return {{"claim",
           {{"node_id", chain.node_id},
            {"kind", chain.kind},
            {"text", chain.text},
            {"provenance", chain.provenance},
            {"verified", chain.verified}}},
          {"evidence", std::move(evidence)},
          {"derived_from", std::move(derived)}};
}

}  // namespace tamrow::claims
