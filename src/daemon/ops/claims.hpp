#pragma once
// The engine's claim operations: creating a claim with its evidence edges,
// and offering a freshly written node to the unified retrieval index.

#include "claims/request.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "hypergraph-core/ids.hpp"
#include "hypergraph-core/records.hpp"
#include "ml/model.hpp"

#include <optional>

namespace tamrow::daemon {

// The checks of an id that a write names in a claim's place or a span's.
// A claim is a node with a claim's attributes (is_claim_payload), whatever
// kind it was given; a span is a node of an evidence kind
// (claims::is_evidence_kind) that is no claim. Otherwise WrongNode naming
// the id and its kind, as a read of the id in that place answers.
std::optional<EngineError> not_a_claim(const hypergraph::Node& node);
std::optional<EngineError> not_a_span(const hypergraph::Node& node);

// Embeds and stores the node's unit (node_index_text) in the unified
// index; a node without index text passes without touching it. Failures
// are Retrieval "invariant: {}"; the node stays written.
EngineResult<void> index_node_in_unified_index(Engine& engine, const hypergraph::Ulid& workspace,
                                               const hypergraph::Node& node);

// Embeds the claim's text with no lock held (in one embedder call with the
// claims waiting for the embedder beside it), then, under the write side of
// the workspace-stores lock and with the claims waiting beside it
// (store_in_group), resolves the evidence and stores the claim node, one
// evidenced_by edge per reference and the claim's index unit: a call that
// fails (the embedder, an unresolved reference, the graph) leaves nothing,
// so the same call again gives exactly one claim.
// Ids follow from content, so the same request with the same speaker label
// returns the same id and writes nothing new.
EngineResult<hypergraph::NodeId> create_claim(Engine& engine, const hypergraph::Ulid& workspace,
                                              claims::ClaimCreateRequest request,
                                              const time::Clock& clock = time::system_clock());

// Stores a claim made ready by create_claim with the claims waiting beside
// it: the first of them to find no one storing takes the write side of the
// workspace-stores lock and stores every claim waiting by then as one write
// per file (the index's stores, each workspace's graph), answering each
// only once that write is committed. A group that fails is taken back and
// its claims stored one by one, so a claim that fails fails alone, leaves
// nothing, and the others are stored whole. Answers this claim's outcome.
struct PendingClaim;
EngineResult<void> store_in_group(Engine& engine, PendingClaim& claim);

// Creates the claims one after the other, in order. The first failure
// ends the batch: the claims created before it stay stored and are named
// beside the error, so a client can tell which exist.
struct IngestFailure {
  EngineError error;
  std::vector<hypergraph::NodeId> stored;
};
Result<std::vector<hypergraph::NodeId>, IngestFailure> ingest_claims(Engine& engine, const hypergraph::Ulid& workspace,
                                                                     std::vector<claims::ClaimCreateRequest> requests,
                                                                     const time::Clock& clock = time::system_clock());

// One node of the workspace graph with the edges leaving it, as
// {"attrs","edges","id","kind"} (edges {"attrs","id","kind","source",
// "targets"}), read under the read side of the workspace-stores lock.
// UnknownWorkspace, then UnknownDocument with the node's id, WrongNode for a
// node that is no claim (is_claim_payload), Substrate for a failed read.
EngineResult<json::json> get_claim_view(Engine& engine, const hypergraph::Ulid& workspace,
                                        const hypergraph::NodeId& node);

// Binds each reference as an evidenced_by edge, then writes the claim's
// verification anchor (its id follows from the claim id alone) and the
// verification edge to it, under the write side of the workspace-stores
// lock, all in one graph transaction. A node that is no claim is WrongNode,
// and nothing is written. The answer
// counts every edge written or found stored: the references plus one. A
// reference that does not resolve ends the commit with the edges before it
// kept and no anchor.
EngineResult<std::uint32_t> commit_claim(Engine& engine, const hypergraph::Ulid& workspace,
                                         const hypergraph::NodeId& claim, std::vector<claims::EvidenceRef> evidence,
                                         const time::Clock& clock = time::system_clock());

// The claim's provenance chain three levels below it, as JSON, read under
// the read side of the workspace-stores lock. An unknown claim is Claims
// "evidence not found: claim <ID>"; a node that is no claim is WrongNode.
EngineResult<json::json> get_claim_provenance(Engine& engine, const hypergraph::Ulid& workspace,
                                              const hypergraph::NodeId& claim);

struct ScoreRequest {
  std::string claim_id;
  std::vector<std::string> span_ids;
};

struct FaithfulnessObservation {
  std::string span_id;  // upper-case ULID text
  std::string edge_id;
  ml::NliScore score;
  std::string model;
};

struct FaithfulnessResult {
  std::vector<FaithfulnessObservation> observations;  // in span order
  std::uint32_t edges_minted = 0;
};

// Scores the claim's text (hypothesis) against each span's text, or its
// canonical path (premise), in one scorer call made with no lock held, then
// records each answer as a faithfulness_observation edge whose id follows
// from claim, span and model. The texts are read under the read side of
// the workspace-stores lock, the edges written under its write side in one
// graph transaction (all of them or none). The claim must be a claim and
// every span evidence (not_a_claim, not_a_span): an absent node is
// UnknownDocument, one of another kind WrongNode, both before the scorer is
// asked. A scorer that answers another number of scores than it was given
// pairs breaks its protocol: Ml, and nothing is written.
EngineResult<FaithfulnessResult> score_claim_faithfulness(Engine& engine, const hypergraph::Ulid& workspace,
                                                          const ScoreRequest& request, const ml::NliScorer& scorer,
                                                          const time::Clock& clock = time::system_clock());

// {"observations":[{"span_id","edge_id","score":{"entailment","neutral",
// "contradiction","label"},"model"}],"edges_minted"}: members in this order,
// scores in the shortest form of their 32-bit value, null when not finite.
std::string faithfulness_result_json(const FaithfulnessResult& result);

// The anchor a commit of `claim` writes: "verification_anchor::<id>" over
// {"claim_id":"<id>"}.
hypergraph::NodeId verification_anchor_id(const hypergraph::NodeId& claim);

}  // namespace tamrow::daemon
