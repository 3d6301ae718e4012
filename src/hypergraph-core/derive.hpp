#pragma once
// Content-derived identifiers: a node or edge written twice with the same
// content gets the same id, so a repeated write meets the stored record.
// The 128 bits are the first 16 bytes of a BLAKE3 digest read big-endian;
// the id's text looks like a ULID but carries no time.

#include "hypergraph-core/ids.hpp"

#include <string_view>

namespace tamrow::hypergraph {

// BLAKE3 over the key's bytes, one 0x00 byte, then the content. The zero
// byte keeps ("ab", "c") and ("a", "bc") apart.
NodeId derive_node_id(std::string_view key, std::string_view content);

// BLAKE3 over "edge", the source's 26-character upper-case ULID text, the
// kind name and the target's ULID text, with no separators: both ids have
// a fixed length, so the input cannot be read two ways.
EdgeId derive_edge_id(const NodeId& source, std::string_view kind, const NodeId& target);

}  // namespace tamrow::hypergraph
