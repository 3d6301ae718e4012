#pragma once
// The fixed kind names under which claims, findings, attestations and
// evidence live in a workspace graph.

#include "hypergraph-core/schema_kind.hpp"

#include <array>
#include <string_view>

namespace tamrow::claims {

namespace kind {
inline constexpr std::string_view claim_assertion = "tamrow.claim.assertion";
inline constexpr std::string_view verification_anchor = "tamrow.claim.verification_anchor";
inline constexpr std::string_view evidenced_by = "tamrow.claim.evidenced_by";
inline constexpr std::string_view verification = "tamrow.claim.verification";
inline constexpr std::string_view derived_from = "tamrow.claim.derived_from";
inline constexpr std::string_view faithfulness_observation = "tamrow.claim.faithfulness_observation";
inline constexpr std::string_view finding = "tamrow.finding";
inline constexpr std::string_view bound_to_span = "tamrow.finding.bound_to_span";
inline constexpr std::string_view bound_to_claim = "tamrow.finding.bound_to_claim";
inline constexpr std::string_view acknowledged_rule = "tamrow.finding.acknowledged_rule";
inline constexpr std::string_view no_findings_attestation = "tamrow.no_findings_attestation";
inline constexpr std::string_view no_findings_scope = "tamrow.no_findings_scope";
inline constexpr std::string_view lean_decl = "tamrow.evidence.lean_decl";
inline constexpr std::string_view pdf_span = "tamrow.evidence.pdf_span";
inline constexpr std::string_view doc_block = "tamrow.code.doc_block";
}  // namespace kind

// Code items, in the order a canonical path is looked up: the first kind
// holding a match wins.
inline constexpr std::array<std::string_view, 8> kCodeItemKinds = {
    "tamrow.code.fn",     "tamrow.code.struct",     "tamrow.code.enum",     "tamrow.code.trait",
    "tamrow.code.module", "tamrow.code.type_alias", "tamrow.code.constant", "tamrow.code.static"};

// Whether nodes of this kind are evidence a claim can be held against: a
// kind of the evidence namespace (PDF spans, OCR blocks, Lean declarations,
// library passages), a documentation block or a code item. Claims,
// documents, findings and attestations are not.
bool is_evidence_kind(std::string_view kind);

// The SchemaKind of a fixed name; a name the kind rule refused would be a
// programming error and stops the process ("static kind name").
hypergraph::SchemaKind static_kind(std::string_view name);

}  // namespace tamrow::claims
