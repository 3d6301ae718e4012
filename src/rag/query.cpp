/*
 * Answers a scoped query in two separate stages. The first embeds the text, gathers dense ids and
 * scores under the index's shared lock, then, for a hybrid query, fuses those ids with the lexical
 * ranking before reading the registry rows. Ids and scores travel as parallel vectors, paired by
 * position, until the rows turn them into hits. The second stage takes a list of hits and reorders
 * it by scoring each passage against the query text.
 */
#include "rag/query.hpp"

#include "rag/fuse.hpp"
#include "rag/lexical.hpp"
#include "rag/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace tamrow::rag {

namespace {

// The registry rows of `ids` in the order given, each with its score; ids
// without a row are skipped.
Res<std::vector<UnitHit>> rows_in_order(Registry& reg, const std::vector<std::uint64_t>& ids,
                                        const std::vector<float>& scores) {
  auto rows = fetch_scored_units(reg, ids, scores);
  if (!rows) return tl::unexpected(rows.error());
  std::unordered_map<std::uint64_t, std::size_t> position;
  for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  std::vector<std::pair<std::size_t, UnitHit>> placed;
  for (auto& r : *rows) {
    // A fetched row carries no id, so it is rebuilt from the fields that identify the unit, an
    // absent project counting as empty text. This has to come before the moves below empty those
    // fields.
    const std::uint64_t id = compute_unit_id({r.corpus, r.kind, r.native_id, r.ord, r.project.value_or("")});
    auto it = position.find(id);
    if (it == position.end()) continue;
    UnitHit h;
    h.corpus = r.corpus;
    h.project = std::move(r.project);
    h.kind = std::move(r.kind);
    h.native_id = std::move(r.native_id);
    h.ord = r.ord;
    h.excerpt = std::move(r.excerpt);
    h.rerank_text = std::move(r.rerank_text);
    // Read by position without a bounds check, so `scores` must be at least as long as `ids`.
    h.score = scores[it->second];
    placed.emplace_back(it->second, std::move(h));
  }
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<UnitHit> out;
  out.reserve(placed.size());
  for (auto& [pos, h] : placed) out.push_back(std::move(h));
  return out;
}

}  // namespace

