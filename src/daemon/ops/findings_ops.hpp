#pragma once
// The engine's finding operations: a reviewer's finding bound to a claim
// and spans, and an attestation that a scope was examined and nothing was
// found. Both are identified by their content (workspace, agent and the
// coordinates or the set of scope nodes), so a repeat names what is stored.

#include "claims/findings.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tamrow::daemon {

struct RegisterFindingResponse {
  std::string finding_id;
  std::uint32_t edges_minted = 0;
  claims::L4Result l4;
};

struct RegisterNoFindingsResponse {
  std::string attestation_id;
  std::uint32_t edges_minted = 0;
};

// Checks, in order: workspace, at least one coordinate, claim and span ids
// as ULIDs, then that the claim and the spans exist and are a claim and
// evidence (WrongNode otherwise, as not_a_claim and not_a_span say). A
// repeat whose severity, explanation or rule differs from the stored
// finding is BadRequest naming the stored finding and the field: the
// finding's id stands for the stored content, never for content that was
// not stored. The node and its edges are written in one transaction: a
// call that fails leaves nothing.
EngineResult<RegisterFindingResponse> record_finding(Engine& engine, const hypergraph::Ulid& workspace,
                                                     const claims::RegisterFindingRequest& request,
                                                     const time::Clock& clock = time::system_clock());

// The attestation and its scope edges in one transaction. Scope ids name
// any node, or none: they are not looked up.
EngineResult<RegisterNoFindingsResponse> record_no_findings(Engine& engine, const hypergraph::Ulid& workspace,
                                                            const claims::RegisterNoFindingsRequest& request,
                                                            const time::Clock& clock = time::system_clock());

// {"finding_id","edges_minted","l1_validation","l3_status","l3_rule_firings",
//  "l4_status","l4_divergent_phrases"} in this order.
std::string finding_response_json(const RegisterFindingResponse& r);
std::string no_findings_response_json(const RegisterNoFindingsResponse& r);

}  // namespace tamrow::daemon
