#pragma once
// The walker: one package's rustdoc crate document becomes the nodes and
// edges of its code graph. Node ids are derived from content, so walking
// the same document twice yields the same ids; the walk never fails.

#include "hypergraph-core/records.hpp"
#include "rust-indexer/rustdoc_model.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <unordered_map>
#include <vector>

namespace tamrow::rust_indexer {

struct PackageFacts {
  std::string crate_name;  // as Cargo gives it, may contain "-"
  std::string version;
  std::string manifest_path;
  std::string workspace_root;
  bool is_workspace_member = true;
  bool is_path_dep = false;
};

struct WalkOutput {
  std::vector<hypergraph::NodeDraft> nodes;
  std::vector<hypergraph::EdgeDraft> edges;
};

// A code node's id: the graph's derived node id with the prefix as key and
// the canonical JSON of `attrs` as content.
hypergraph::NodeId code_node_id(std::string_view prefix, const nlohmann::json& attrs);

// The node of a trait that impls name: keyed by the path with every "::"
// made "_" (std::fmt::Display -> std_fmt_Display), content {"trait_path": path}.
hypergraph::NodeId trait_node_id(std::string_view trait_path);

// The crate name with every "-" made "_".
std::string crate_ident(std::string_view crate_name);

// The container of each item listed by a module, trait or impl (the last
// container listing it wins).
using ParentMap = std::unordered_map<rustdoc::Id, rustdoc::Id>;
ParentMap build_parent_map(const rustdoc::Crate& crate);

// The item's path ("my_lib::geo::Point::new"), or nothing: no such item, an
// unnamed item without a `paths` entry, or containers that list each other
// (a malformed document must not make the walk loop).
std::optional<std::string> item_canonical_path(const rustdoc::Crate& crate, rustdoc::Id id,
                                               std::string_view crate_name);
std::optional<std::string> item_canonical_path(const rustdoc::Crate& crate, const ParentMap& parents,
                                               rustdoc::Id id, std::string_view crate_name);

// The walk's output lists and the ids of the shared nodes (external
// declarations and citation keys) already appended.
struct WalkState {
  WalkOutput out;
  ids::Ulid workspace_id;
  ids::Ulid creator_id;
  std::set<hypergraph::NodeId> emitted;
  // Records `id`; false when it was emitted before.
  bool emit(const hypergraph::NodeId& id) { return emitted.insert(id).second; }
};

void push_code_edge(WalkState& st, std::string_view kind, const hypergraph::NodeId& source,
                    const hypergraph::NodeId& target, nlohmann::json attrs);
void add_external_decl(WalkState& st, const hypergraph::NodeId& id, const std::string& path, std::string_view category);
void add_type_reference(WalkState& st, const hypergraph::NodeId& from, const rustdoc::Type& type, std::string_view role);
void add_citations(WalkState& st, const hypergraph::NodeId& from, const std::string& docs);

// A citation `[@key]` in a docs text: its key and the byte offset of "[".
struct Citation {
  std::string key;
  std::size_t offset = 0;
};
std::vector<Citation> find_citations(std::string_view docs);

// The short name of a path: the last "::" piece before any "<", trimmed.
std::string short_name(std::string_view path);

WalkOutput walk_crate(const rustdoc::Crate& crate, const PackageFacts& facts, const ids::Ulid& workspace_id,
                      const ids::Ulid& creator_id);

}  // namespace tamrow::rust_indexer
