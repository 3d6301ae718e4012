/*
 * Answers queries on a workspace graph by turning text ids and kind names into the store's own
 * types, fetching the matching records and scanning them in memory. The node queries share
 * core_nodes for this, and find_claim_node is built on list_claim_nodes in turn. Nothing is cached
 * between calls, so each node query pays for a full listing of its kind. A malformed id or a store
 * failure comes back as a CoreError, while a look-up that matches nothing succeeds with an empty
 * optional.
 */
#include "core/reads.hpp"

#include "core/schema.hpp"

namespace tamrow::core {

using hypergraph::HypergraphStore;
using hypergraph::Node;
using hypergraph::SchemaKind;

namespace {

CoreError adapter(HypergraphError e) { return CoreError::from(AdapterError::from(std::move(e))); }

// A missing attribute and one of another type both read as "". Code that must tell these from a
// stored empty string has to look at attrs itself, as find_node_id_by_attr does.
std::string string_attr(const nlohmann::json& attrs, const char* name) {
  if (!attrs.is_object()) return {};
  auto it = attrs.find(name);
  return it != attrs.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The nodes of "tamrow.<local>" in the workspace, in the store's order.
CoreResult<std::vector<Node>> core_nodes(HypergraphStore& store, const std::string& workspace_id,
                                         std::string_view local) {
  // The id and the kind are both checked before the store is asked. Their errors are wrapped in an
  // AdapterError first; the store's own error becomes a CoreError directly.
  auto workspace = hypergraph::parse_ulid(workspace_id);
  if (!workspace) return core_fail(adapter(workspace.error()));
  auto kind = SchemaKind::make(core_kind_text(local));
  if (!kind) return core_fail(adapter(kind.error()));
  auto nodes = store.list_nodes_by_kind(*workspace, *kind);
  if (!nodes) return core_fail(CoreError::from(nodes.error()));
  return std::move(*nodes);
}

}  // namespace

CoreResult<std::vector<ClaimSummary>> list_claim_nodes(HypergraphStore& store, const std::string& workspace_id) {
  auto nodes = core_nodes(store, workspace_id, "claim");
  if (!nodes) return core_fail(nodes.error());
  std::vector<ClaimSummary> out;
  out.reserve(nodes->size());
  for (const auto& node : *nodes)
    out.push_back({node.id.to_string(), string_attr(node.attrs, "claim_id"), string_attr(node.attrs, "text")});
  return out;
}

// The first match in the store's order wins when several claims share a claim_id. A claim without
// a string claim_id carries "" here, so it compares equal to an empty argument.
CoreResult<std::optional<ClaimSummary>> find_claim_node(HypergraphStore& store, const std::string& workspace_id,
                                                        const std::string& claim_id) {
  auto claims = list_claim_nodes(store, workspace_id);
  if (!claims) return core_fail(claims.error());
  for (auto& claim : *claims)
    if (claim.claim_id == claim_id) return std::optional<ClaimSummary>(std::move(claim));
  return std::optional<ClaimSummary>();
}

// Flattens the edges to one entry per target: an edge with three targets gives three entries with
// the same local_name, and an edge without targets gives none.
CoreResult<std::vector<OutgoingEdge>> load_outgoing_edges(HypergraphStore& store, const std::string& node_id) {
  auto id = hypergraph::NodeId::parse(node_id);
  if (!id) return core_fail(adapter(id.error()));
  auto edges = store.list_edges_from(*id);
  if (!edges) return core_fail(CoreError::from(edges.error()));
  std::vector<OutgoingEdge> out;
  for (const auto& edge : *edges) {
    const std::string local(edge.kind.local_name());
    for (const auto& target : edge.targets) out.push_back({local, target.to_string()});
  }
  return out;
}

CoreResult<std::size_t> count_nodes_of_kind(HypergraphStore& store, const std::string& workspace_id,
                                            const std::string& local_name) {
  auto nodes = core_nodes(store, workspace_id, local_name);
  if (!nodes) return core_fail(nodes.error());
  return nodes->size();
}

CoreResult<std::optional<std::string>> find_node_id_by_attr(HypergraphStore& store, const std::string& workspace_id,
                                                            const std::string& local_name,
                                                            const std::string& attr_name,
                                                            const std::string& attr_value) {
  auto nodes = core_nodes(store, workspace_id, local_name);
  if (!nodes) return core_fail(nodes.error());
  for (const auto& node : *nodes) {
    // Only a string attribute can match, so a node that lacks attr_name is passed over even when
    // attr_value is empty.
    if (!node.attrs.is_object()) continue;
    auto it = node.attrs.find(attr_name);
    if (it != node.attrs.end() && it->is_string() && it->get_ref<const std::string&>() == attr_value)
      return std::optional<std::string>(node.id.to_string());
  }
  return std::optional<std::string>();
}

// Here `kind` is the full text with its namespace, unlike the local names that the node queries
// take. A target reached by two matching edges is listed twice.
std::vector<std::string> targets_of_kind(const std::vector<hypergraph::Edge>& edges, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& edge : edges) {
    if (edge.kind.text() != kind) continue;
    for (const auto& target : edge.targets) out.push_back(target.to_string());
  }
  return out;
}

}  // namespace tamrow::core
