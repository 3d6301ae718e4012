/*
 * Defines two shapes of edge and the payloads of the second. CoreEdgeSpec names its two ends and
 * an EdgeKind, while CoreEdge has neither and carries one of four payload structs in a variant,
 * with the things it relates held as text inside the payload. Each payload struct has a
 * kLocalName, which write_edge_payload_json emits as "kind", so the type alone decides the name.
 */
#pragma once
// Edges of the core layer: plain edges that link two nodes with a
// confidence, and the typed attestation edges with their payloads.

#include "base/json.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::core {

// The values run from 0 without gaps because local_name uses them as table indexes. A new kind
// goes at the end, with its name added at the same position in that table.
enum class EdgeKind : std::uint8_t {
  Contains = 0,
  Cites = 1,
  ImplicitlyCites = 2,
  Novel = 3,
  EvidencedBy = 4,
  SummarizedBy = 5,
  CreatedBy = 6,
  DerivedFrom = 7,
  FormalizedAs = 8,
  ProvenBy = 9,
  RunsOn = 10,
  NumericallyVerifiedBy = 11,
  Consumes = 12,
  Produces = 13,
  DependsOn = 14,
  ProofUses = 15,
};
std::string_view local_name(EdgeKind kind);

// Left untouched, a spec is a Contains edge with full confidence, so any other kind has to be set
// explicitly.
struct CoreEdgeSpec {
  std::string id;
  std::string workspace_id;
  std::string source;
  std::string target;
  std::int64_t created_at = 0;
  float confidence = 1.0f;
  EdgeKind kind = EdgeKind::Contains;
};

// Citations may be empty and the three optional texts may be absent; the JSON then shows [] and
// null instead of leaving the keys out.
struct ProvenancePayload {
  static constexpr std::string_view kLocalName = "provenance";
  std::string claim;
  std::vector<std::string> citations;
  std::optional<std::string> theorem;
  std::optional<std::string> numerical_script;
  std::optional<std::string> novel_author;
  friend bool operator==(const ProvenancePayload&, const ProvenancePayload&) = default;
};
// The underscore in new_ is there because new is a reserved word; the JSON key is written without
// it.
struct LineagePayload {
  static constexpr std::string_view kLocalName = "lineage";
  std::string new_;  // "new"
  std::string old;
  std::string author;
  friend bool operator==(const LineagePayload&, const LineagePayload&) = default;
};
// new_runtime_attestation fills this struct by position, so reordering the fields means reordering
// its initializer too.
struct RuntimeAttestationPayload {
  static constexpr std::string_view kLocalName = "runtime_attestation";
  std::string proof, verifier, verifier_version, artefact;
  std::optional<std::string> entry;
  std::string status, output_hash;
  std::uint64_t runtime_ms = 0;
  std::int64_t timestamp_secs = 0;
  friend bool operator==(const RuntimeAttestationPayload&, const RuntimeAttestationPayload&) = default;
};
// Both flags start out false, so a payload reads as not having passed either check until someone
// sets them.
struct FormalizationAttestationPayload {
  static constexpr std::string_view kLocalName = "formalization_attestation";
  std::string binding, binding_id, lean_type_hash, latex_statement_hash;
  std::vector<std::string> axioms;
  bool axiom_policy_ok = false;
  bool sorry_free = false;
  std::string status;
  std::optional<std::string> approved_by;
  std::optional<std::string> signature;
  std::int64_t timestamp_secs = 0;
  friend bool operator==(const FormalizationAttestationPayload&, const FormalizationAttestationPayload&) = default;
};

using EdgePayload =
    std::variant<ProvenancePayload, LineagePayload, RuntimeAttestationPayload, FormalizationAttestationPayload>;

// Equality covers id and created_at as well, so two edges with the same content but different ids
// are unequal. Compare the payload members to compare content alone.
struct CoreEdge {
  std::string id;
  std::string workspace_id;
  EdgePayload payload;
  std::int64_t created_at = 0;
  friend bool operator==(const CoreEdge&, const CoreEdge&) = default;
};

// The JSON form for printing: "kind" first, then the fields in order.
std::string write_edge_payload_json(const EdgePayload& payload);
// This and the next two functions write only a value; the caller must have written the key, or be
// at another place where a value may stand.
void write_payload_runtime_ms(json::Writer& w, std::uint64_t runtime_ms);
void write_payload_timestamp_secs(json::Writer& w, std::int64_t timestamp_secs);
void write_payload_axioms(json::Writer& w, const std::vector<std::string>& axioms);

// The clock supplies the edge's id and created_at. The payload's timestamp_secs is the caller's
// own value and is stored unchanged, so the two times may differ.
CoreEdge new_runtime_attestation(std::string workspace_id, std::string proof, std::string verifier,
                                 std::string verifier_version, std::string artefact,
                                 std::optional<std::string> entry, std::string status, std::string output_hash,
                                 std::uint64_t runtime_ms, std::int64_t timestamp_secs,
                                 const time::Clock& clock = time::system_clock());

}  // namespace tamrow::core
