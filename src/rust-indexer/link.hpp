#pragma once
// The declaration linker: after all packages are walked, each external
// declaration (a type or trait as an item names it) gets a same_decl edge to
// the one local declaration of that name and category. Also the edge id
// every code edge is written with.

#include "hypergraph-core/ids.hpp"
#include "hypergraph-core/store.hpp"
#include "rust-indexer/error.hpp"

#include <cstdint>
#include <string_view>

namespace tamrow::rust_indexer {

// BLAKE3 over "edge", the source's ULID text, the kind and the target's
// ULID text; the first 16 digest bytes are the id.
hypergraph::EdgeId derive_edge_id(const hypergraph::NodeId& source, std::string_view kind,
                                  const hypergraph::NodeId& target);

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
