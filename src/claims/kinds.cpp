#include "claims/kinds.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tamrow::claims {

hypergraph::SchemaKind static_kind(std::string_view name) {
  auto made = hypergraph::SchemaKind::make(std::string(name));
  if (!made) {
    std::fputs("static kind name\n", stderr);
    std::abort();
  }
  return std::move(*made);
}

}  // namespace tamrow::claims
