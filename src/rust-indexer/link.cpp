/*
 * Joins external declarations to local ones by name across the whole workspace. It first builds a
 * table of the local types and traits, then looks up each external declaration and stores an edge
 * only when exactly one entry fits. It has to run after the packages are written, since it sees
 * only nodes already in the store.
 */
#include "rust-indexer/link.hpp"

#include "hypergraph-core/registry.hpp"
#include "rust-indexer/kinds.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tamrow::rust_indexer {

using hypergraph::EdgeId;
using hypergraph::HypergraphError;
using hypergraph::NodeId;

IxResult<LinkStats> link_declarations(hypergraph::HypergraphStore& store, const ids::Ulid& workspace_id,
                                      const ids::Ulid& creator_id) {
  // The kind is reduced to trait or not, because that is the only distinction an external
  // declaration's category is compared on.
  struct Candidate {
    NodeId id;
    bool is_trait;
  };
  std::map<std::string, std::vector<Candidate>> candidates;
  for (std::string_view k : {kind::struct_, kind::enum_, kind::union_, kind::trait, kind::type_alias}) {
    auto nodes = store.list_nodes_by_kind(workspace_id, static_kind(k));
    if (!nodes) return ix_fail(IndexerError::substrate(std::move(nodes.error())));
    for (const auto& n : *nodes) {
      // Nodes without a string name cannot be matched and are left out of the table.
      if (!n.attrs.is_object()) continue;
      auto name = n.attrs.find("name");
      if (name == n.attrs.end() || !name->is_string()) continue;
      candidates[name->get<std::string>()].push_back(Candidate{n.id, k == kind::trait});
    }
  }

  auto externals = store.list_nodes_by_kind(workspace_id, static_kind(kind::external_decl));
  if (!externals) return ix_fail(IndexerError::substrate(std::move(externals.error())));

  const hypergraph::SchemaRegistry registry(true);
  LinkStats stats;
  for (const auto& ext : *externals) {
    if (!ext.attrs.is_object()) {
      ++stats.unresolved;
      continue;
    }
    auto name = ext.attrs.find("name");
    if (name == ext.attrs.end() || !name->is_string()) {
      ++stats.unresolved;
      continue;
    }
    auto category = ext.attrs.find("category");
    // A missing or non-string category counts as a type, not as a trait.
    const bool is_trait = category != ext.attrs.end() && category->is_string() && *category == "trait";
    std::vector<NodeId> matching;
    if (auto listed = candidates.find(name->get<std::string>()); listed != candidates.end())
      for (const auto& c : listed->second)
        if (c.is_trait == is_trait) matching.push_back(c.id);
    if (matching.empty()) {
      ++stats.unresolved;
      continue;
    }
    // No choice is made between equals: a struct `Config` in one package and an enum `Config` in
    // another leave an external type `Config` ambiguous, with no edge stored. A trait `Config`
    // would not count against it.
    if (matching.size() > 1) {
      ++stats.ambiguous;
      continue;
    }
    // The edge id is derived from the two ends and the kind, so linking the same pair again in a
    // later run yields the same id.
    hypergraph::EdgeDraft draft{derive_edge_id(ext.id, kind::same_decl, matching.front()),
                                workspace_id,
                                static_kind(kind::same_decl),
                                kCodeSchemaVersion,
                                ext.id,
                                {matching.front()},
                                nlohmann::json::object(),
                                creator_id,
                                std::nullopt};
    auto edge = hypergraph::hash_edge_content(std::move(draft), registry);
    if (!edge) {
      std::fprintf(stderr, "building a same_decl edge failed under an open registry: %s\n", edge.error().text().c_str());
      std::abort();
    }
    auto inserted = store.insert_edge(*edge);
    // The append-only refusal is what a repeated run meets for an edge it stored before, so it
    // counts as linked; other store errors end the linking.
    if (!inserted && inserted.error().kind != HypergraphError::Kind::AppendOnlyViolation)
      return ix_fail(IndexerError::substrate(std::move(inserted.error())));
    ++stats.linked;
  }
  return stats;
}

}  // namespace tamrow::rust_indexer
