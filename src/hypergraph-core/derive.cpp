/*
 * Hashes identifying fields with BLAKE3 and packs the first 16 digest bytes into a Ulid, which
 * becomes the node or edge id.
 */
#include "hypergraph-core/derive.hpp"

#include "base/hash.hpp"

namespace tamrow::hypergraph {

namespace {

Ulid ulid_of_digest(const hash::Blake3Digest& d) {
  std::uint64_t hi = 0, lo = 0;
  for (std::size_t i = 0; i < 8; ++i) hi = (hi << 8) | d[i];
  for (std::size_t i = 8; i < 16; ++i) lo = (lo << 8) | d[i];
  // Splits the bits 48, 16 and 64: digest bytes 01 to 08 give 0x010203040506 and 0x0708, and the
  // next eight bytes form lo.
  return Ulid::from_parts(hi >> 16, static_cast<std::uint16_t>(hi & 0xffff), lo);
}

}  // namespace

NodeId derive_node_id(std::string_view key, std::string_view content) {
  hash::Blake3 h;
  h.update(key);
  const char zero = '\0';
  h.update(std::string_view(&zero, 1));
  h.update(content);
  return NodeId(ulid_of_digest(h.finish()));
}

EdgeId derive_edge_id(const NodeId& source, std::string_view kind, const NodeId& target) {
  hash::Blake3 h;
  h.update(std::string_view("edge"));
  h.update(source.to_string());
  h.update(kind);
  h.update(target.to_string());
  return EdgeId(ulid_of_digest(h.finish()));
}

}  // namespace tamrow::hypergraph
