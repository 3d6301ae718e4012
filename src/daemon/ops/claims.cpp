#include "daemon/ops/claims.hpp"
#include "daemon/ops/index_writer.hpp"

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "claims/kinds.hpp"
#include "claims/principals.hpp"
#include "claims/provenance.hpp"
#include "claims/resolve.hpp"
#include "daemon/ops/indexes.hpp"
#include "daemon/ops/node_text.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/canonical.hpp"
#include "hypergraph-core/derive.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "rag/index.hpp"
#include "rag/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdio>
#include <limits>
#include <cstdlib>

namespace tamrow::daemon {

std::optional<EngineError> not_a_claim(const hypergraph::Node& node) {
  if (claims::is_claim_payload(node.attrs)) return std::nullopt;
  return EngineError::wrong_kind("claim", node.id.to_string(), node.kind.text());
}

std::optional<EngineError> not_a_span(const hypergraph::Node& node) {
  if (claims::is_evidence_kind(node.kind.text()) && !claims::is_claim_payload(node.attrs)) return std::nullopt;
  return EngineError::wrong_kind("span", node.id.to_string(), node.kind.text());
}

namespace {

EngineError claims_error(const claims::ClaimsError& e) { return EngineError{engine_error::Claims{e.message()}}; }

// The workspace's store, held open, and its evidence lookup; the caller
// holds the write side of workspace_stores_mutex.
EngineResult<std::pair<std::shared_ptr<hypergraph::HypergraphStore>, claims::EvidenceLookup*>> stores_of(
    Engine& engine, const hypergraph::Ulid& workspace) {
  auto found = workspace_store_locked(engine, workspace);
  if (!found) return tl::unexpected(std::move(found.error()));
  auto& lookup = engine.evidence_lookups[workspace];
  if (!lookup) lookup = std::make_unique<claims::EvidenceLookup>();
  return std::pair{std::move(*found), lookup.get()};
}

// The principal a speaker label names in the workspace's graph file: from
// the engine's memory when this label was read before, else from the
// file's principal_labels (stored there on first use). A known label is
// answered without the stores' lock, whose write side a group of claims
// holds while it is stored; only a label new to the workspace asks the lock
// for its file.
claims::ClaimsResult<hypergraph::Ulid> principal_of(Engine& engine, const hypergraph::Ulid& workspace,
                                                    const std::string& label, const time::Clock& clock) {
  {
    std::lock_guard lock(engine.principal_labels_mutex);
    if (auto known = engine.principal_labels.find(workspace); known != engine.principal_labels.end())
      if (auto found = known->second.find(label); found != known->second.end()) return found->second;
  }
  auto resolved = claims::resolve_principal_label(workspace_db_path(engine, workspace), label, clock);
  if (!resolved) return resolved;
  std::lock_guard lock(engine.principal_labels_mutex);
  engine.principal_labels[workspace].emplace(label, *resolved);
  return resolved;
}

Result<std::filesystem::path, std::string> lean_root_of(const Engine& engine) {
  if (engine.data_root.empty()) return tl::unexpected(std::string("data root not resolved"));
  return engine.data_root / "lean";
}

// An evidenced_by edge from `claim` to `target`.
hypergraph::HgResult<hypergraph::Edge> evidence_edge(const hypergraph::Ulid& workspace, const hypergraph::NodeId& claim,
                                                     const hypergraph::NodeId& target, const hypergraph::Ulid& author,
                                                     const hypergraph::SchemaRegistry& registry,
                                                     const time::Clock& clock) {
  const auto edge_kind = claims::static_kind(claims::kind::evidenced_by);
  return hypergraph::hash_edge_content(
      hypergraph::EdgeDraft{hypergraph::derive_edge_id(claim, edge_kind.text(), target), workspace, edge_kind, {0, 1},
                            claim, {target}, json::json{{"manual", true}, {"role", "supports"}}, author, std::nullopt},
      registry, clock);
}

}  // namespace

EngineResult<void> index_node_in_unified_index(Engine& engine, const hypergraph::Ulid& workspace,
                                               const hypergraph::Node& node) {
  auto unit = node_index_text(workspace, node);
  if (!unit) return {};
  if (auto writable = take_index_for_write(engine); !writable) return writable;
  auto embedder = active_embedder(engine);
  std::vector<rag::UnitDraft> units;
  units.push_back(std::move(*unit));
  auto written = rag::sync_units_batch(*engine.rag, std::move(units), *embedder, true);
  if (!written) return tl::unexpected(index_write_failure(engine, written.error(), "invariant: "));
  engine.index_unsaved = true;
  return {};
}

// A claim ready to be stored: its node, the references its edges go to,
// its embedded index unit; `result` is set once its group is stored.
struct PendingClaim {
  hypergraph::Ulid workspace;
  std::shared_ptr<hypergraph::SchemaRegistry> registry;
  hypergraph::Node node;
  std::vector<claims::EvidenceRef> evidence;
  hypergraph::Ulid principal;
  rag::EmbeddedBatch units;
  const time::Clock* clock = nullptr;
  std::vector<hypergraph::Edge> edges;  // made under the write lock
  std::optional<EngineResult<void>> result;
};

namespace {

// The most claims one group stores: a longer group keeps its first claims
// waiting for the last.
constexpr std::size_t kMaxClaimGroup = 256;

// The claim's evidence edges, resolved against its workspace's graph; the
// caller holds the write side of workspace_stores_mutex.
EngineResult<void> resolve_claim_edges(Engine& engine, PendingClaim& claim) {
  auto held = stores_of(engine, claim.workspace);
  if (!held) return tl::unexpected(std::move(held.error()));
  auto [store, lookup] = std::move(*held);
  const time::Clock& clock = *claim.clock;
  claims::EvidenceContext ctx{*store, *claim.registry, claim.workspace, lean_root_of(engine), *lookup, clock};
  for (const auto& ref : claim.evidence) {
    auto target = claims::resolve_evidence(ref, ctx);
    if (!target) return tl::unexpected(claims_error(target.error()));
    auto edge = evidence_edge(claim.workspace, claim.node.id, *target, claim.principal, *claim.registry, clock);
    if (!edge) return tl::unexpected(claims_error(claims::ClaimsError::substrate(std::move(edge.error()))));
    claim.edges.push_back(std::move(*edge));
  }
  return {};
}

// One claim alone: its unit, node and edges as one write (all or none).
EngineResult<void> store_one(Engine& engine, PendingClaim& claim) {
  auto held = stores_of(engine, claim.workspace);
  if (!held) return tl::unexpected(std::move(held.error()));
  auto& store = held->first;
  return store_whole_locked(engine, *store, std::span(&claim.node, 1), claim.edges, std::move(claim.units));
}

// The group's units in one write of the index, and each workspace's nodes
// and edges in one graph transaction; the caller holds the write side of
// workspace_stores_mutex. Whatever of it fails is taken back and its claims
// are stored one by one, so a claim that cannot be stored fails alone and
// leaves nothing, and the others are stored whole.
void store_group_locked(Engine& engine, const std::vector<PendingClaim*>& group) {
  std::vector<PendingClaim*> ready;
  for (PendingClaim* claim : group) {
    if (auto ok = resolve_claim_edges(engine, *claim); !ok) claim->result = std::move(ok);
    else ready.push_back(claim);
  }
  if (ready.empty()) return;
  auto one_by_one = [&](const std::vector<PendingClaim*>& claims) {
    for (PendingClaim* claim : claims) claim->result = store_one(engine, *claim);
  };
  if (ready.size() == 1) return one_by_one(ready);

  // Every unit of one embedder: one index write for all of them.
  rag::EmbeddedBatch all;
  all.model = ready.front()->units.model;
  all.dim = ready.front()->units.dim;
  for (PendingClaim* claim : ready) {
    if (claim->units.units.empty()) continue;
    if (claim->units.model != all.model || claim->units.dim != all.dim) return one_by_one(ready);
  }
  // The claims keep their own units for a retry one by one.
  for (PendingClaim* claim : ready) {
    all.units.insert(all.units.end(), claim->units.units.begin(), claim->units.units.end());
    all.vectors.insert(all.vectors.end(), claim->units.vectors.begin(), claim->units.vectors.end());
  }
  std::map<hypergraph::Ulid, std::vector<PendingClaim*>> by_workspace;
  for (PendingClaim* claim : ready) by_workspace[claim->workspace].push_back(claim);
  auto graph_rows = [](const std::vector<PendingClaim*>& claims) {
    std::pair<std::vector<hypergraph::Node>, std::vector<hypergraph::Edge>> rows;
    for (PendingClaim* claim : claims) {
      rows.first.push_back(claim->node);
      rows.second.insert(rows.second.end(), claim->edges.begin(), claim->edges.end());
    }
    return rows;
  };
  // A group of one workspace is one whole write, as one claim is: its
  // graph's rows go in beside the index's parts and commit after them, and
  // a write that fails has taken itself back, so its claims go one by one.
  if (by_workspace.size() == 1) {
    // Held open for the write: a store in use is never closed.
    auto held = stores_of(engine, by_workspace.begin()->first);
    if (!held) return one_by_one(ready);
    auto [nodes, edges] = graph_rows(ready);
    if (!store_whole_locked(engine, *held->first, nodes, edges, std::move(all))) return one_by_one(ready);
    for (PendingClaim* claim : ready) claim->result = EngineResult<void>{};
    return;
  }
  // Across workspaces, the index first and then each graph.
  std::vector<std::uint64_t> added;
  if (!all.units.empty()) {
    auto written = rag::write_embedded_units(*engine.rag, std::move(all), true);
    if (!written) return one_by_one(ready);  // the write took itself back
    added = std::move(*written);
    engine.index_unsaved = true;
  }
  std::vector<PendingClaim*> retry;
  for (auto& [workspace, claims] : by_workspace) {
    auto [nodes, edges] = graph_rows(claims);
    // Held open for the write: a store in use is never closed.
    auto held = stores_of(engine, workspace);
    if (held && held->first->insert_ignoring_existing(nodes, edges)) {
      for (PendingClaim* claim : claims) claim->result = EngineResult<void>{};
      continue;
    }
    retry.insert(retry.end(), claims.begin(), claims.end());
  }
  if (retry.empty()) return;
  // The units of the claims to store again, that this group added, go out
  // first: each claim's own write then adds and, failing, takes back its own.
  std::vector<std::uint64_t> taken_back;
  for (PendingClaim* claim : retry)
    for (const auto& unit : claim->units.units) {
      const std::uint64_t id = rag::unit_id_of(unit);
      if (std::find(added.begin(), added.end(), id) != added.end()) taken_back.push_back(id);
    }
  if (auto removed = rag::remove_units(*engine.rag, taken_back); !removed)
    log::warn("tamrow_daemon::claims", "taking back the index units of a failed group failed; the next start removes them",
              {{"error", removed.error().message()}});
  one_by_one(retry);
}

}  // namespace

namespace {

// Puts `item` in `queue` and returns once its result is set: by whoever
// runs the queue's next group, or by this caller, which runs `run_group`
// when it finds the queue idle. `run_group` takes its group from the queue
// itself (take_group), so it may first wait for what the group's work
// needs and take everyone who came meanwhile.
template <class Item, class Run>
void in_group(Engine::GroupQueue<Item>& queue, Item& item, Run run_group) {
  std::unique_lock waiting(queue.mutex);
  queue.waiting.push_back(&item);
  while (!item.result) {
    if (queue.busy) {
      queue.done.wait(waiting);
      continue;
    }
    queue.busy = true;
    waiting.unlock();
    run_group();
    waiting.lock();
    queue.busy = false;
    queue.done.notify_all();
  }
}

// Up to kMaxClaimGroup of the items waiting, the longest waiting first.
template <class Item>
std::vector<Item*> take_group(Engine::GroupQueue<Item>& queue) {
  std::lock_guard take(queue.mutex);
  const std::size_t n = std::min(queue.waiting.size(), kMaxClaimGroup);
  std::vector<Item*> group(queue.waiting.begin(), queue.waiting.begin() + static_cast<std::ptrdiff_t>(n));
  queue.waiting.erase(queue.waiting.begin(), queue.waiting.begin() + static_cast<std::ptrdiff_t>(n));
  return group;
}

}  // namespace

EngineResult<void> store_in_group(Engine& engine, PendingClaim& claim) {
  in_group(engine.claim_queue, claim, [&engine] {
    std::unique_lock lock(engine.workspace_stores_mutex);
    // The group is every claim waiting once the lock is taken: those that
    // came while this one waited for it go with it.
    store_group_locked(engine, take_group(engine.claim_queue));
  });
  return std::move(*claim.result);
}

// A claim's index units waiting for their vectors; `result` is set once
// its group is embedded.
struct PendingEmbed {
  std::vector<rag::UnitDraft> units;
  std::optional<EngineResult<rag::EmbeddedBatch>> result;
};

namespace {

// The group's units in one call of the embedder, each claim given the
// vectors of its own units. A call that fails is made again claim by
// claim, so a text the embedder refuses fails its own claim only.
void embed_group(Engine& engine, const std::vector<PendingEmbed*>& group) {
  auto one_by_one = [&] {
    for (PendingEmbed* claim : group) claim->result = embed_index_units(engine, std::move(claim->units), "invariant: ");
  };
  if (group.size() == 1) return one_by_one();
  std::vector<rag::UnitDraft> all;
  for (const PendingEmbed* claim : group) all.insert(all.end(), claim->units.begin(), claim->units.end());
  auto embedded = embed_index_units(engine, std::move(all), "invariant: ");
  if (!embedded) return one_by_one();
  std::size_t at = 0;
  for (PendingEmbed* claim : group) {
    rag::EmbeddedBatch own;
    own.model = embedded->model;
    own.dim = embedded->dim;
    const auto n = static_cast<std::ptrdiff_t>(claim->units.size());
    const auto from = embedded->vectors.begin() + static_cast<std::ptrdiff_t>(at);
    own.vectors.assign(std::make_move_iterator(from), std::make_move_iterator(from + n));
    own.units = std::move(claim->units);
    at += own.units.size();
    claim->result = std::move(own);
  }
}

// The vectors of a claim's units, embedded with those of the claims that
// wait for the embedder beside it; no lock of the engine is held.
EngineResult<rag::EmbeddedBatch> embed_in_group(Engine& engine, std::vector<rag::UnitDraft> units) {
  if (units.empty()) return rag::EmbeddedBatch{};
  PendingEmbed pending{std::move(units), std::nullopt};
  in_group(engine.embed_queue, pending, [&engine] { embed_group(engine, take_group(engine.embed_queue)); });
  return std::move(*pending.result);
}

}  // namespace

EngineResult<hypergraph::NodeId> create_claim(Engine& engine, const hypergraph::Ulid& workspace,
                                              claims::ClaimCreateRequest request, const time::Clock& clock) {
  // The workspace's schemas answer whether it exists (every registered
  // workspace has them, set after its store and never taken away) without
  // the stores' lock, whose write side a group of claims holds while it is
  // stored: the next claim is read and embedded meanwhile instead of
  // waiting for that write to end.
  auto registry = lookup_workspace(engine, workspace);
  if (!registry) return tl::unexpected(std::move(registry.error()));
  hypergraph::Ulid principal;
  if (request.speaker_label) {
    auto resolved = principal_of(engine, workspace, *request.speaker_label, clock);
    if (!resolved) return tl::unexpected(claims_error(resolved.error()));
    principal = *resolved;
  } else {
    principal = hypergraph::Ulid::generate(clock);
  }
  auto kind = hypergraph::SchemaKind::make(request.kind);
  if (!kind) return tl::unexpected(EngineError::bad_request(fmt::format("kind: {}", kind.error().text())));
  if (text::trim(request.text).empty())
    return tl::unexpected(claims_error(claims::ClaimsError::invalid_shape("text is empty")));

  const std::string key = claims::claim_content_key(workspace, request, principal);
  json::json payload = claims::claim_payload(request, principal);
  const hypergraph::NodeId claim_id = hypergraph::derive_node_id(key, hypergraph::canonical_json(payload));
  auto node = hypergraph::hash_node_content(
      hypergraph::NodeDraft{claim_id, workspace, *kind, {0, 1}, std::move(payload), {}, principal, std::nullopt},
      **registry, clock);
  if (!node) {
    // A kind schema the client registered refuses the claim: its own words.
    if (node.error().kind == hypergraph::HypergraphError::Kind::SchemaValidation)
      return tl::unexpected(EngineError::substrate(std::move(node.error())));
    return tl::unexpected(claims_error(claims::ClaimsError::substrate(std::move(node.error()))));
  }

  // The claim's vector comes first and with no lock held: an embedder that
  // cannot answer fails the call before anything of it is stored.
  std::vector<rag::UnitDraft> units;
  if (auto unit = node_index_text(workspace, *node)) units.push_back(std::move(*unit));
  auto embedded = embed_in_group(engine, std::move(units));
  if (!embedded) return tl::unexpected(std::move(embedded.error()));

  PendingClaim pending{workspace, *registry, std::move(*node), std::move(request.evidence), principal,
                       std::move(*embedded), &clock};
  if (auto ok = store_in_group(engine, pending); !ok) return tl::unexpected(std::move(ok.error()));
  return claim_id;
}

Result<std::vector<hypergraph::NodeId>, IngestFailure> ingest_claims(Engine& engine, const hypergraph::Ulid& workspace,
                                                                     std::vector<claims::ClaimCreateRequest> requests,
                                                                     const time::Clock& clock) {
  std::vector<hypergraph::NodeId> ids;
  ids.reserve(requests.size());
  for (auto& request : requests) {
    auto id = create_claim(engine, workspace, std::move(request), clock);
    if (!id) return tl::unexpected(IngestFailure{std::move(id.error()), std::move(ids)});
    ids.push_back(*id);
  }
  return ids;
}

EngineResult<json::json> get_claim_view(Engine& engine, const hypergraph::Ulid& workspace,
                                        const hypergraph::NodeId& node_id) {
  std::shared_lock lock(engine.workspace_stores_mutex);
  auto found = workspace_store_locked(engine, workspace);
  if (!found) return tl::unexpected(std::move(found.error()));
  auto read = (*found)->get_node_with_edges(node_id);
  if (!read) return tl::unexpected(EngineError::substrate(std::move(read.error())));
  if (!*read) return tl::unexpected(EngineError{engine_error::UnknownDocument{node_id.to_string()}});
  const hypergraph::Node* node = &(*read)->node;
  if (auto wrong = not_a_claim(*node)) return tl::unexpected(std::move(*wrong));
  json::json edge_views = json::json::array();
  for (const auto& e : (*read)->edges) {
    json::json targets = json::json::array();
    for (const auto& t : e.targets) targets.push_back(t.to_string());
    edge_views.push_back(json::json{{"attrs", e.attrs},
                                    {"id", e.id.to_string()},
                                    {"kind", e.kind.text()},
                                    {"source", e.source.to_string()},
                                    {"targets", std::move(targets)}});
  }
  return json::json{{"attrs", node->attrs},
                    {"edges", std::move(edge_views)},
                    {"id", node->id.to_string()},
                    {"kind", node->kind.text()}};
}

EngineResult<json::json> get_claim_provenance(Engine& engine, const hypergraph::Ulid& workspace,
                                              const hypergraph::NodeId& claim) {
  std::shared_lock lock(engine.workspace_stores_mutex);
  auto found = workspace_store_locked(engine, workspace);
  if (!found) return tl::unexpected(std::move(found.error()));
  auto node = (*found)->get_node(claim);
  if (!node) return tl::unexpected(claims_error(claims::ClaimsError::substrate(std::move(node.error()))));
  if (!*node) return tl::unexpected(claims_error(claims::ClaimsError::unresolved("claim " + claim.to_string())));
  if (auto wrong = not_a_claim(**node)) return tl::unexpected(std::move(*wrong));
  auto chain = claims::build_provenance_chain(**found, **node, 3);
  if (!chain) return tl::unexpected(claims_error(chain.error()));
  return claims::provenance_chain_to_json(*chain);
}

namespace {

// A score as stored: the 32-bit value widened, null when not finite.
json::json stored_score(float v) { return std::isfinite(v) ? json::json(static_cast<double>(v)) : json::json(nullptr); }

std::string reply_score(float v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; }

hypergraph::EdgeId observation_edge_id(const hypergraph::NodeId& claim, const hypergraph::NodeId& span,
                                       std::string_view model) {
  hash::Blake3 h;
  h.update(std::string_view("faithfulness_observation"));
  h.update(claim.to_string());
  h.update(std::string_view(":"));
  h.update(span.to_string());
  h.update(std::string_view(":"));
  h.update(model);
  const auto d = h.finish();
  std::uint64_t hi = 0, lo = 0;
  for (std::size_t i = 0; i < 8; ++i) hi = (hi << 8) | d[i];
  for (std::size_t i = 8; i < 16; ++i) lo = (lo << 8) | d[i];
  return hypergraph::EdgeId(hypergraph::Ulid::from_parts(hi >> 16, static_cast<std::uint16_t>(hi & 0xffff), lo));
}

}  // namespace

EngineResult<FaithfulnessResult> score_claim_faithfulness(Engine& engine, const hypergraph::Ulid& workspace,
                                                          const ScoreRequest& request, const ml::NliScorer& scorer,
                                                          const time::Clock& clock) {
  auto claim = hypergraph::NodeId::parse(request.claim_id);
  if (!claim) return tl::unexpected(EngineError::bad_request(fmt::format("claim_id: {}", claim.error().text())));
  std::vector<hypergraph::NodeId> spans;
  for (const auto& text : request.span_ids) {
    auto span = hypergraph::NodeId::parse(text);
    if (!span) return tl::unexpected(EngineError::bad_request(fmt::format("span_id {}: {}", text, span.error().text())));
    spans.push_back(*span);
  }
  auto registry = lookup_workspace(engine, workspace);
  if (!registry) return tl::unexpected(std::move(registry.error()));

  std::vector<ml::NliPair> pairs;
  {
    std::shared_lock lock(engine.workspace_stores_mutex);
    auto found = workspace_store_locked(engine, workspace);
    if (!found) return tl::unexpected(std::move(found.error()));
    auto node = (*found)->get_node(*claim);
    if (!node) return tl::unexpected(EngineError::substrate(std::move(node.error())));
    if (!*node) return tl::unexpected(EngineError{engine_error::UnknownDocument{claim->to_string()}});
    // Observations are drawn from a claim to evidence only: any other node
    // in either place is refused before the model runs or anything is
    // written. A claim always has its text.
    if (auto wrong = not_a_claim(**node)) return tl::unexpected(std::move(*wrong));
    const std::string hypothesis = (*node)->attrs["text"].get<std::string>();
    for (const auto& span : spans) {
      auto span_node = (*found)->get_node(span);
      if (!span_node) return tl::unexpected(EngineError::substrate(std::move(span_node.error())));
      if (!*span_node) return tl::unexpected(EngineError{engine_error::UnknownDocument{span.to_string()}});
      if (auto wrong = not_a_span(**span_node)) return tl::unexpected(std::move(*wrong));
      const auto& a = (*span_node)->attrs;
      std::string premise;
      if (a.is_object()) {
        if (auto t = a.find("text"); t != a.end() && t->is_string()) premise = t->get<std::string>();
        else if (auto p = a.find("canonical_path"); p != a.end() && p->is_string()) premise = p->get<std::string>();
      }
      pairs.push_back(ml::NliPair{std::move(premise), hypothesis});
    }
  }

  // The model runs with no lock held: readers and writers of every
  // workspace go on meanwhile.
  const std::string model(scorer.name());
  auto scores = scorer.score(pairs);
  if (!scores) return tl::unexpected(EngineError{engine_error::Ml{std::move(scores.error())}});
  if (scores->size() != pairs.size())
    return tl::unexpected(EngineError{engine_error::Ml{ml::WorkerError::protocol(
        fmt::format("expected {} scores, got {}", pairs.size(), scores->size()))}});

  std::unique_lock lock(engine.workspace_stores_mutex);
  auto found = workspace_store_locked(engine, workspace);
  if (!found) return tl::unexpected(std::move(found.error()));
  const auto kind = claims::static_kind(claims::kind::faithfulness_observation);
  FaithfulnessResult result;
  std::vector<hypergraph::Edge> edges;
  edges.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const ml::NliScore& score = (*scores)[i];
    json::json attrs = {{"entailment", stored_score(score.entailment)},
                        {"neutral", stored_score(score.neutral)},
                        {"contradiction", stored_score(score.contradiction)},
                        {"label", score.label},
                        {"model", model}};
    auto edge = hypergraph::hash_edge_content(
        hypergraph::EdgeDraft{observation_edge_id(*claim, spans[i], model), workspace, kind, {0, 1}, *claim,
                              {spans[i]}, std::move(attrs), hypergraph::Ulid::generate(clock), std::nullopt},
        **registry, clock);
    if (!edge) return tl::unexpected(EngineError::substrate(std::move(edge.error())));
    if (result.edges_minted < std::numeric_limits<std::uint32_t>::max()) ++result.edges_minted;
    result.observations.push_back(FaithfulnessObservation{spans[i].to_string(), edge->id.to_string(), score, model});
    edges.push_back(std::move(*edge));
  }
  // One transaction for the whole call: readers wait for one commit, not
  // one per span, and a failed call leaves no observation behind.
  if (auto ok = (*found)->insert_ignoring_existing({}, edges); !ok)
    return tl::unexpected(graph_write_failure(engine, std::move(ok.error())));
  return result;
}

