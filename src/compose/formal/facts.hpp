#pragma once
// What one extraction run knows about one Lean declaration, read from one
// JSON line of the extractor script.
#include "base/json_read.hpp"
#include "base/result.hpp"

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

// One record from one JSON object: keys in any order, unknown keys ignored,
// absent optional keys at their defaults; a missing required key is
// "missing field `x`", a repeated one "duplicate field `x`".
Res<FormalFacts> read_formal_facts(std::string_view json_text);

// The record as one compact JSON object, the sixteen keys in declaration
// order, strings in standard JSON escaping. The verifier hashes this text, so
// its form must not change.
std::string write_formal_facts(const FormalFacts& facts);

// The axioms a sound proof may rest on.
const std::vector<std::string>& default_allowed_axioms();

// Every axiom is in `allowed` and none is "sorryAx"; an empty list passes,
// and any axiom fails against an empty allowed list.
bool axioms_allowed(const std::vector<std::string>& axioms, const std::vector<std::string>& allowed);

// The kernel-checked specification backs the declaration: both spec lemmas
// exist, the iff's sides match, and the iff lemma rests only on allowed
// axioms (never "sorryAx").
bool spec_anchored(const FormalFacts& facts, const std::vector<std::string>& allowed);

// "kernel-anchored" when the spec is anchored under the default axioms,
// else "gloss-only".
std::string_view trust_level(const FormalFacts& facts);

}  // namespace tamrow::compose::formal
