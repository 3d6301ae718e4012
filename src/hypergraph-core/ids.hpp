#pragma once
// Graph identifiers: NodeId and EdgeId are distinct types over one ULID each,
// so a node id can never be passed where an edge id is meant. Workspace and
// agent ids are plain ULIDs.

#include "base/ids.hpp"
#include "hypergraph-core/error.hpp"

#include <compare>
#include <string>
#include <string_view>

namespace tamrow::hypergraph {

using ids::Ulid;

// Reads ULID text (26 characters, either case); InvalidUlid otherwise.
HgResult<Ulid> parse_ulid(std::string_view text);

template <class Tag>
class TypedId {
 public:
  TypedId() = default;
  explicit TypedId(Ulid ulid) : ulid_(ulid) {}

  static HgResult<TypedId> parse(std::string_view text) {
    auto ulid = parse_ulid(text);
    if (!ulid) return hg_fail(ulid.error());
    return TypedId(*ulid);
  }
  static TypedId generate(const time::Clock& clock = time::system_clock()) {
    return TypedId(Ulid::generate(clock));
  }

  const Ulid& ulid() const { return ulid_; }
  std::string to_string() const { return ulid_.to_string(); }

  auto operator<=>(const TypedId&) const = default;

 private:
  Ulid ulid_;
};

struct NodeIdTag {};
struct EdgeIdTag {};
using NodeId = TypedId<NodeIdTag>;
using EdgeId = TypedId<EdgeIdTag>;

}  // namespace tamrow::hypergraph
