/*
 * Maps one extraction record to and from JSON and judges how far its axioms and specification can
 * be relied on. Reading goes through a single field table, and the trust label is built up in
 * steps: the axiom check feeds the anchoring check, which feeds the label. The judgements look
 * only at the record's own fields and the allowed list, so they can be repeated at any time with
 * the same result.
 */
#include "compose/formal/facts.hpp"

#include <algorithm>

namespace tamrow::compose::formal {

// The table is built once, on first use. Six keys are required: decl, resolved, type_pp, axioms,
// uses_sorry and local_deps. The other ten may be absent, so a record without any spec or prose
// keys still reads. Renaming or reordering a field changes the JSON form that other code hashes.
const json::Record<FormalFacts>& json_record(json::Tag<FormalFacts>) {
  using F = FormalFacts;
  static const auto r = json::Record<F>("FormalFacts")
                            .field("decl", &F::decl)
                            .field("resolved", &F::resolved)
                            .field("type_pp", &F::type_pp)
                            .field("type_hash", &F::type_hash, json::MayBeAbsent)
                            .field("axioms", &F::axioms)
                            .field("uses_sorry", &F::uses_sorry)
                            .field("local_deps", &F::local_deps)
                            .field("prose", &F::prose, json::MayBeAbsent)
                            .field("legend", &F::legend, json::MayBeAbsent)
                            .field("glosser_version", &F::glosser_version, json::MayBeAbsent)
                            .field("spec_present", &F::spec_present, json::MayBeAbsent)
                            .field("spec_pp", &F::spec_pp, json::MayBeAbsent)
                            .field("spec_prose", &F::spec_prose, json::MayBeAbsent)
                            .field("spec_iff_ok", &F::spec_iff_ok, json::MayBeAbsent)
                            .field("spec_rhs_matches", &F::spec_rhs_matches, json::MayBeAbsent)
                            .field("spec_axioms", &F::spec_axioms, json::MayBeAbsent);
  return r;
}

Res<FormalFacts> read_formal_facts(std::string_view json_text) {
  auto record = json::from_text<FormalFacts>(json_text);
  if (!record) return tl::unexpected(json::to_error(record.error()));
  return std::move(*record);
}

std::string write_formal_facts(const FormalFacts& facts) { return json::to_text(facts); }

const std::vector<std::string>& default_allowed_axioms() {
  static const std::vector<std::string> axioms{"propext", "Classical.choice", "Quot.sound"};
  return axioms;
}

// "sorryAx" is refused by name even if a caller puts it in `allowed`. With the default list,
// {"propext"} passes and {"propext", "sorryAx"} fails.
bool axioms_allowed(const std::vector<std::string>& axioms, const std::vector<std::string>& allowed) {
  return std::all_of(axioms.begin(), axioms.end(), [&](const std::string& a) {
    return a != "sorryAx" && std::find(allowed.begin(), allowed.end(), a) != allowed.end();
  });
}

// The spec flags default to false, so a record that lacks them is not anchored. The axioms tested
// are those of the spec lemma, not the declaration's own `axioms`, which a caller has to check
// separately.
bool spec_anchored(const FormalFacts& facts, const std::vector<std::string>& allowed) {
  return facts.spec_present && facts.spec_iff_ok && facts.spec_rhs_matches &&
         axioms_allowed(facts.spec_axioms, allowed);
}

std::string_view trust_level(const FormalFacts& facts) {
  return spec_anchored(facts, default_allowed_axioms()) ? "kernel-anchored" : "gloss-only";
}

}  // namespace tamrow::compose::formal
