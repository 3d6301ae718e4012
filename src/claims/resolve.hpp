#pragma once
// Evidence resolution: each reference becomes the id of one node of the
// workspace graph. Spans, code items and documentation blocks must already
// be there; a node reference must exist; a Lean declaration is checked in
// its project's store (opened read-only, never created) and recorded once
// as a "tamrow.evidence.lean_decl" node.

#include "base/time.hpp"
#include "claims/error.hpp"
#include "claims/evidence_ref.hpp"
#include "hypergraph-core/ids.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tamrow::hypergraph {
class HypergraphStore;
class SchemaRegistry;
}  // namespace tamrow::hypergraph

namespace tamrow::claims {

// Backslashes become slashes, then the text is split as a Unix path: a
// leading "/" is a root, empty and "." components vanish (a "." at the very
// start stays), ".." stays, a trailing slash adds nothing. Two texts match
// when their normal forms are equal.
std::string normalise_path_text(std::string_view text);

// What resolving a span, code item or documentation block looks up, by
// match key, read once from the store and then only from the rows stored
// since. The first stored node of a key wins, as a scan in storage order
// would find it. Stored rows never change, so the lookup is never stale.
// One per workspace; safe to share between threads.
class EvidenceLookup {
 public:
  ClaimsResult<std::optional<hypergraph::NodeId>> find(hypergraph::HypergraphStore& store,
                                                       const hypergraph::Ulid& workspace, std::string_view node_kind,
                                                       const std::string& key);

 private:
  struct KindIndex {
    std::int64_t last_row = 0;
    std::unordered_map<std::string, hypergraph::NodeId> first;
  };
  std::mutex mutex_;
  std::map<std::string, KindIndex, std::less<>> kinds_;
};

struct EvidenceContext {
  hypergraph::HypergraphStore& store;
  const hypergraph::SchemaRegistry& registry;
  hypergraph::Ulid workspace_id;
  // <data root>/lean, or why the data root could not be found.
  Result<std::filesystem::path, std::string> lean_root;
  EvidenceLookup& lookup;
  const time::Clock& clock = time::system_clock();
};

ClaimsResult<hypergraph::NodeId> resolve_evidence(const EvidenceRef& ref, EvidenceContext& ctx);

// The one evidence node of (project, declaration) in the workspace: found,
// or written with the flag and store path given. An existing node is never
// changed, even when the flag differs now.
ClaimsResult<hypergraph::NodeId> ensure_lean_decl_node(std::string_view project_key, std::string_view decl_path,
                                                       std::string_view store_path, bool has_sorry,
                                                       EvidenceContext& ctx);

}  // namespace tamrow::claims