Res<std::vector<UnitHit>> hybrid_query(UnifiedIndex& index, const ml::Embedder& embedder, const UnitQuery& query) {
  // Runs before the embedder and before the zero-depth return, so a mismatched store is refused
  // even when nothing was asked for.
  if (auto st = check_embedding_model(*index.registry, embedder.model_name(), query.corpus); !st) {
    return tl::unexpected(st.error());
  }
  if (query.top_k == 0) return std::vector<UnitHit>{};
  const std::string texts[] = {query.text};
  auto vectors = embedder.embed_queries(texts);
  if (!vectors) return failf("{}", vectors.error().message());
  if (vectors->empty()) return failf("embedder returned no vector");
  const ml::Vector& vec = vectors->front();

  std::vector<std::uint64_t> dense_ids;
  std::vector<float> dense_scores;
  std::optional<std::unordered_set<std::uint64_t>> allowed;
  const bool filtered = query.corpus || query.project || query.kind || query.native_ids;
  {
    // One shared hold spans the membership checks and the search that relies on them; it ends
    // before the lexical search and the row reads.
    std::shared_lock lock(index.backend_lock);
    // Only reported where a search would really run: an empty index, or a scope with no vectors,
    // gives no dense hits instead of an error.
    const bool wrong_dim = vec.size() != index.dense->dim();
    retrieval::DenseHits hits;
    if (filtered) {
      UnitFilter f{query.corpus, query.project, query.kind, query.native_ids};
      auto candidates = select_unit_ids(*index.registry, f);
      if (!candidates) return tl::unexpected(candidates.error());
      std::vector<std::uint64_t> kept;
      for (std::uint64_t id : *candidates) {
        if (index.dense->contains(id)) kept.push_back(id);
      }
      // The lexical filter has no native ids, so this set carries that scope over to the fused
      // list. When `kept` is empty the set is still present and drops every lexical id.
      if (query.native_ids) allowed.emplace(kept.begin(), kept.end());
      if (!kept.empty()) {
        if (wrong_dim) return failf("the query vector has {} values, the index {}", vec.size(), index.dense->dim());
        auto r = index.dense->search_within(vec, query.top_k, kept);
        if (!r) return failf("dense search: {}", r.error().display());
        hits = std::move(*r);
      }
    } else if (!index.dense->is_empty()) {
      if (wrong_dim) return failf("the query vector has {} values, the index {}", vec.size(), index.dense->dim());
      auto r = index.dense->search(vec, query.top_k);
      if (!r) return failf("dense search: {}", r.error().display());
      hits = std::move(*r);
    }
    dense_ids = std::move(hits.ids);
    dense_scores = std::move(hits.scores);
  }

  std::vector<UnitHit> out;
  if (!query.hybrid) {
    auto rows = rows_in_order(*index.registry, dense_ids, dense_scores);
    if (!rows) return tl::unexpected(rows.error());
    out = std::move(*rows);
  } else {
    LexicalFilter lf{query.corpus, query.project, query.kind};
    auto lexical = search_lexical(*index.lexical, query.text, query.top_k, lf);
    if (!lexical) return tl::unexpected(lexical.error());
    std::vector<std::uint64_t> lexical_ids;
    for (const auto& h : *lexical) lexical_ids.push_back(h.id);
    std::optional<FuseWeights> weights;
    if (query.lex_weight && query.dense_weight) weights = FuseWeights{*query.dense_weight, *query.lex_weight};
    std::vector<std::uint64_t> fused = rrf_fuse(dense_ids, lexical_ids, weights);
    // Must precede the cut, or ids out of scope would use up places: with top_k 2, fused 7, 3, 9
    // and 3 and 9 allowed, both survive, while cutting first would leave only 3.
    if (allowed) std::erase_if(fused, [&](std::uint64_t id) { return allowed->count(id) == 0; });
    if (fused.size() > query.top_k) fused.resize(query.top_k);
    std::vector<float> scores;
    // Three fused ids score 1, 0.5 and 0.33. If the second has no row, the others keep 1 and 0.33.
    for (std::size_t i = 0; i < fused.size(); ++i) scores.push_back(1.0f / static_cast<float>(i + 1));
    auto rows = rows_in_order(*index.registry, fused, scores);
    if (!rows) return tl::unexpected(rows.error());
    out = std::move(*rows);
  }
  if (query.native_ids) {
    std::unordered_set<std::string> names(query.native_ids->begin(), query.native_ids->end());
    std::erase_if(out, [&](const UnitHit& h) { return names.count(h.native_id) == 0; });
  }
  return out;
}

Res<std::vector<UnitHit>> rerank_hits(std::vector<UnitHit> hits, std::optional<float> floor,
                                      const ml::Reranker& reranker, const std::string& query, std::size_t keep) {
  if (keep == 0 || hits.empty()) return std::vector<UnitHit>{};
  // With nothing to reorder and no floor to test, the model call is saved and the hit keeps the
  // score it came with.
  if (hits.size() == 1 && !floor) return hits;
  std::vector<std::string> passages;
  passages.reserve(hits.size());
  for (const auto& h : hits) passages.push_back(h.rerank_text.value_or(h.excerpt));
  auto scored = reranker.rerank(query, passages);
  if (!scored) return failf("{}", scored.error().message());
  std::vector<UnitHit> out;
  std::vector<bool> taken(hits.size(), false);
  for (const auto& s : *scored) {
    if (out.size() >= keep) break;
    // Ending here instead of skipping relies on scores arriving best first. The negated comparison
    // also stops at a NaN, which `s.score < *floor` would let through.
    if (floor && !(s.score >= *floor)) break;
    // An index outside the shortlist, or one already used, is passed over, so no hit appears
    // twice.
    if (s.index >= hits.size() || taken[s.index]) continue;
    taken[s.index] = true;
    UnitHit h = hits[s.index];
    h.score = s.score;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace tamrow::rag
