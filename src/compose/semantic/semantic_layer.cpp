/*
 * Answers a semantic query from one of three kinds of source and brings the results into one hit
 * shape. A fixed source returns its stored failure or hits, and a unified source passes the work
 * to rag::hybrid_query. A workspace source is searched here: full-text candidates, then embedding
 * candidates, then a merge by node id. The full-text connection is shared and guarded by a mutex,
 * while the merge works on plain values and can run alone.
 */
#include "compose/semantic/semantic_layer.hpp"

#include "base/text.hpp"
#include "rag/index.hpp"
#include "rag/lexical.hpp"
#include "rag/query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tamrow::compose {

namespace {

using retrieval::RetrievalError;

// The best lexical candidates over `text`. The user's words reach FTS5
// only as the translator's quoted expression.
Result<std::vector<LexicalCandidate>, RetrievalError> lexical_candidates(WorkspaceRetrieval& r,
                                                                         std::string_view query) {
  std::vector<LexicalCandidate> out;
  const std::string match = rag::match_expression(drop_long_tokens(query));
  // Nothing searchable is left in the query, so the lexical side is empty and the dense side
  // decides alone.
  if (match.empty()) return out;
  // Held until the function returns, because the statement keeps using the shared connection while
  // it steps. The statement is declared later and so is destroyed while the lock is still held.
  std::lock_guard<std::mutex> lock(r.fulltext_mutex);
  if (!r.fulltext) return out;
  // In FTS5 a better match has a lower bm25 value, so ascending order puts the best first, and
  // rowid settles ties at the cut. Only constants are formatted into the SQL; the match expression
  // is bound.
  auto st = r.fulltext->prepare(fmt::format("SELECT node_id, kind, bm25({0}) FROM {0} WHERE {0} MATCH ?1 "
                                            "ORDER BY bm25({0}), rowid LIMIT {1}",
                                            kWorkspaceFullTextTable, kHybridCandidates));
  if (!st) return tl::unexpected(RetrievalError::fulltext(st.error().message));
  if (auto b = st->bind_text(1, match); !b) return tl::unexpected(RetrievalError::fulltext(b.error().message));
  for (;;) {
    auto row = st->step();
    if (!row) return tl::unexpected(RetrievalError::fulltext(row.error().message));
    if (*row == sqlite::StepResult::Done) break;
    // A column that does not hold text, NULL included, reads as an empty string.
    auto text_of = [&](int col) {
      return st->column_type(col) == sqlite::ColumnType::Text ? st->column_text(col) : std::string();
    };
    // The sign is turned so that higher is better, as the fusion expects: a bm25 of -3.2 becomes
    // 3.2.
    out.push_back({text_of(0), text_of(1), static_cast<float>(-st->column_double(2))});
  }
  return out;
}

}  // namespace

// Splits the query into runs of letters and digits and copies everything between them untouched. A
// word of 39 bytes is kept in its own case, while one of 40 becomes a single blank. Length is
// taken from the lower-cased form, which can differ in bytes from the word as typed.
std::string drop_long_tokens(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  std::size_t pos = 0;
  while (pos < query.size()) {
    const auto first = text::decode_next(query, pos);
    if (!text::is_alphanumeric(first.cp)) {
      out.append(query.substr(pos, first.length));
      pos += first.length;
      continue;
    }
    std::size_t end = pos;
    while (end < query.size()) {
      const auto d = text::decode_next(query, end);
      if (!text::is_alphanumeric(d.cp)) break;
      end += d.length;
    }
    const std::string_view token = query.substr(pos, end - pos);
    // Measured as the index stores it: lower-cased.
    if (text::to_lower(token).size() >= kMaxTokenBytes)
      out += ' ';
    else
      out.append(token);
    pos = end;
  }
  return out;
}

Result<std::vector<SemanticLayerHit>, LayerError> query_fixed_source(const FixedSemanticSource& source,
                                                                     std::uint64_t k) {
  // The source is const and may be asked again, so the caller gets a copy of the failure.
  if (source.failure) return tl::unexpected(source.failure->clone());
  // Keeps the end of the range inside the vector: asking for 10 of 3 hits gives 3.
  const auto n = std::min<std::uint64_t>(k, source.hits.size());
  return std::vector<SemanticLayerHit>(source.hits.begin(), source.hits.begin() + static_cast<std::ptrdiff_t>(n));
}

Result<std::vector<SemanticLayerHit>, LayerError> query_unified_source(const UnifiedSemanticSource& source,
                                                                       std::string_view query, std::uint64_t k) {
  if (!source.index || !source.embedder) return tl::unexpected(LayerError::query_failed("no retrieval index"));
  rag::UnitQuery q;
  q.text = std::string(query);
  q.corpus = source.corpus;
  q.top_k = static_cast<std::size_t>(k);
  q.hybrid = source.hybrid;
  auto units = rag::hybrid_query(*source.index, *source.embedder, q);
  if (!units) return tl::unexpected(LayerError::query_failed(units.error().message()));
  std::vector<SemanticLayerHit> hits;
  hits.reserve(units->size());
  for (auto& u : *units) {
    SemanticLayerHit h;
    h.node_id = u.native_id;
    h.kind = u.kind;
    h.text = u.excerpt;
    h.score = u.score;
    // For library units the native id doubles as the cite key; units of other corpora leave the
    // field empty.
    if (u.corpus == rag::Corpus::Library) h.source_cite_key = u.native_id;
    hits.push_back(std::move(h));
  }
  return hits;
}

