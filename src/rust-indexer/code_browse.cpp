/*
 * Reads crate, item and edge records from the hypergraph store and shapes them into JSON. Listing
 * goes by kind: the nodes of a kind are fetched for the whole workspace and then narrowed in
 * memory, by ownership for a crate's items and by name for a crate looked up by path. Both
 * single-node lookups end in item_detail, which reads the node's edges in two further store calls.
 * Every store result is checked before use and a failure is passed on through hg_fail, so rows
 * gathered until then are dropped.
 */
#include "rust-indexer/code_browse.hpp"

#include "rust-indexer/code_query_exec.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/walk.hpp"

#include <unordered_set>

namespace tamrow::rust_indexer {

namespace {

using hypergraph::Edge;
using hypergraph::HgResult;
using hypergraph::HypergraphStore;
using hypergraph::Node;
using hypergraph::NodeId;

// Attributes that are not a JSON object count as having no keys. The value is copied with its type
// unchanged, and a stored null looks the same as a missing key.
nlohmann::json attr_or_null(const nlohmann::json& attrs, const char* key) {
  if (!attrs.is_object()) return nullptr;
  auto it = attrs.find(key);
  return it == attrs.end() ? nlohmann::json(nullptr) : *it;
}

// The view points into the string held by `attrs`, so it must not outlive that node. A missing
// key, a value that is not a string and an empty string all give the same empty view.
std::string_view string_attr_or_empty(const nlohmann::json& attrs, const char* key) {
  if (!attrs.is_object()) return {};
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Both edge lists are read before any JSON is built. They are joined without removing duplicates,
// outgoing edges first.
HgResult<nlohmann::json> item_detail(HypergraphStore& store, const Node& node) {
  auto from = store.list_edges_from(node.id);
  if (!from) return hypergraph::hg_fail(std::move(from.error()));
  auto to = store.list_edges_to(node.id);
  if (!to) return hypergraph::hg_fail(std::move(to.error()));
  nlohmann::json edges = nlohmann::json::array();
  for (const Edge& e : *from) edges.push_back(code_edge_json(e));
  for (const Edge& e : *to) edges.push_back(code_edge_json(e));
  return nlohmann::json{{"attrs", node.attrs}, {"edges", std::move(edges)}, {"id", node.id.to_string()},
                        {"kind", node.kind.text()}};
}

}  // namespace

HgResult<nlohmann::json> list_code_crates(HypergraphStore& store, const ids::Ulid& workspace) {
  auto crates = store.list_nodes_by_kind(workspace, static_kind(kind::crate_));
  if (!crates) return hypergraph::hg_fail(std::move(crates.error()));
  nlohmann::json rows = nlohmann::json::array();
  for (const Node& c : *crates)
    rows.push_back(nlohmann::json{{"id", c.id.to_string()},
                                  {"is_path_dep", attr_or_null(c.attrs, "is_path_dep")},
                                  {"is_workspace_member", attr_or_null(c.attrs, "is_workspace_member")},
                                  {"name", attr_or_null(c.attrs, "name")},
                                  {"version", attr_or_null(c.attrs, "version")}});
  return rows;
}

std::vector<std::string_view> select_item_kinds(const std::optional<std::string>& kind) {
  if (!kind) return {CODE_ITEM_KINDS.begin(), CODE_ITEM_KINDS.end()};
  const std::string full = "tamrow.code." + *kind;
  const std::string suffix = "." + *kind;
  std::vector<std::string_view> out;
  // For "fn" the suffix is ".fn", 3 characters; "tamrow.code.fn" has 14, so the part from 11 on is
  // compared and matches. The size test must come first: for a kind shorter than the suffix the
  // unsigned subtraction would wrap and substr would throw.
  for (std::string_view k : CODE_ITEM_KINDS)
    if (k == full || (k.size() >= suffix.size() && k.substr(k.size() - suffix.size()) == suffix)) out.push_back(k);
  return out;
}

HgResult<nlohmann::json> list_crate_items(HypergraphStore& store, const ids::Ulid& workspace, const NodeId& crate,
                                          const CrateItemsFilter& filter) {
  const auto kinds = select_item_kinds(filter.kind);
  auto owns = store.list_edges_from(crate);
  if (!owns) return hypergraph::hg_fail(std::move(owns.error()));
  // An edge can have several targets and an item several owning edges; the set merges them, so a
  // repeated target does not repeat a row.
  std::unordered_set<NodeId, NodeIdHash> owned;
  for (const Edge& e : *owns)
    if (e.kind.text() == kind::owns) owned.insert(e.targets.begin(), e.targets.end());

  nlohmann::json rows = nlohmann::json::array();
  // Leaving here saves the reads below, which fetch every node of a kind in the workspace.
  if (owned.empty()) return rows;
  for (std::string_view k : kinds) {
    auto nodes = store.list_nodes_by_kind(workspace, static_kind(k));
    if (!nodes) return hypergraph::hg_fail(std::move(nodes.error()));
    for (const Node& n : *nodes) {
      if (owned.count(n.id) == 0) continue;
      if (filter.visibility) {
        // end() only gives `v` a value when the attributes are no object; the condition tests for
        // that again before it looks at `v`. A visibility that is not a string never matches.
        auto v = n.attrs.is_object() ? n.attrs.find("visibility") : n.attrs.end();
        if (!n.attrs.is_object() || v == n.attrs.end() || !v->is_string() ||
            v->get_ref<const std::string&>() != *filter.visibility)
          continue;
      }
      if (filter.has_attr) {
        if (!n.attrs.is_object()) continue;
        auto a = n.attrs.find(*filter.has_attr);
        if (a == n.attrs.end() || a->is_null()) continue;
      }
      rows.push_back(nlohmann::json{{"canonical_path", attr_or_null(n.attrs, "canonical_path")},
                                    {"id", n.id.to_string()},
                                    {"kind", n.kind.text()},
                                    {"name", attr_or_null(n.attrs, "name")},
                                    {"visibility", attr_or_null(n.attrs, "visibility")}});
    }
  }
  return rows;
}

nlohmann::json code_edge_json(const Edge& edge) {
  nlohmann::json targets = nlohmann::json::array();
  for (const NodeId& t : edge.targets) targets.push_back(t.to_string());
  return nlohmann::json{{"id", edge.id.to_string()},
                        {"kind", edge.kind.text()},
                        {"source", edge.source.to_string()},
                        {"targets", std::move(targets)}};
}

HgResult<std::optional<nlohmann::json>> get_code_item(HypergraphStore& store, const NodeId& id) {
  auto node = store.get_node(id);
  if (!node) return hypergraph::hg_fail(std::move(node.error()));
  // A missing node is a success holding no value, which lets a caller tell it from a store
  // failure.
  if (!*node) return std::optional<nlohmann::json>();
  auto detail = item_detail(store, **node);
  if (!detail) return hypergraph::hg_fail(std::move(detail.error()));
  return std::optional<nlohmann::json>(std::move(*detail));
}

HgResult<std::optional<nlohmann::json>> find_code_item_by_path(HypergraphStore& store, const ids::Ulid& workspace,
                                                               std::string_view path) {
  auto crates = store.list_nodes_by_kind(workspace, static_kind(kind::crate_));
  if (!crates) return hypergraph::hg_fail(std::move(crates.error()));
  const Node* found = nullptr;
  for (const Node& c : *crates) {
    // The whole path is compared, so "my_crate" can match a crate but "my_crate::run" goes on to
    // the item search.
    if (crate_ident(string_attr_or_empty(c.attrs, "name")) == path) {
      found = &c;
      break;
    }
  }
  // Declared outside the branch because `found` may point into it: it has to live until
  // item_detail has run. For a crate, `found` points into `crates` instead.
  std::optional<Node> item;
  if (found == nullptr) {
    auto searched = find_item_by_canonical_path(store, workspace, path);
    if (!searched) return hypergraph::hg_fail(std::move(searched.error()));
    if (!*searched) return std::optional<nlohmann::json>();
    item = std::move(*searched);
    found = &*item;
  }
  auto detail = item_detail(store, *found);
  if (!detail) return hypergraph::hg_fail(std::move(detail.error()));
  return std::optional<nlohmann::json>(std::move(*detail));
}

}  // namespace tamrow::rust_indexer
