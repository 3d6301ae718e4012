#pragma once
// One Lean search result and how a search solution becomes one.

#include "compose/lean/store.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tamrow::compose::lean {

// Field names are the JSON keys of the compose output.
struct LeanHit {
  std::string project_key;
  std::string decl_name;
  std::string decl_kind;                 // local name of the class IRI, or empty
  std::optional<std::string> file;       // the source location, whole
  std::optional<std::int64_t> line;      // never set: the location is not split
  std::optional<std::string> statement;  // at most 400 characters, then "…"
  bool has_sorry = false;

  friend bool operator==(const LeanHit&, const LeanHit&) = default;
};

inline constexpr std::size_t kStatementMaxChars = 400;

// The local name of a class IRI: the text after the last '#' (all of it
// without one), then after the last '/' of that (all of it without one).
std::string kind_local_name(std::string_view iri);

// Nothing when the name is not a literal (an IRI or blank-node declName is
// never a hit). Only lexical forms are read; datatypes and languages are not.
std::optional<LeanHit> map_solution(const DeclSolution& s, std::string_view project_key);

}  // namespace tamrow::compose::lean
