#pragma once
// What one extraction run knows about one Lean declaration, read from one
// JSON line of the extractor script.
#include "base/json_read.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tamrow::compose::formal {

struct FormalFacts {
  std::string decl;
  bool resolved = false;
  std::string type_pp;
  std::string type_hash;
  std::vector<std::string> axioms;
  bool uses_sorry = false;
  std::vector<std::string> local_deps;
  std::string prose;
  std::vector<std::string> legend;
  std::string glosser_version;
  bool spec_present = false;
  std::string spec_pp;
  std::string spec_prose;
  bool spec_iff_ok = false;
  bool spec_rhs_matches = false;
  std::vector<std::string> spec_axioms;
  friend bool operator==(const FormalFacts&, const FormalFacts&) = default;
};

const json::Record<FormalFacts>& json_record(json::Tag<FormalFacts>);

// The axioms a sound proof may rest on.
const std::vector<std::string>& default_allowed_axioms();

// Every axiom is in `allowed` and none is "sorryAx"; an empty list passes,
// and any axiom fails against an empty allowed list.
bool axioms_allowed(const std::vector<std::string>& axioms, const std::vector<std::string>& allowed);

}  // namespace tamrow::compose::formal
