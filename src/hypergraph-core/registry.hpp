#pragma once
// Kind schemas: the JSON Schema documents that the attributes of a node or
// edge kind must satisfy, and the construction of records from drafts
// (schema check, content hash, identifier, creation time).

#include "base/time.hpp"
#include "hypergraph-core/records.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <shared_mutex>
#include <string>

namespace tamrow::hypergraph {

// Kind text -> schema document, behind its own read-write lock. Documents
// are kept as registered; compiled validators never are.
class SchemaMap {
 public:
  // The document registered for `kind`, copied out under the read lock.
  HgResult<std::optional<nlohmann::json>> lookup(const std::string& kind) const;
  HgStatus store(const std::string& kind, nlohmann::json document);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, nlohmann::json> schemas_;
  // Set when a holder of the lock failed inside (an exception escaped);
  // the map may be half-changed, so every later use is refused.
  mutable bool poisoned_ = false;
};

class SchemaRegistry {
 public:
  explicit SchemaRegistry(bool open_world) : open_world_(open_world) {}

  // Compiles the document once (SchemaCompile when it does not) and stores
  // it under the kind, replacing an earlier one.
  HgStatus register_node_schema(const std::string& kind, nlohmann::json document);
  HgStatus register_edge_schema(const std::string& kind, nlohmann::json document);

  SchemaMap& node_schemas() { return node_schemas_; }
  SchemaMap& edge_schemas() { return edge_schemas_; }
  const SchemaMap& node_schemas() const { return node_schemas_; }
  const SchemaMap& edge_schemas() const { return edge_schemas_; }
  bool open_world() const { return open_world_; }

 private:
  SchemaMap node_schemas_;
  SchemaMap edge_schemas_;
  const bool open_world_;
};

// Checks `attrs` against the schema registered for `kind` in `schemas`. A
// kind without a schema passes in an open world and fails with
// UnknownSchemaKind in a closed one.
HgStatus validate_against_kind_schema(const SchemaMap& schemas, const SchemaKind& kind,
                                      const nlohmann::json& attrs, bool open_world);

// Turns a draft into a record: schema check, content hash, then the draft's
// id and time or fresh ones from `clock`.
HgResult<Node> hash_node_content(NodeDraft draft, const SchemaRegistry& registry,
                                 const time::Clock& clock = time::system_clock());
HgResult<Edge> hash_edge_content(EdgeDraft draft, const SchemaRegistry& registry,
                                 const time::Clock& clock = time::system_clock());

// Whole seconds since the epoch: the fraction dropped, 0 before the epoch.
std::int64_t unix_seconds(const time::Clock& clock = time::system_clock());

}  // namespace tamrow::hypergraph
