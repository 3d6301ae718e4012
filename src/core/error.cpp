/*
 * Builds the core layer's error values and turns them into text. In both error types the kind
 * decides which other fields mean anything: a factory sets the kind with its matching fields, and
 * text() reads back just those. Errors nest, with a graph error fitting inside an AdapterError and
 * either of them inside a CoreError, and each level puts its own prefix in front of the inner
 * text.
 */
#include "core/error.hpp"

#include <fmt/format.h>

namespace tamrow::core {

namespace {
// The label in front of every JSON reading or writing failure.
constexpr std::string_view kJsonLabel = "serde error: ";

// Leaves the nested error fields at their defaults; a factory that wraps another error fills its
// field afterwards.
AdapterError adapter(AdapterError::Kind kind, std::string name = {}, std::string message = {}) {
  AdapterError e;
  e.kind = kind;
  e.name = std::move(name);
  e.message = std::move(message);
  return e;
}
}  // namespace

AdapterError AdapterError::from(HypergraphError e) {
  auto a = adapter(Kind::Hypergraph);
  a.hypergraph = std::move(e);
  return a;
}
// The name field is shared between kinds: here it holds the whole schema kind, elsewhere an
// attribute name or an edge's local name.
AdapterError AdapterError::wrong_namespace(std::string kind) { return adapter(Kind::WrongNamespace, std::move(kind)); }
AdapterError AdapterError::missing_kind() { return adapter(Kind::MissingKind); }
AdapterError AdapterError::not_an_object() { return adapter(Kind::NotAnObject); }
AdapterError AdapterError::missing_attr(std::string name) { return adapter(Kind::MissingAttr, std::move(name)); }
AdapterError AdapterError::invalid_attr(std::string name, std::string message) {
  return adapter(Kind::InvalidAttr, std::move(name), std::move(message));
}
AdapterError AdapterError::unknown_edge_kind(std::string local_name) {
  return adapter(Kind::UnknownEdgeKind, std::move(local_name));
}

// For example, invalid_attr("csl", "not an object") reads "invalid attribute 'csl': not an
// object".
std::string AdapterError::text() const {
  switch (kind) {
    case Kind::Hypergraph: return fmt::format("hypergraph error: {}", hypergraph.text());
    case Kind::WrongNamespace: return fmt::format("schema kind '{}' is not in the '{}' namespace", name, "tamrow");
    case Kind::MissingKind: return "payload JSON missing 'kind' field";
    case Kind::NotAnObject: return "payload JSON is not an object";
    case Kind::MissingAttr: return fmt::format("missing required attribute '{}'", name);
    case Kind::InvalidAttr: return fmt::format("invalid attribute '{}': {}", name, message);
    case Kind::UnknownEdgeKind: return fmt::format("unknown tamrow edge kind: '{}'", name);
    // No factory of this struct sets the Json kind, so code that reports it has to set both kind
    // and json_error itself.
    case Kind::Json: return std::string(kJsonLabel) + json_error.message();
  }
  // Reached only when kind holds a value outside the enum. Without a default case, compilers can
  // warn when a new kind has no text.
  return {};
}

// Meant for the kinds described by a subject alone. Used directly with a wrapping kind such as Io,
// it leaves the nested error at its default, and text() does not show the subject; the from
// functions below fill that part in.
CoreError CoreError::of(Kind kind, std::string subject) {
  CoreError e;
  e.kind = kind;
  e.subject = std::move(subject);
  return e;
}
CoreError CoreError::from_io(Error err) {
  auto e = of(Kind::Io, {});
  e.io = std::move(err);
  return e;
}
CoreError CoreError::from_sqlite(sqlite::SqliteError err) {
  auto e = of(Kind::Sqlite, {});
  e.sqlite = std::move(err);
  return e;
}
CoreError CoreError::from_json(json::JsonError err) {
  auto e = of(Kind::Json, {});
  e.json_error = std::move(err);
  return e;
}
CoreError CoreError::from(HypergraphError err) {
  auto e = of(Kind::Hypergraph, {});
  e.hypergraph = std::move(err);
  return e;
}
// Prefixes add up through the levels: a missing attribute "path" reads "adapter error: missing
// required attribute 'path'", and a graph error inside the adapter error adds "hypergraph error: "
// after the first prefix.
CoreError CoreError::from(AdapterError err) {
  auto e = of(Kind::Adapter, {});
  e.adapter = std::move(err);
  return e;
}

std::string CoreError::text() const {
  switch (kind) {
    case Kind::WorkspaceNotFound: return fmt::format("workspace not found: {}", subject);
    case Kind::NodeNotFound: return fmt::format("node not found: {}", subject);
    case Kind::CitationMissingPdf: return fmt::format("citation has no PDF: {}", subject);
    case Kind::CitationMissingSummary: return fmt::format("citation has no summary: {}", subject);
    case Kind::ClaimMissingProvenance: return fmt::format("claim has no provenance: {}", subject);
    case Kind::AppendOnlyViolation: return fmt::format("attempted mutation of append-only entity: {}", subject);
    case Kind::Io: return fmt::format("io error: {}", io.message());
    case Kind::Sqlite: return fmt::format("sqlite error: {}", sqlite.message);
    // Covers Kind::Serde too, which is the same value; a separate case for it would not compile.
    case Kind::Json: return std::string(kJsonLabel) + json_error.message();
    case Kind::Hypergraph: return fmt::format("hypergraph substrate error: {}", hypergraph.text());
    case Kind::Adapter: return fmt::format("adapter error: {}", adapter.text());
  }
  return {};
}

}  // namespace tamrow::core
