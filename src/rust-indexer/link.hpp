#pragma once
// The declaration linker: after all packages are walked, each external
// declaration (a type or trait as an item names it) gets a same_decl edge to
// the one local declaration of that name and category.

#include "hypergraph-core/derive.hpp"
#include "hypergraph-core/ids.hpp"
#include "hypergraph-core/store.hpp"
#include "rust-indexer/error.hpp"

#include <cstdint>
#include <string_view>

namespace tamrow::rust_indexer {

// Every code edge is written under the graph's derived edge id.
using hypergraph::derive_edge_id;

struct LinkStats {
  std::uint64_t linked = 0;
  std::uint64_t ambiguous = 0;
  std::uint64_t unresolved = 0;
  bool operator==(const LinkStats&) const = default;
};

// Every external declaration of the workspace counts once: linked (one
// candidate; an edge already stored counts too), ambiguous (several) or
// unresolved (none, or no usable name). Store failures are Substrate.
IxResult<LinkStats> link_declarations(hypergraph::HypergraphStore& store, const ids::Ulid& workspace_id,
                                      const ids::Ulid& creator_id);

}  // namespace tamrow::rust_indexer