std::string faithfulness_result_json(const FaithfulnessResult& result) {
  std::string out = "{\"observations\":[";
  for (std::size_t i = 0; i < result.observations.size(); ++i) {
    const auto& o = result.observations[i];
    if (i) out += ',';
    out += fmt::format(R"({{"span_id":{},"edge_id":{},"score":{{"entailment":{},"neutral":{},"contradiction":{},"label":{}}},"model":{}}})",
                       json::write(json::json(o.span_id)), json::write(json::json(o.edge_id)), reply_score(o.score.entailment),
                       reply_score(o.score.neutral), reply_score(o.score.contradiction), json::write(json::json(o.score.label)),
                       json::write(json::json(o.model)));
  }
  out += fmt::format("],\"edges_minted\":{}}}", result.edges_minted);
  return out;
}

hypergraph::NodeId verification_anchor_id(const hypergraph::NodeId& claim) {
  const std::string id = claim.to_string();
  return hypergraph::derive_node_id("verification_anchor::" + id,
                                    hypergraph::canonical_json(json::json{{"claim_id", id}}));
}

EngineResult<std::uint32_t> commit_claim(Engine& engine, const hypergraph::Ulid& workspace,
                                         const hypergraph::NodeId& claim, std::vector<claims::EvidenceRef> evidence,
                                         const time::Clock& clock) {
  if (!workspace_exists(engine, workspace))
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{workspace.to_string()}});
  auto registry = lookup_workspace(engine, workspace);
  if (!registry) return tl::unexpected(std::move(registry.error()));

  std::unique_lock lock(engine.workspace_stores_mutex);
  auto held = stores_of(engine, workspace);
  if (!held) return tl::unexpected(std::move(held.error()));
  auto [store_ptr, lookup] = std::move(*held);
  hypergraph::HypergraphStore& store = *store_ptr;
  auto node = store.get_node(claim);
  if (!node) return tl::unexpected(EngineError::substrate(std::move(node.error())));
  if (!*node) return tl::unexpected(EngineError{engine_error::UnknownDocument{claim.to_string()}});
  if (auto wrong = not_a_claim(**node)) return tl::unexpected(std::move(*wrong));

  // Every record of the commit goes to the graph in one transaction. A
  // failure before the anchor still keeps the edges bound before it,
  // written together, and ends the commit without its anchor.
  std::vector<hypergraph::Edge> edges;
  edges.reserve(evidence.size() + 1);
  auto keep_bound = [&](EngineError error) -> EngineResult<std::uint32_t> {
    if (auto ok = store.insert_ignoring_existing({}, edges); !ok)
      return tl::unexpected(graph_write_failure(engine, std::move(ok.error())));
    return tl::unexpected(std::move(error));
  };
  claims::EvidenceContext ctx{store, **registry, workspace, lean_root_of(engine), *lookup, clock};
  for (const auto& ref : evidence) {
    auto target = claims::resolve_evidence(ref, ctx);
    if (!target) return keep_bound(claims_error(target.error()));
    auto edge = evidence_edge(workspace, claim, *target, hypergraph::Ulid::generate(clock), **registry, clock);
    if (!edge) return keep_bound(EngineError::substrate(std::move(edge.error())));
    edges.push_back(std::move(*edge));
  }
  const auto added = static_cast<std::uint32_t>(edges.size());

  const auto anchor_kind = claims::static_kind(claims::kind::verification_anchor);
  auto anchor = hypergraph::hash_node_content(
      hypergraph::NodeDraft{verification_anchor_id(claim), workspace, anchor_kind, {0, 1},
                            json::json{{"claim_id", claim.to_string()}}, {}, hypergraph::Ulid::generate(clock),
                            std::nullopt},
      **registry, clock);
  if (!anchor) return keep_bound(EngineError::substrate(std::move(anchor.error())));
  const auto verification_kind = claims::static_kind(claims::kind::verification);
  auto verification = hypergraph::hash_edge_content(
      hypergraph::EdgeDraft{hypergraph::derive_edge_id(claim, verification_kind.text(), anchor->id), workspace,
                            verification_kind, {0, 1}, claim, {anchor->id}, json::json{{"verified_at", "now"}},
                            hypergraph::Ulid::generate(clock), std::nullopt},
      **registry, clock);
  if (!verification) return keep_bound(EngineError::substrate(std::move(verification.error())));
  edges.push_back(std::move(*verification));
  if (auto ok = store.insert_ignoring_existing(std::span(&*anchor, 1), edges); !ok)
    return tl::unexpected(graph_write_failure(engine, std::move(ok.error())));
  if (auto indexed = index_node_in_unified_index(engine, workspace, *anchor); !indexed)
    return tl::unexpected(std::move(indexed.error()));
  return added + 1;
}

}  // namespace tamrow::daemon
