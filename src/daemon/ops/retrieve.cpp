/*
 * Answers a query by searching workspace units and library units separately, merging both lists by
 * score and cutting the result to top_k. Optional reranking runs on each list before the merge, so
 * the scores compared there come from one model. Library passages get node ids derived from their
 * content and, where this process may write, are stored as nodes before the texts are read back. A
 * failed search or entailment call is noted in `degraded` and the answer goes on, while a bad
 * request, a store failure or a reranker failure ends it with an error.
 */
#include "daemon/ops/retrieve.hpp"

#include "base/log.hpp"
#include "claims/kinds.hpp"
#include "daemon/ops/node_text.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/canonical.hpp"
#include "hypergraph-core/derive.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "ml/reranker.hpp"
#include "rag/index.hpp"
#include "rag/query.hpp"
#include "rag/registry.hpp"
#include "rag/sync.hpp"
#include "rag/unit.hpp"
#include "retrieval/dense.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_set>

namespace tamrow::daemon {

namespace {

constexpr std::string_view kRetrieveTarget = "tamrow_daemon::engine";

// A hit reduced to what the merge needs, so that both corpora fit in one list. An empty text means
// that the passage is to be read from the store once the list has been cut.
struct Candidate {
  std::string node_id;
  std::string kind;
  float score = 0;
  // The passage itself, for a library passage that was not stored.
  std::string text;
};

// Reasons stay in the order they first arose; adding one again changes nothing.
void add_degraded(std::vector<std::string>& degraded, std::string_view reason) {
  if (std::find(degraded.begin(), degraded.end(), reason) == degraded.end()) degraded.emplace_back(reason);
}

// The number of units a search over `corpus` can match at most: a depth
// beyond it asks the stores for nothing more.
std::size_t capped_depth(Engine& engine, rag::Corpus corpus, std::size_t depth) {
  // The cap only saves work, so a failed count leaves the requested depth as it is. With a depth
  // of 500 and 12 units the search asks for 12.
  auto units = rag::count_corpus_units(*engine.rag->registry, corpus);
  if (!units) return depth;
  return static_cast<std::size_t>(std::min<std::uint64_t>(depth, *units));
}

// Hands take_reranker a loader instead of a model, so that loading is left to the slot. A failure
// comes back as an Ml error, and the model is shared as const.
EngineResult<std::shared_ptr<const ml::Reranker>> slot_reranker(Engine& engine) {
  auto held = take_reranker(engine.gpu, std::chrono::steady_clock::now(),
                            []() -> ml::MlResult<std::shared_ptr<ml::Reranker>> {
                              auto loaded = ml::load_reranker();
                              if (!loaded) return tl::unexpected(std::move(loaded.error()));
                              return std::shared_ptr<ml::Reranker>(std::move(*loaded));
                            });
  if (!held) return tl::unexpected(EngineError{engine_error::Ml{std::move(held.error())}});
  return std::move(*held);
}

// These attributes are both stored and hashed into the node id, so changing a key or a value here
// gives every passage a new id, and copies stored earlier no longer match. Both library branches
// of retrieve_hits build them here, which keeps their ids equal.
json::json library_attrs(const rag::UnitHit& hit) {
  // Keys in ascending byte order; nlohmann's object keeps them sorted.
  return json::json{{"cite_key", hit.native_id},
                    {"ord", hit.ord},
                    {"source", "library"},
                    {"source_kind", hit.kind},
                    {"text", hit.excerpt}};
}

}  // namespace

// The record is built once, on the first call. The order of the fields matters, since a body may
// also give them by position. top_k and rerank are not optionals, so MayBeAbsent is what lets a
// body leave them out and keep the defaults 10 and false.
const json::Record<RetrieveRequest>& json_record(json::Tag<RetrieveRequest>) {
  static const auto r = json::Record<RetrieveRequest>("RetrieveRequest")
                            .field("query", &RetrieveRequest::query)
                            .field("top_k", &RetrieveRequest::top_k, json::MayBeAbsent)
                            .field("lex_weight", &RetrieveRequest::lex_weight)
                            .field("dense_weight", &RetrieveRequest::dense_weight)
                            .field("nli_top_n", &RetrieveRequest::nli_top_n)
                            .field("rerank", &RetrieveRequest::rerank, json::MayBeAbsent)
                            .field("rerank_depth", &RetrieveRequest::rerank_depth)
                            .field("min_score", &RetrieveRequest::min_score);
  return r;
}

EngineResult<RetrieveResponse> retrieve_hits(Engine& engine, const hypergraph::Ulid& workspace,
                                             const RetrieveRequest& request, const RetrieveModels& models) {
  // This comes before the sum test, which dereferences dense_weight as soon as lex_weight is
  // present.
  if (request.lex_weight.has_value() != request.dense_weight.has_value())
    return tl::unexpected(EngineError::bad_request("lex_weight and dense_weight must both be supplied or both omitted"));
  // The tolerance absorbs float rounding: 0.3 and 0.7 pass, 0.5 and 0.6 miss by 0.1 and are
  // refused.
  if (request.lex_weight && std::fabs(*request.dense_weight + *request.lex_weight - 1.0f) > 0.001f)
    return tl::unexpected(EngineError::bad_request("lex_weight and dense_weight must sum to 1.0"));
  if (!workspace_exists(engine, workspace))
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{workspace.to_string()}});
  if (request.min_score && !request.rerank)
    return tl::unexpected(EngineError::bad_request(
        "min_score requires rerank: it reads the cross-encoder's logit, and the dense path reports a rank-fused "
        "score no fixed floor is meaningful on"));
  std::size_t depth = request.top_k;
  if (request.rerank) {
    // The depth never falls below top_k, or reranking could not fill the answer. A top_k of 10
    // without a rerank_depth gives 50, a top_k of 80 gives 80, and a top_k of 600 is refused below
    // even when rerank_depth is absent.
    depth = std::max(request.rerank_depth.value_or(kRetrieveDefaultRerankDepth), request.top_k);
    if (depth > kRetrieveMaxRerankDepth)
      return tl::unexpected(EngineError::bad_request(
          fmt::format("rerank depth {} exceeds the maximum of {}: reranking costs one cross-encoder forward pass "
                      "per candidate",
                      depth, kRetrieveMaxRerankDepth)));
  }

  RetrieveResponse response;
  auto embedder = active_embedder(engine);

  // Both searches share text, weights and depth and differ in corpus and project. The cap counts
  // the whole corpus, not one project's units, so it is an upper bound on what a workspace search
  // can find.
  auto search = [&](rag::Corpus corpus, std::optional<std::string> project) {
    rag::UnitQuery q;
    q.text = request.query;
    q.corpus = corpus;
    q.project = std::move(project);
    q.top_k = capped_depth(engine, corpus, depth);
    q.hybrid = true;
    q.lex_weight = request.lex_weight;
    q.dense_weight = request.dense_weight;
    return rag::hybrid_query(*engine.rag, *embedder, q);
  };
  std::vector<rag::UnitHit> ws_hits, lib_hits;
  // A failed search leaves its list empty and the other corpus still answers.
  if (auto r = search(rag::Corpus::Workspace, workspace.to_string())) {
    ws_hits = std::move(*r);
  } else {
    log::warn(kRetrieveTarget, "workspace retrieve failed; returning no hits", {{"error", r.error().message()}});
    add_degraded(response.degraded, "dense_unavailable");
  }
  if (auto r = search(rag::Corpus::Library, std::nullopt)) {
    lib_hits = std::move(*r);
  } else {
    log::warn(kRetrieveTarget, "library retrieve failed; returning no library hits", {{"error", r.error().message()}});
    add_degraded(response.degraded, "library_unavailable");
  }

  if (request.rerank) {
    std::shared_ptr<const ml::Reranker> reranker = models.reranker;
    // A reranker given by the caller wins over the engine's slot. The shared pointer keeps the
    // model alive until both lists are scored.
    if (!reranker) {
      auto held = slot_reranker(engine);
      if (!held) return tl::unexpected(std::move(held.error()));
      reranker = std::move(*held);
    }
    // Each list is reranked to the full depth, and top_k is applied only after the merge. A
    // failure ends the request, because rank-fused scores left in one list could not be sorted
    // against logits in the other.
    for (auto* list : {&ws_hits, &lib_hits}) {
      auto ranked = rag::rerank_hits(std::move(*list), request.min_score, *reranker, request.query, depth);
      if (!ranked)
        return tl::unexpected(EngineError{
            engine_error::Ml{ml::WorkerError::protocol(fmt::format("rerank: {}", ranked.error().message()))}});
      *list = std::move(*ranked);
    }
  }

  std::vector<Candidate> candidates;
  candidates.reserve(ws_hits.size() + lib_hits.size());
  // The text stays empty here, so the answer shows the node's stored text and not the excerpt of
  // the index.
  for (const auto& h : ws_hits) candidates.push_back({h.native_id, h.kind, h.score, {}});

  // Library passages become evidence nodes of the workspace, so that a
  // claim can cite them; they stay in the library corpus only and are not
  // indexed again as workspace units. A process that only reads the index
  // (another writes the data root) stores nothing: its passages come back
  // with their text, under the id the writer would store them under.
  if (!lib_hits.empty() && !index_writable(engine)) {
    for (const auto& hit : lib_hits) {
      json::json attrs = library_attrs(hit);
      // Passage 3 of cite key "abc" gets the native id "library_evidence::abc::3".
      const std::string native = fmt::format("library_evidence::{}::{}", hit.native_id, hit.ord);
      const auto id = hypergraph::derive_node_id(native, hypergraph::canonical_json(attrs));
      candidates.push_back({id.to_string(), std::string(kLibraryChunkKind), hit.score, hit.excerpt});
    }
  } else if (!lib_hits.empty()) {
    auto registry = lookup_workspace(engine, workspace);
    if (!registry) return tl::unexpected(std::move(registry.error()));
    // Exclusive, since nodes are inserted, and held across the whole list. Each passage is a
    // separate insert, so this function does not take back earlier ones when a later one fails; a
    // repeat finds them under the same ids.
    std::unique_lock lock(engine.workspace_stores_mutex);
    auto found = workspace_store_locked(engine, workspace);
    if (!found) return tl::unexpected(std::move(found.error()));
    hypergraph::HypergraphStore& store = **found;
    for (const auto& hit : lib_hits) {
      json::json attrs = library_attrs(hit);
      const std::string native = fmt::format("library_evidence::{}::{}", hit.native_id, hit.ord);
      const auto id = hypergraph::derive_node_id(native, hypergraph::canonical_json(attrs));
      // The attributes are moved into the draft, so the id has to be derived from them before this
      // call.
      auto node = hypergraph::hash_node_content(
          hypergraph::NodeDraft{id, workspace, claims::static_kind(kLibraryChunkKind), {0, 1}, std::move(attrs), {},
                                hypergraph::Ulid::generate(), std::nullopt},
          **registry, time::system_clock());
      if (!node) return tl::unexpected(EngineError::substrate(std::move(node.error())));
      // The same passage has the same id on every query, so a repeat meets the stored node and
      // leaves it, although the generated run id and the clock differ each time.
      if (auto ok = store.insert_ignoring_existing(std::span(&*node, 1), {}); !ok)
        return tl::unexpected(EngineError::substrate(std::move(ok.error())));
      candidates.push_back({id.to_string(), std::string(kLibraryChunkKind), hit.score, {}});
    }
  }

  // One hit per node, at its best score: a passage that an older index
  // still holds as a workspace unit is found by both searches.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  {
    // The list is in descending order of score here, so the first sight of an id is its best one:
    // A at 0.9, B at 0.7 and A at 0.6 leave A at 0.9 and B at 0.7.
    std::unordered_set<std::string> seen;
    std::erase_if(candidates, [&](const Candidate& c) { return !seen.insert(c.node_id).second; });
  }
  // Cutting after the duplicates are gone keeps them from using up places in the answer.
  if (candidates.size() > request.top_k) candidates.resize(request.top_k);

  // Empty corpora ask the embedder nothing; an answer with no hits still
  // says whether the dense half could have answered.
  if (candidates.empty() && response.degraded.empty()) {
    const std::string probe[] = {request.query};
    // Only success or failure counts; the vectors are thrown away.
    if (auto v = embedder->embed_queries(probe); !v) {
      log::warn(kRetrieveTarget, "the embedder cannot answer; returning no hits", {{"error", v.error().message()}});
      add_degraded(response.degraded, "dense_unavailable");
    }
  }

  {
    // The insert's exclusive hold has ended, so the store is looked up again under a shared one.
    std::shared_lock lock(engine.workspace_stores_mutex);
    auto found = workspace_store_locked(engine, workspace);
    if (!found) return tl::unexpected(std::move(found.error()));
    for (auto& c : candidates) {
      std::string text = std::move(c.text);
      auto id = hypergraph::NodeId::parse(c.node_id);
      // Only a library passage that was not stored brings its own text. For the rest the node's
      // "text" is preferred and "canonical_path" is the fallback for nodes without one. A node
      // that cannot be read, or has neither, keeps its hit with an empty text.
      if (text.empty() && id) {
        if (auto node = (*found)->get_node(*id); node && *node) {
          const auto& attrs = (*node)->attrs;
          if (attrs.is_object() && attrs.contains("text") && attrs["text"].is_string()) {
            text = attrs["text"].get<std::string>();
          } else if (attrs.is_object() && attrs.contains("canonical_path") && attrs["canonical_path"].is_string()) {
            text = attrs["canonical_path"].get<std::string>();
          }
        }
      }
      response.hits.push_back(RetrieveHit{std::move(c.node_id), std::move(c.kind), std::move(text), c.score, 0.0f,
                                          c.score, std::nullopt});
    }
  }

  // The hits are in order of score, so the first n are the best. One with an empty text is skipped
  // and not replaced by a later hit, so fewer than n may be scored; an nli_top_n of 0 scores none.
  const std::size_t n = std::min(request.nli_top_n.value_or(kRetrieveDefaultNliTopN), response.hits.size());
  std::vector<ml::NliPair> pairs;
  std::vector<std::size_t> scored;
  for (std::size_t i = 0; i < n; ++i) {
    if (response.hits[i].text.empty()) continue;
    // Entailment has a direction: the passage goes first and the query second, and swapping them
    // would ask a different question.
    pairs.push_back({response.hits[i].text, request.query});
    scored.push_back(i);
  }
  if (!pairs.empty()) {
    auto scorer = models.nli ? models.nli : active_nli_scorer(engine);
    auto scores = scorer->score(pairs);
    // Scores are matched to pairs by position, so a different count is treated as a failure and no
    // hit gets a score.
    if (scores && scores->size() == pairs.size()) {
      // `scored` leads from a pair back to its hit: if hit 1 has no text, the second score belongs
      // to hit 2.
      for (std::size_t i = 0; i < scored.size(); ++i) response.hits[scored[i]].nli_score = (*scores)[i];
    } else {
      const std::string why = scores ? fmt::format("{} scores for {} pairs", scores->size(), pairs.size())
                                     : scores.error().message();
      log::warn(kRetrieveTarget, "eager NLI failed; returning hits without scores", {{"error", why}});
      add_degraded(response.degraded, "nli_unavailable");
    }
  }
  return response;
}

