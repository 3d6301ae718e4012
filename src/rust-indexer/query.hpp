#pragma once
// Read-only queries over a code store, each returning plain rows in a fixed
// order so that output is the same from run to run for the same store. The
// query commands, the code layer of evidence composition and the index
// run's resume step share them.

#include "rust-indexer/error.hpp"
#include "rust-indexer/store.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tamrow::rust_indexer {

struct SymbolRow {
  std::string id;    // ULID text
  std::string kind;  // "tamrow.code.fn"
  std::string name;  // empty when the node has none
  std::string file;  // empty when unknown
  std::uint64_t line = 0;
  bool operator==(const SymbolRow&) const = default;
};

struct CrateRow {
  std::string name;
  std::string version;
  std::string manifest_path;
  bool operator==(const CrateRow&) const = default;
};

struct ItemRow {
  std::string id;
  std::string name;  // "(impl)" when the node has no string name
  std::string file;
  std::uint64_t line = 0;
  std::string partner;  // chosen by the caller: the related item's name
  bool operator==(const ItemRow&) const = default;
};

// The kinds find_symbols searches when no kind is given, in order.
inline constexpr std::array<std::string_view, 10> SYMBOL_KINDS = {
    "tamrow.code.fn",         "tamrow.code.struct", "tamrow.code.enum",     "tamrow.code.trait",
    "tamrow.code.type_alias", "tamrow.code.impl",   "tamrow.code.module",   "tamrow.code.constant",
    "tamrow.code.static",     "tamrow.code.macro"};

// (file, first line) of a node's `span` (or `source_span`); ("", 0) when unknown.
std::pair<std::string, std::uint64_t> extract_item_span(const nlohmann::json& attrs);

// The string `name` attribute of a node, or nothing.
std::optional<std::string> name_attr(const nlohmann::json& attrs);

// Nodes whose name contains `query` (byte-wise, case-sensitive), of the
// given kind (a short name is expanded) or of SYMBOL_KINDS, sorted stably
// by name, then kind.
IxResult<std::vector<SymbolRow>> find_symbols(CodeStore& store, std::string_view query,
                                              const std::optional<std::string>& kind);

// The crate nodes, sorted stably by name.
IxResult<std::vector<CrateRow>> list_crates(hypergraph::HypergraphStore& store, const ids::Ulid& workspace_id);
inline IxResult<std::vector<CrateRow>> list_crates(CodeStore& store) {
  return list_crates(*store.graph, store.workspace_id);
}

// Appends one row for (node, partner) unless that pair was seen already.
// The caller sorts the finished list by partner, then name.
void collect_item_row(std::set<std::pair<std::string, std::string>>& seen, const hypergraph::Node& node,
                      const std::string& partner, std::vector<ItemRow>& rows);

}  // namespace tamrow::rust_indexer
