#pragma once
// The records of the graph: nodes, hyperedges (one source, an ordered list of
// targets) and the drafts they are made from. Records are plain values,
// made once by hash_node_content / hash_edge_content and never changed.

#include "hypergraph-core/ids.hpp"
#include "hypergraph-core/schema_kind.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::hypergraph {

using I18nMap = std::map<std::string, nlohmann::json>;

struct Node {
  NodeId id;
  Ulid workspace_id;
  SchemaKind kind;
  SchemaVersion schema_version;
  nlohmann::json attrs;
  I18nMap i18n;
  std::string content_hash;
  std::int64_t created_at = 0;
  Ulid created_by;
};

struct Edge {
  EdgeId id;
  Ulid workspace_id;
  SchemaKind kind;
  SchemaVersion schema_version;
  NodeId source;
  std::vector<NodeId> targets;
  nlohmann::json attrs;
  std::string content_hash;
  std::int64_t created_at = 0;
  Ulid created_by;
};

struct NodeDraft {
  std::optional<NodeId> id;
  Ulid workspace_id;
  SchemaKind kind;
  SchemaVersion schema_version;
  nlohmann::json attrs;
  I18nMap i18n;
  Ulid created_by;
  std::optional<std::int64_t> created_at;
};

struct EdgeDraft {
  std::optional<EdgeId> id;
  Ulid workspace_id;
  SchemaKind kind;
  SchemaVersion schema_version;
  NodeId source;
  std::vector<NodeId> targets;
  nlohmann::json attrs;
  Ulid created_by;
  std::optional<std::int64_t> created_at;
};

// The documents a content hash covers: the record's content, never its id,
// workspace, author or time. "i18n" appears only when the map has entries.
nlohmann::json node_content_document(const SchemaKind& kind, const SchemaVersion& version,
                                     const nlohmann::json& attrs, const I18nMap& i18n);
nlohmann::json edge_content_document(const SchemaKind& kind, const SchemaVersion& version,
                                     const NodeId& source, const std::vector<NodeId>& targets,
                                     const nlohmann::json& attrs);

// BLAKE3 of the canonical text of the content document, 64 lower-case hex digits.
std::string node_content_hash(const SchemaKind& kind, const SchemaVersion& version,
                              const nlohmann::json& attrs, const I18nMap& i18n);
std::string edge_content_hash(const SchemaKind& kind, const SchemaVersion& version,
                              const NodeId& source, const std::vector<NodeId>& targets,
                              const nlohmann::json& attrs);

}  // namespace tamrow::hypergraph