// The writer emits keys in the order of these calls, unlike an nlohmann object, which would sort
// them.
std::string retrieve_response_json(const RetrieveResponse& response) {
  // Scores in the shortest form that reads back as the same float; one
  // that is not finite is null.
  std::string out;
  json::Writer w(out);
  w.begin_object().key("hits").begin_array();
  for (const auto& h : response.hits) {
    w.begin_object();
    w.key("node_id").string(h.node_id);
    w.key("kind").string(h.kind);
    w.key("text").string(h.text);
    w.key("final_score").number_f32(h.final_score);
    w.key("lex_score").number_f32(h.lex_score);
    w.key("dense_score").number_f32(h.dense_score);
    // A hit that was not scored has no nli_score member at all, not a null one.
    if (h.nli_score) {
      w.key("nli_score").begin_object();
      w.key("entailment").number_f32(h.nli_score->entailment);
      w.key("neutral").number_f32(h.nli_score->neutral);
      w.key("contradiction").number_f32(h.nli_score->contradiction);
      w.key("label").string(h.nli_score->label);
      w.end_object();
    }
    w.end_object();
  }
  w.end_array().key("degraded").begin_array();
  for (const auto& d : response.degraded) w.string(d);
  w.end_array().end_object();
  return out;
}

}  // namespace tamrow::daemon
