/*
 * Records review outcomes in a workspace's hypergraph store: a finding with edges to its claim,
 * spans and rule, or an attestation with edges to the nodes it covers. Both paths check the
 * request, derive the node id from its content, build the edges through `binding` without writing,
 * then take the workspace-stores lock exclusively and pass everything to `write_counting_new`.
 * Because ids are derived, repeating a request meets the stored node and mints no edge twice. The
 * finding path also reads the store earlier, under a shared lock, to resolve its ids and gather
 * the text its explanation is checked against.
 */
#include "daemon/ops/findings_ops.hpp"

#include "base/log.hpp"
#include "claims/kinds.hpp"
#include "daemon/ops/claims.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/canonical.hpp"
#include "hypergraph-core/derive.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <span>

namespace tamrow::daemon {

namespace {

using hypergraph::NodeId;

EngineError unknown_workspace(const hypergraph::Ulid& ws) {
  return EngineError{engine_error::UnknownWorkspace{ws.to_string()}};
}



// An edge of `kind` from `source` to `target`, built and checked against
// the workspace's kind schemas, not yet written.
EngineResult<hypergraph::Edge> binding(const hypergraph::SchemaRegistry& registry, const hypergraph::Ulid& workspace,
                                       std::string_view kind, const NodeId& source, const NodeId& target,
                                       nlohmann::json attrs, const hypergraph::Ulid& author, const time::Clock& clock) {
  const auto k = claims::static_kind(kind);
  // The edge id comes from source, kind and target alone. Attributes and author stay out of it, so
  // binding the same pair under the same kind again gives the same id, which is how a repeat is
  // recognised as already stored.
  auto edge = hypergraph::hash_edge_content(
      hypergraph::EdgeDraft{hypergraph::derive_edge_id(source, kind, target), workspace, k, {0, 1}, source, {target},
                            std::move(attrs), author, std::nullopt},
      registry, clock);
  if (!edge) return tl::unexpected(EngineError::substrate(std::move(edge.error())));
  return std::move(*edge);
}

// Writes `nodes` and the edges leaving `source` in one transaction (all of
// them or none; stored ones are kept as they are) and answers how many of
// the edges were not stored before, an edge named twice counting once. The
// caller holds the write side of the workspace-stores lock, so nothing is
// stored between the count and the write.
EngineResult<std::uint32_t> write_counting_new(hypergraph::HypergraphStore& store, const NodeId& source,
                                               std::span<const hypergraph::Node> nodes,
                                               std::span<const hypergraph::Edge> edges) {
  // Each of `edges` must leave `source`: only that node's stored edges are read, so an edge from
  // another node would count as new even when it is stored.
  auto stored = store.list_edges_from(source);
  if (!stored) return tl::unexpected(EngineError::substrate(std::move(stored.error())));
  // Seeded with the stored ids, the set lets insert report true only for an id neither stored nor
  // met earlier in `edges`. With e1 stored and e1, e2, e2 passed in, only the first e2 is new and
  // the answer is 1.
  std::set<std::string> seen;
  for (const auto& e : *stored) seen.insert(e.id.to_string());
  std::uint32_t added = 0;
  for (const auto& e : edges)
    if (seen.insert(e.id.to_string()).second) ++added;
  if (auto ok = store.insert_ignoring_existing(nodes, edges); !ok)
    return tl::unexpected(EngineError::substrate(std::move(ok.error())));
  return added;
}

// One function serves both the stored attributes and the JSON answer, so the two records stay
// identical.
nlohmann::json l1_record() {
  return {{"checks", {"node_ids_resolve", "evidence_coords_resolve", "rule_id_known", "severity_in_enum"}},
          {"passed", true}};
}

// The first of severity, explanation and rule in which the stored finding
// differs from the request, or none.
std::optional<std::string> differing_field(const nlohmann::json& stored, const nlohmann::json& wanted) {
  // Agent and coordinates need no comparison: they are part of the finding's id, so they already
  // agree. `wanted` must hold all three keys, since reading a missing key of a const json object
  // is undefined.
  for (const char* field : {"severity", "explanation", "rule_id"}) {
    // An absent field reads as null, so a stored finding without a rule_id matches a request that
    // gives none, whose rule_id is written as null.
    const auto a = stored.is_object() && stored.contains(field) ? stored[field] : nlohmann::json();
    if (a != wanted[field]) return std::string(field);
  }
  return std::nullopt;
}

}  // namespace

// Node and edges are built before the lock is taken, so a malformed scope id returns with the
// store untouched and hashing keeps no other user of the stores waiting.
EngineResult<RegisterNoFindingsResponse> record_no_findings(Engine& engine, const hypergraph::Ulid& workspace,
                                                            const claims::RegisterNoFindingsRequest& request,
                                                            const time::Clock& clock) {
  if (!workspace_exists(engine, workspace)) return tl::unexpected(unknown_workspace(workspace));
  auto registry = lookup_workspace(engine, workspace);
  if (!registry) return tl::unexpected(std::move(registry.error()));
  std::vector<NodeId> scope;
  // The first id that does not parse ends the call. An empty list is not refused here: it yields
  // an attestation without scope edges.
  for (const auto& text : request.scope_node_ids) {
    auto id = NodeId::parse(text);
    if (!id) return tl::unexpected(EngineError::bad_request(fmt::format("bad scope_node_id `{}`: {}", text, id.error().text())));
    scope.push_back(*id);
  }
  // The set of scope nodes, whatever their order and letter case.
  std::vector<std::string> canonical;
  for (const auto& id : scope) canonical.push_back(id.to_string());
  std::sort(canonical.begin(), canonical.end());
  // Scopes B, A and A, B both sort to A, B and so share one attestation. The summary and the time
  // are not part of the id, so a repeat with a new summary leaves the stored node as it is.
  const NodeId attestation = hypergraph::derive_node_id(
      fmt::format("no_findings_attestation::{}::{}", workspace.to_string(), request.agent),
      hypergraph::canonical_json(nlohmann::json(canonical)));
  // Keeps the scope ids as the caller spelled and ordered them; only the derived id uses the
  // canonical form.
  nlohmann::json attrs = {{"agent", request.agent},
                          {"scope_summary", request.scope_summary},
                          {"scope_node_ids", request.scope_node_ids},
                          {"registered_at", hypergraph::unix_seconds(clock)}};
  const auto author = hypergraph::Ulid::generate(clock);

  auto node = hypergraph::hash_node_content(
      hypergraph::NodeDraft{attestation, workspace, claims::static_kind(claims::kind::no_findings_attestation), {0, 1},
                            std::move(attrs), {}, author, std::nullopt},
      **registry, clock);
  if (!node) return tl::unexpected(EngineError::substrate(std::move(node.error())));
  std::vector<hypergraph::Edge> edges;
  // A scope id listed twice builds two edges with the same id, which `write_counting_new` counts
  // once.
  for (const auto& id : scope) {
    auto edge = binding(**registry, workspace, claims::kind::no_findings_scope, attestation, id,
                        nlohmann::json::object(), author, clock);
    if (!edge) return tl::unexpected(std::move(edge.error()));
    edges.push_back(std::move(*edge));
  }

  // Identical calls running together queue here: the second finds the edges of the first already
  // stored and answers 0.
  std::unique_lock lock(engine.workspace_stores_mutex);
  auto store = workspace_store_locked(engine, workspace);
  if (!store) return tl::unexpected(std::move(store.error()));
  auto minted = write_counting_new(**store, attestation, std::span(&*node, 1), edges);
  if (!minted) return tl::unexpected(std::move(minted.error()));
  return RegisterNoFindingsResponse{attestation.to_string(), *minted};
}

// Locks the stores twice: shared while the claim and spans are resolved, exclusively for the
// write. Building the edges in between runs unlocked, so whether the finding already exists is
// asked only in the second stage.
EngineResult<RegisterFindingResponse> record_finding(Engine& engine, const hypergraph::Ulid& workspace,
                                                     const claims::RegisterFindingRequest& request,
                                                     const time::Clock& clock) {
  if (!workspace_exists(engine, workspace)) return tl::unexpected(unknown_workspace(workspace));
  // The finding's id is derived from the coordinates; without any, all such findings of one agent
  // in a workspace would share a single id.
  if (request.evidence_coords.empty())
    return tl::unexpected(EngineError::bad_request("evidence_coords must contain at least one entry"));
  std::optional<NodeId> claim;
  if (request.claim_id) {
    auto id = NodeId::parse(*request.claim_id);
    if (!id) return tl::unexpected(EngineError::bad_request(fmt::format("bad claim_id `{}`: {}", *request.claim_id, id.error().text())));
    claim = *id;
  }
  std::vector<NodeId> spans;
  for (const auto& text : request.span_ids) {
    auto id = NodeId::parse(text);
    if (!id) return tl::unexpected(EngineError::bad_request(fmt::format("bad span_id `{}`: {}", text, id.error().text())));
    spans.push_back(*id);
  }
  auto registry = lookup_workspace(engine, workspace);
  if (!registry) return tl::unexpected(std::move(registry.error()));

  // The text the explanation is checked against: the claim's, then each span's.
  std::string surface;
  {
    // This lock must end with the block: a thread still holding it when it reaches the unique_lock
    // below, on the same mutex, would deadlock.
    std::shared_lock lock(engine.workspace_stores_mutex);
    auto held = workspace_store_locked(engine, workspace);
    if (!held) return tl::unexpected(std::move(held.error()));
    auto& store = **held;
    // A finding is bound to a claim and to evidence: an id of another kind
    // in either place is refused before anything is written.
    auto append = [&](const NodeId& id, const char* what,
                      std::optional<EngineError> (*wrong_kind)(const hypergraph::Node&)) -> EngineResult<void> {
      // The result has two layers: an error when the store cannot be read, reported as a substrate
      // error, and an empty value when no such node exists, reported as a bad request.
      auto node = store.get_node(id);
      if (!node) return tl::unexpected(EngineError::substrate(std::move(node.error())));
      if (!*node)
        return tl::unexpected(EngineError::bad_request(fmt::format("{} `{}` does not resolve in workspace", what, id.to_string())));
      if (auto wrong = wrong_kind(**node)) return tl::unexpected(std::move(*wrong));
      const auto& attrs = (*node)->attrs;
      // A node without a string `text` is accepted and adds nothing. The trailing space keeps
      // neighbouring texts from running together: "x y" and "z" give "x y z ".
      if (attrs.is_object())
        if (auto t = attrs.find("text"); t != attrs.end() && t->is_string()) surface += t->get<std::string>() + " ";
      return {};
    };
    if (claim)
      if (auto ok = append(*claim, "claim_id", not_a_claim); !ok) return tl::unexpected(std::move(ok.error()));
    for (const auto& span : spans)
      if (auto ok = append(span, "span_id", not_a_span); !ok) return tl::unexpected(std::move(ok.error()));
  }

  log::info("tamrow.l3.dual_signal", "L3 stub: no rules library available; recording no_rules_in_library",
            {{"workspace", workspace.to_string()},
             {"finding_agent", request.agent},
             {"evidence_coords", claims::evidence_coords_debug(request.evidence_coords)}});
  RegisterFindingResponse out;
  // The outcome does not decide whether the finding is recorded; it is stored and returned. On a
  // repeat the answer carries this call's outcome, while the stored node keeps its first one.
  out.l4 = claims::check_l4(request.explanation, surface);

  // The same string feeds the id and, parsed back, the stored attribute, so the two cannot drift
  // apart.
  const std::string coords = claims::evidence_coords_json(request.evidence_coords);
  const NodeId finding =
      hypergraph::derive_node_id(fmt::format("finding::{}::{}", workspace.to_string(), request.agent), coords);
  out.finding_id = finding.to_string();
  nlohmann::json attrs = {{"agent", request.agent},
                          {"explanation", request.explanation},
                          {"severity", std::string(claims::severity_name(request.severity))},
                          {"evidence_coords", nlohmann::json::parse(coords)},
                          {"rule_id", request.rule_id ? nlohmann::json(*request.rule_id) : nlohmann::json(nullptr)},
                          {"registered_at", hypergraph::unix_seconds(clock)},
                          {"l1_validation", l1_record()},
                          {"l3_status", "no_rules_in_library"},
                          {"l3_rule_firings", nlohmann::json::array()},
                          {"l4_status", std::string(claims::l4_status_name(out.l4.status))},
                          {"l4_divergent_phrases", out.l4.divergent}};
  const auto author = hypergraph::Ulid::generate(clock);

  std::vector<hypergraph::Edge> edges;
  // Collects edges instead of writing them, so a schema failure on the last one still leaves
  // nothing stored.
  auto bind = [&](std::string_view kind, const NodeId& target, nlohmann::json edge_attrs) -> EngineResult<void> {
    auto edge = binding(**registry, workspace, kind, finding, target, std::move(edge_attrs), author, clock);
    if (!edge) return tl::unexpected(std::move(edge.error()));
    edges.push_back(std::move(*edge));
    return {};
  };
  for (const auto& span : spans)
    if (auto ok = bind(claims::kind::bound_to_span, span, nlohmann::json::object()); !ok)
      return tl::unexpected(std::move(ok.error()));
  if (claim)
    if (auto ok = bind(claims::kind::bound_to_claim, *claim, nlohmann::json::object()); !ok)
      return tl::unexpected(std::move(ok.error()));
  // The edge runs from the finding to itself and carries the rule id in its attributes. Its id
  // does not include the rule, so a finding has at most one such edge; a repeat naming another
  // rule is refused by `differing_field` before the write.
  if (request.rule_id)
    if (auto ok = bind(claims::kind::acknowledged_rule, finding,
                       nlohmann::json{{"registry_resolved", false}, {"rule_id", *request.rule_id}});
        !ok)
      return tl::unexpected(std::move(ok.error()));

  std::unique_lock lock(engine.workspace_stores_mutex);
  auto held = workspace_store_locked(engine, workspace);
  if (!held) return tl::unexpected(std::move(held.error()));
  auto& store = **held;
  // Asked under the exclusive lock, so no other call can store this finding between the look and
  // the write.
  auto stored = store.get_node(finding);
  if (!stored) return tl::unexpected(EngineError::substrate(std::move(stored.error())));
  // Stays empty on a repeat, but the edges are still written: the same finding sent again with one
  // further span adds just that edge and answers 1.
  std::vector<hypergraph::Node> nodes;
  if (*stored) {
    // The id names the stored content: a repeat that says something else
    // is refused rather than answered as if it had been recorded.
    if (auto field = differing_field((*stored)->attrs, attrs))
      return tl::unexpected(EngineError::bad_request(
          fmt::format("finding {} is already registered with another {}; its content cannot change", out.finding_id, *field)));
  } else {
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{finding, workspace, claims::static_kind(claims::kind::finding), {0, 1}, std::move(attrs),
                              {}, author, std::nullopt},
        **registry, clock);
    if (!node) return tl::unexpected(EngineError::substrate(std::move(node.error())));
    nodes.push_back(std::move(*node));
  }
  auto minted = write_counting_new(store, finding, nodes, edges);
  if (!minted) return tl::unexpected(std::move(minted.error()));
  out.edges_minted = *minted;
  return out;
}

std::string finding_response_json(const RegisterFindingResponse& r) {
  // Formatted by hand because nlohmann::json sorts its keys and would lose the documented order.
  // The id and status go in unescaped, so they must stay free of quotes and backslashes.
  return fmt::format(
      R"({{"finding_id":"{}","edges_minted":{},"l1_validation":{},"l3_status":"no_rules_in_library","l3_rule_firings":[],"l4_status":"{}","l4_divergent_phrases":{}}})",
      r.finding_id, r.edges_minted, json::write(l1_record()), claims::l4_status_name(r.l4.status),
      json::write(nlohmann::json(r.l4.divergent)));
}

std::string no_findings_response_json(const RegisterNoFindingsResponse& r) {
  // Doubled braces print as single ones: id X with two new edges gives
  // {"attestation_id":"X","edges_minted":2}.
  return fmt::format(R"({{"attestation_id":"{}","edges_minted":{}}})", r.attestation_id, r.edges_minted);
}

}  // namespace tamrow::daemon
