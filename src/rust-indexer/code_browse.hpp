#pragma once
// Browsing a workspace's Rust code graph: its crates, the items one crate
// owns, and one node with all its edges. Only reads. Replies are JSON
// objects with their keys in ascending byte order; an absent attribute is
// null. Every store failure is returned as it came, with nothing gathered.

#include "hypergraph-core/ids.hpp"
#include "hypergraph-core/records.hpp"
#include "hypergraph-core/store.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::rust_indexer {

// One row per crate node, in the store's order:
// {"id","is_path_dep","is_workspace_member","name","version"}.
hypergraph::HgResult<nlohmann::json> list_code_crates(hypergraph::HypergraphStore& store,
                                                      const ids::Ulid& workspace);

struct CrateItemsFilter {
  std::optional<std::string> kind;        // "fn" or "code.fn"
  std::optional<std::string> visibility;  // equal to the string attribute
  std::optional<std::string> has_attr;    // the key is there and not null
};

// The item kinds a `kind` filter selects, in CODE_ITEM_KINDS order: all
// without one; else each kind equal to "tamrow.code.<kind>" or ending in
// ".<kind>" (so "fn" and "code.fn" select tamrow.code.fn; "tamrow.code.fn",
// "const" and "" select none).
std::vector<std::string_view> select_item_kinds(const std::optional<std::string>& kind);

// The items the crate owns through its `owns` edges that pass the filter,
// grouped by kind: {"canonical_path","id","kind","name","visibility"}. A
// crate id that names no node owns nothing.
hypergraph::HgResult<nlohmann::json> list_crate_items(hypergraph::HypergraphStore& store, const ids::Ulid& workspace,
                                                      const hypergraph::NodeId& crate,
                                                      const CrateItemsFilter& filter);

// {"id","kind","source","targets"}
nlohmann::json code_edge_json(const hypergraph::Edge& edge);

// The node of any kind with that id as {"attrs","edges","id","kind"}: the
// edges from it, then the edges to it (an edge to itself is in both), or
// nothing when there is no such node.
hypergraph::HgResult<std::optional<nlohmann::json>> get_code_item(hypergraph::HypergraphStore& store,
                                                                  const hypergraph::NodeId& id);

// The same for the first node whose path is `path`: crates first (their
// name with "-" made "_"), then items by `canonical_path` in CODE_ITEM_KINDS
// order; nothing when none matches.
hypergraph::HgResult<std::optional<nlohmann::json>> find_code_item_by_path(hypergraph::HypergraphStore& store,
                                                                           const ids::Ulid& workspace,
                                                                           std::string_view path);

}  // namespace tamrow::rust_indexer
