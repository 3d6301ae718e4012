/*
 * Keeps the schema documents of node and edge kinds, checks attributes against them and turns
 * drafts into finished records. Registration compiles a document to prove it usable, then stores
 * the document alone; validation copies it out and compiles it again. Building a record runs the
 * check first, then hashes the content, then fills in what the draft left open. A map whose holder
 * threw refuses later use with a storage error.
 */
#include "hypergraph-core/registry.hpp"

#include "hypergraph-core/json_schema.hpp"

#include <mutex>

namespace tamrow::hypergraph {

namespace {

HypergraphError poisoned_error() {
  return HypergraphError::storage("registry lock poisoned: poisoned lock: another task failed inside");
}

}  // namespace

// A failure, an empty optional (nothing registered) and a document are three separate outcomes.
// The copy lets the caller compile and validate after the lock is released, even if the kind is
// registered again meanwhile.
HgResult<std::optional<nlohmann::json>> SchemaMap::lookup(const std::string& kind) const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return hg_fail(poisoned_error());
  try {
    auto it = schemas_.find(kind);
    if (it == schemas_.end()) return std::optional<nlohmann::json>();
    return std::optional<nlohmann::json>(it->second);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

HgStatus SchemaMap::store(const std::string& kind, nlohmann::json document) {
  std::unique_lock lock(mutex_);
  if (poisoned_) return hg_fail(poisoned_error());
  try {
    schemas_[kind] = std::move(document);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  return {};
}

namespace {

// Both checks run before the store, so a refused document leaves an earlier one for the kind in
// place.
HgStatus register_in(SchemaMap& map, const std::string& kind, nlohmann::json document) {
  if (!is_valid_schema_kind(kind)) return hg_fail(HypergraphError::malformed_schema_kind(kind));
  auto compiled = compile_json_schema(document);
  if (!compiled) return hg_fail(HypergraphError::schema_compile(kind, compiled.error()));
  return map.store(kind, std::move(document));
}

}  // namespace

HgStatus SchemaRegistry::register_node_schema(const std::string& kind, nlohmann::json document) {
  return register_in(node_schemas_, kind, std::move(document));
}

HgStatus SchemaRegistry::register_edge_schema(const std::string& kind, nlohmann::json document) {
  return register_in(edge_schemas_, kind, std::move(document));
}

// The attributes alone are checked: the record's schema version does not select a schema.
HgStatus validate_against_kind_schema(const SchemaMap& schemas, const SchemaKind& kind,
                                      const nlohmann::json& attrs, bool open_world) {
  auto document = schemas.lookup(kind.text());
  if (!document) return hg_fail(document.error());
  // The outer result was tested above; this tests the optional inside it.
  if (!*document) {
    if (open_world) return {};
    return hg_fail(HypergraphError::unknown_schema_kind(kind.text()));
  }
  auto compiled = compile_json_schema(**document);
  if (!compiled) return hg_fail(HypergraphError::schema_compile(kind.text(), compiled.error()));
  auto errors = compiled->validate(attrs);
  if (!errors.empty()) return hg_fail(HypergraphError::schema_validation(kind.text(), std::move(errors)));
  return {};
}

std::int64_t unix_seconds(const time::Clock& clock) {
  const auto now = clock.now();
  return now.secs < 0 ? 0 : now.secs;
}

HgResult<Node> hash_node_content(NodeDraft draft, const SchemaRegistry& registry, const time::Clock& clock) {
  if (auto ok = validate_against_kind_schema(registry.node_schemas(), draft.kind, draft.attrs,
                                             registry.open_world());
      !ok)
    return hg_fail(ok.error());
  // Hashed before the moves below empty the draft's fields.
  auto hash = node_content_hash(draft.kind, draft.schema_version, draft.attrs, draft.i18n);
  return Node{
      .id = draft.id ? *draft.id : NodeId::generate(clock),
      .workspace_id = draft.workspace_id,
      .kind = std::move(draft.kind),
      .schema_version = draft.schema_version,
      .attrs = std::move(draft.attrs),
      .i18n = std::move(draft.i18n),
      .content_hash = std::move(hash),
      .created_at = draft.created_at ? *draft.created_at : unix_seconds(clock),
      .created_by = draft.created_by,
  };
}

HgResult<Edge> hash_edge_content(EdgeDraft draft, const SchemaRegistry& registry, const time::Clock& clock) {
  if (auto ok = validate_against_kind_schema(registry.edge_schemas(), draft.kind, draft.attrs,
                                             registry.open_world());
      !ok)
    return hg_fail(ok.error());
  // Source and targets are hashed but not looked up, so an edge may name nodes that are stored
  // nowhere.
  auto hash = edge_content_hash(draft.kind, draft.schema_version, draft.source, draft.targets, draft.attrs);
  return Edge{
      .id = draft.id ? *draft.id : EdgeId::generate(clock),
      .workspace_id = draft.workspace_id,
      .kind = std::move(draft.kind),
      .schema_version = draft.schema_version,
      .source = draft.source,
      .targets = std::move(draft.targets),
      .attrs = std::move(draft.attrs),
      .content_hash = std::move(hash),
      .created_at = draft.created_at ? *draft.created_at : unix_seconds(clock),
      .created_by = draft.created_by,
  };
}

}  // namespace tamrow::hypergraph