Result<std::vector<SemanticLayerHit>, LayerError> query_workspace_source(const WorkspaceSemanticSource& source,
                                                                         std::string_view query, std::uint64_t k) {
  if (!source.retrieval) return tl::unexpected(LayerError::query_failed("no workspace index"));
  auto fused = weighted_hybrid_search(*source.retrieval, query, k, HybridWeights{0.5f, 0.5f});
  if (!fused) {
    const auto& e = fused.error();
    // A missing file means there is no index to ask, so the layer is unavailable; other errors
    // count as a failed query.
    if (e.missing_file()) return tl::unexpected(LayerError::unavailable(e.display()));
    return tl::unexpected(LayerError::query_failed(e.display()));
  }
  // The search already stops at k.
  std::vector<SemanticLayerHit> hits;
  hits.reserve(fused->size());
  // A hit that only the dense search found has no kind, since that search yields just ids and
  // cosines, and is shown as unknown. Fused hits carry no passage, so the text is empty.
  for (auto& f : *fused) hits.push_back({std::move(f.node_id), f.kind.value_or("unknown"), "", f.score, std::nullopt});
  return hits;
}

Result<std::vector<FusedHit>, RetrievalError> fuse_candidates(const std::vector<LexicalCandidate>& lexical,
                                                              const std::vector<std::pair<std::string, float>>& dense,
                                                              std::uint64_t k, const HybridWeights& w) {
  const float sum = w.lexical + w.dense;
  // Weights of 0.5 and 0.5 pass; 0.6 and 0.5 add up to 1.1 and are refused. The tolerance allows
  // for float rounding.
  if (std::fabs(sum - 1.0f) > kWeightSumTolerance) {
    return tl::unexpected(
        RetrievalError::invariant(fmt::format("weights must sum to 1.0; got {} + {} = {}", w.lexical, w.dense, sum)));
  }
  float best = 0.0f;
  for (const auto& c : lexical) best = std::max(best, c.score);
  // The divisor never drops below the floor, so an empty list or scores that are all 0 cannot
  // cause a division by zero.
  const float m = (lexical.empty() || !(best > kLexicalScoreFloor)) ? kLexicalScoreFloor : best;

  // Maps a node id to its slot in fused. The slots hold only until the sort below, so no lookup
  // may follow it.
  std::unordered_map<std::string, std::size_t> at;
  std::vector<FusedHit> fused;
  for (const auto& c : lexical) {
    const float norm = std::clamp(c.score / m, 0.0f, 1.0f);
    FusedHit h{c.node_id, c.kind, w.lexical * norm, norm, 0.0f};
    auto [it, fresh] = at.try_emplace(c.node_id, fused.size());
    if (fresh) {
      fused.push_back(std::move(h));
    } else {
      fused[it->second] = std::move(h);
    }
  }
  for (const auto& [id, cosine] : dense) {
    const float v = std::clamp(cosine, 0.0f, 1.0f);
    auto it = at.find(id);
    if (it != at.end()) {
      auto& h = fused[it->second];
      h.dense = v;
      // Adds the dense share to the lexical one. With weights of 0.5, lexical scores 4 and 2
      // normalise to 1 and 0.5, giving 0.5 and 0.25; a cosine of 0.8 lifts the second to 0.65,
      // ahead of the first.
      h.score = std::fma(w.dense, v, h.score);
    } else {
      at.emplace(id, fused.size());
      // Found by the dense search alone: the kind is unknown and the score is just the weighted
      // cosine.
      fused.push_back({id, std::nullopt, v * w.dense, 0.0f, v});
    }
  }
  // Equal scores by node id, so a query answers the same way every run.
  std::sort(fused.begin(), fused.end(), [](const FusedHit& a, const FusedHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.node_id < b.node_id;
  });
  // Cut only after sorting, so the k best remain; a k of 0 gives an empty list.
  if (fused.size() > k) fused.resize(static_cast<std::size_t>(k));
  return fused;
}

Result<std::vector<FusedHit>, RetrievalError> weighted_hybrid_search(WorkspaceRetrieval& r, std::string_view query,
                                                                     std::uint64_t k, const HybridWeights& weights) {
  // A full-text error, a missing embedder or a failed embedding ends the search. A missing dense
  // index merely leaves the dense list empty.
  auto lexical = lexical_candidates(r, query);
  if (!lexical) return tl::unexpected(std::move(lexical.error()));

  std::vector<std::pair<std::string, float>> dense;
  if (!r.embedder) return tl::unexpected(RetrievalError{RetrievalError::Kind::Ml, "no embedder"});
  const std::vector<std::string> texts{std::string(query)};
  auto vectors = r.embedder->embed(texts);
  if (!vectors) return tl::unexpected(RetrievalError{RetrievalError::Kind::Ml, vectors.error().message()});
  // The check for an empty result must come before front(), which is undefined on an empty vector.
  if (!vectors->empty() && r.dense) {
    // A failed dense search leaves the lexical candidates alone.
    if (auto d = retrieval::query_dense_index(*r.dense, vectors->front(), kHybridCandidates); d) dense = std::move(*d);
  }
  return fuse_candidates(*lexical, dense, k, weights);
}

}  // namespace tamrow::compose
