#pragma once
// The read path of the retrieval store: a scoped query ranked by the dense
// index, optionally fused with the full-text ranking, and an optional
// second stage that reorders a shortlist with a cross-encoder.

#include "base/result.hpp"
#include "ml/model.hpp"
#include "rag/index.hpp"
#include "rag/unit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::rag {

struct UnitQuery {
  std::string text;
  std::optional<Corpus> corpus;
  std::optional<std::string> project;
  std::optional<std::string> kind;
  // Present and empty matches nothing; absent applies no scope.
  std::optional<std::vector<std::string>> native_ids;
  std::size_t top_k = 5;
  bool hybrid = false;
  // Both given: they weight the lexical and the dense ranking in the
  // fusion. Otherwise (or without `hybrid`) the two count alike.
  std::optional<float> lex_weight;
  std::optional<float> dense_weight;
};

struct UnitHit {
  Corpus corpus = Corpus::Library;
  std::optional<std::string> project;
  std::string kind;
  std::string native_id;
  std::uint32_t ord = 0;
  std::string excerpt;
  std::optional<std::string> rerank_text;
  // Dense only: the cosine. Fused: 1/(rank) by position.
  float score = 0.0f;
};

// Refuses a store holding vectors of another model than the embedder's
// (within the corpus, when one is given). A zero depth answers nothing.
Res<std::vector<UnitHit>> hybrid_query(UnifiedIndex& index, const ml::Embedder& embedder, const UnitQuery& query);

// Reorders by the reranker's logit and keeps at most `keep`, stopping at the
// first logit below `floor`. One hit without a floor comes back unscored.
Res<std::vector<UnitHit>> rerank_hits(std::vector<UnitHit> hits, std::optional<float> floor,
                                      const ml::Reranker& reranker, const std::string& query, std::size_t keep);

}  // namespace tamrow::rag
