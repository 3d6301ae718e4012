#pragma once
// ClaimsError: how every claims operation fails. The engine carries its
// text inside its own error; callers choose by `kind`.

#include "hypergraph-core/error.hpp"

#include <string>

namespace tamrow::claims {

struct ClaimsError {
  enum class Kind {
    Substrate,           // graph: the graph store's error
    UnresolvedEvidence,  // text: what did not resolve
    InvalidShape,        // text
    Io,                  // path, text: the operating system's message
    Sqlite,              // text: the database's message
    Unavailable,         // text: why the evidence layer cannot answer
  };
  Kind kind = Kind::InvalidShape;
  std::string text;
  std::string path;
  hypergraph::HypergraphError graph;

  static ClaimsError substrate(hypergraph::HypergraphError e) { return {Kind::Substrate, {}, {}, std::move(e)}; }
  static ClaimsError unresolved(std::string t) { return {Kind::UnresolvedEvidence, std::move(t), {}, {}}; }
  static ClaimsError invalid_shape(std::string t) { return {Kind::InvalidShape, std::move(t), {}, {}}; }
  static ClaimsError io(std::string path, std::string t) { return {Kind::Io, std::move(t), std::move(path), {}}; }
  static ClaimsError sqlite(std::string t) { return {Kind::Sqlite, std::move(t), {}, {}}; }
  static ClaimsError unavailable(std::string t) { return {Kind::Unavailable, std::move(t), {}, {}}; }

  // "substrate error: {}", "evidence not found: {}", "invalid claim shape: {}",
  // "io error at {path}: {}", "sqlite error: {}", "evidence layer unavailable: {}".
  std::string message() const;
};

template <class T>
using ClaimsResult = Result<T, ClaimsError>;

inline tl::unexpected<ClaimsError> claims_fail(ClaimsError e) { return tl::unexpected<ClaimsError>(std::move(e)); }

}  // namespace tamrow::claims
