#pragma once
// Errors of the core layer: AdapterError for converting between core
// records and graph records, CoreError for the core operations and reads.

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "hypergraph-core/error.hpp"

#include <string>

namespace tamrow::core {

using hypergraph::HypergraphError;

struct AdapterError {
  enum class Kind {
    Hypergraph,       // hypergraph
    WrongNamespace,   // name: the whole kind text
    MissingKind,
    NotAnObject,
    MissingAttr,      // name
    InvalidAttr,      // name, message
    UnknownEdgeKind,  // name: the local name
    Json,             // json_error
  };

  Kind kind = Kind::MissingKind;
  HypergraphError hypergraph;
  std::string name;
  std::string message;
  json::JsonError json_error;

  static AdapterError from(HypergraphError e);
  static AdapterError wrong_namespace(std::string kind);
  static AdapterError missing_kind();
  static AdapterError not_an_object();
  static AdapterError missing_attr(std::string name);
  static AdapterError invalid_attr(std::string name, std::string message);
  static AdapterError unknown_edge_kind(std::string local_name);

  std::string text() const;
};

struct CoreError {
  enum class Kind {
    WorkspaceNotFound,       // subject
    NodeNotFound,            // subject
    CitationMissingPdf,      // subject: the key
    CitationMissingSummary,  // subject: the key
    ClaimMissingProvenance,  // subject: the id
    AppendOnlyViolation,     // subject: the entity
    Io,                      // io
    Sqlite,                  // sqlite
    Json,                    // json_error
    Serde = Json,            // the name the workspace opener uses for the same variant
    Hypergraph,              // hypergraph
    Adapter,                 // adapter
  };

  Kind kind = Kind::Io;
  std::string subject;
  Error io;
  sqlite::SqliteError sqlite;
  json::JsonError json_error;
  HypergraphError hypergraph;
  AdapterError adapter;

  static CoreError of(Kind kind, std::string subject);
  static CoreError from_io(Error e);
  static CoreError from_sqlite(sqlite::SqliteError e);
  static CoreError from_json(json::JsonError e);
  static CoreError from(HypergraphError e);
  static CoreError from(AdapterError e);

  std::string text() const;
};

template <class T>
using CoreResult = Result<T, CoreError>;
using CoreStatus = Result<void, CoreError>;

inline tl::unexpected<CoreError> core_fail(CoreError e) { return tl::unexpected<CoreError>(std::move(e)); }
inline tl::unexpected<AdapterError> adapter_fail(AdapterError e) {
  return tl::unexpected<AdapterError>(std::move(e));
}

}  // namespace tamrow::core

template <>
struct fmt::formatter<tamrow::core::CoreError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const tamrow::core::CoreError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
