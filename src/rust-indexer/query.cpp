/*
 * Turns nodes of the code graph into plain rows for symbols, crates and items. find_symbols and
 * list_crates fetch nodes from the store, pass its errors on as substrate errors and return sorted
 * rows, while collect_item_row adds one node at a time to a list its caller owns. Attributes are
 * read leniently: a missing or mistyped one becomes a default value, not an error.
 */
#include "rust-indexer/query.hpp"

#include "rust-indexer/kinds.hpp"

#include <algorithm>

namespace tamrow::rust_indexer {

std::pair<std::string, std::uint64_t> extract_item_span(const nlohmann::json& attrs) {
  if (!attrs.is_object()) return {"", 0};
  auto span = attrs.find("span");
  // The second key is tried only when `span` is absent; a `span` that is present but not an object
  // gives no location.
  if (span == attrs.end()) span = attrs.find("source_span");
  if (span == attrs.end() || !span->is_object()) return {"", 0};
  std::string file;
  if (auto f = span->find("file"); f != span->end() && f->is_string()) file = f->get<std::string>();
  std::uint64_t line = 0;
  if (auto b = span->find("begin"); b != span->end() && b->is_array() && !b->empty()) {
    const auto& first = b->front();
    if (first.is_number_unsigned())
      line = first.get<std::uint64_t>();
    else if (first.is_number_integer() && first.get<std::int64_t>() >= 0)
      line = static_cast<std::uint64_t>(first.get<std::int64_t>());
  }
  return {std::move(file), line};
}

std::optional<std::string> name_attr(const nlohmann::json& attrs) {
  if (!attrs.is_object()) return std::nullopt;
  auto n = attrs.find("name");
  if (n == attrs.end() || !n->is_string()) return std::nullopt;
  return n->get<std::string>();
}

IxResult<std::vector<SymbolRow>> find_symbols(CodeStore& store, std::string_view query,
                                              const std::optional<std::string>& kind_text) {
  std::vector<std::string> kinds;
  if (kind_text)
    kinds.push_back(code_kind_name(*kind_text));
  else
    kinds.assign(SYMBOL_KINDS.begin(), SYMBOL_KINDS.end());
  std::vector<SymbolRow> rows;
  for (const auto& k : kinds) {
    auto parsed = parse_schema_kind(k);
    if (!parsed) return ix_fail(parsed.error());
    auto nodes = store.graph->list_nodes_by_kind_named(store.workspace_id, *parsed, query);
    if (!nodes) return ix_fail(IndexerError::substrate(std::move(nodes.error())));
    for (const auto& n : *nodes) {
      const std::string name = name_attr(n.attrs).value_or("");
      auto [file, line] = extract_item_span(n.attrs);
      rows.push_back(SymbolRow{n.id.to_string(), n.kind.text(), name, std::move(file), line});
    }
  }
  // Rows arrive grouped by kind, so sorting by name and then kind merges the groups. Rows equal in
  // both keep the order the store returned them in.
  std::stable_sort(rows.begin(), rows.end(), [](const SymbolRow& a, const SymbolRow& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.kind < b.kind;
  });
  return rows;
}

IxResult<std::vector<CrateRow>> list_crates(hypergraph::HypergraphStore& store, const ids::Ulid& workspace_id) {
  auto nodes = store.list_nodes_by_kind(workspace_id, static_kind(kind::crate_));
  if (!nodes) return ix_fail(IndexerError::substrate(std::move(nodes.error())));
  // Gives an empty string for an absent or non-string attribute, so a crate without a version
  // still gets a row.
  auto text_attr = [](const nlohmann::json& attrs, const char* key) -> std::string {
    if (!attrs.is_object()) return {};
    auto v = attrs.find(key);
    return v != attrs.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::vector<CrateRow> rows;
  rows.reserve(nodes->size());
  for (const auto& n : *nodes)
    rows.push_back(CrateRow{text_attr(n.attrs, "name"), text_attr(n.attrs, "version"),
                            text_attr(n.attrs, "manifest_path")});
  std::stable_sort(rows.begin(), rows.end(), [](const CrateRow& a, const CrateRow& b) { return a.name < b.name; });
  return rows;
}

// The caller passes the same `seen` and `rows` on each call. Duplicates are judged by node and
// partner together: node A with partner p twice gives one row, and A with q adds another. A node
// without a name is shown as "(impl)".
void collect_item_row(std::set<std::pair<std::string, std::string>>& seen, const hypergraph::Node& node,
                      const std::string& partner, std::vector<ItemRow>& rows) {
  if (!seen.emplace(node.id.to_string(), partner).second) return;
  auto [file, line] = extract_item_span(node.attrs);
  rows.push_back(ItemRow{node.id.to_string(), name_attr(node.attrs).value_or("(impl)"), std::move(file), line, partner});
}

}  // namespace tamrow::rust_indexer
