#pragma once
// The semantic layer: passages and graph nodes matching a compose query by
// meaning and by words, from the unified retrieval index, from a project's
// own workspace index, or, when neither opened, from a fixed answer that
// says why.

#include "base/result.hpp"
#include "compose/layers/hits.hpp"
#include "compose/layers/timed_layer.hpp"
#include "compose/semantic/workspace_retrieval.hpp"
#include "ml/model.hpp"
#include "rag/unit.hpp"
#include "retrieval/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::rag {
struct UnifiedIndex;
}

namespace tamrow::compose {

inline constexpr std::size_t kHybridCandidates = 50;
inline constexpr float kWeightSumTolerance = 0.001f;
inline constexpr float kLexicalScoreFloor = 1e-6f;
// Words of this many bytes or more (lower-cased) are not searchable: the
// index's word tokenizer leaves them out, so a query drops them as well
// rather than asking for a word no document can hold.
inline constexpr std::size_t kMaxTokenBytes = 40;

struct FixedSemanticSource {
  std::optional<LayerError> failure;
  std::vector<SemanticLayerHit> hits;
};

struct UnifiedSemanticSource {
  std::shared_ptr<rag::UnifiedIndex> index;
  std::shared_ptr<const ml::Embedder> embedder;
  bool hybrid = true;
  std::optional<rag::Corpus> corpus;
};

struct WorkspaceSemanticSource {
  std::shared_ptr<WorkspaceRetrieval> retrieval;
};

struct HybridWeights {
  float lexical = 0.5f;
  float dense = 0.5f;
};

struct FusedHit {
  std::string node_id;
  std::optional<std::string> kind;
  float score = 0.0f;
  float lexical = 0.0f;
  float dense = 0.0f;
};

Result<std::vector<SemanticLayerHit>, LayerError> query_fixed_source(const FixedSemanticSource& source,
                                                                     std::uint64_t k);
Result<std::vector<SemanticLayerHit>, LayerError> query_unified_source(const UnifiedSemanticSource& source,
                                                                       std::string_view query, std::uint64_t k);
Result<std::vector<SemanticLayerHit>, LayerError> query_workspace_source(const WorkspaceSemanticSource& source,
                                                                         std::string_view query, std::uint64_t k);

// Lexical (BM25 over `text`, normalised by the best score) and dense (cosine
// clamped to [0, 1]) candidates fused by node id with the weights; best
// first, equal scores by node id, at most k. The query text reaches the
// full-text engine only as a translated match expression.
Result<std::vector<FusedHit>, retrieval::RetrievalError> weighted_hybrid_search(WorkspaceRetrieval& retrieval,
                                                                               std::string_view query,
                                                                               std::uint64_t k,
                                                                               const HybridWeights& weights);

// The query with every word (a run of letters and digits) of
// kMaxTokenBytes or more replaced by a blank; everything else as given.
std::string drop_long_tokens(std::string_view query);

// The fusion step alone, over candidates in rank order.
struct LexicalCandidate {
  std::string node_id;
  std::string kind;
  float score = 0.0f;
};
Result<std::vector<FusedHit>, retrieval::RetrievalError> fuse_candidates(
    const std::vector<LexicalCandidate>& lexical, const std::vector<std::pair<std::string, float>>& dense,
    std::uint64_t k, const HybridWeights& weights);

}  // namespace tamrow::compose
