/*
 * Matches kind names against the evidence kinds and builds SchemaKind values from fixed names.
 */
#include "claims/kinds.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tamrow::claims {

bool is_evidence_kind(std::string_view kind) {
  constexpr std::string_view evidence_namespace = "tamrow.evidence.";
  // The size test refuses the bare prefix: "tamrow.evidence." alone is no kind,
  // "tamrow.evidence.x" is.
  if (kind.starts_with(evidence_namespace) && kind.size() > evidence_namespace.size()) return true;
  if (kind == kind::doc_block) return true;
  return std::find(kCodeItemKinds.begin(), kCodeItemKinds.end(), kind) != kCodeItemKinds.end();
}

hypergraph::SchemaKind static_kind(std::string_view name) {
  auto made = hypergraph::SchemaKind::make(std::string(name));
  if (!made) {
    std::fputs("static kind name\n", stderr);
    std::abort();
  }
  return std::move(*made);
}

}  // namespace tamrow::claims
