#pragma once
// BgeReranker: the cross-encoder reranker, BAAI/bge-reranker-base (an
// XLM-RoBERTa sequence classifier with one logit) run in process. Each
// (query, candidate) pair is encoded as one sequence of at most 512 tokens,
// the longer side cut first; the raw logit is the candidate's score.

#include "ml/encoder.hpp"
#include "ml/bge_embedder.hpp"
#include "ml/model.hpp"
#include "ml/model_cache.hpp"
#include "ml/tokenizer.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::ml {

inline constexpr std::string_view kRerankerModelId = "BAAI/bge-reranker-base";
inline constexpr std::string_view kRerankerName = "bge-reranker-base";
inline constexpr std::size_t kRerankMaxTokens = 512;
inline constexpr std::size_t kRerankMaxRows = 64;
inline constexpr std::size_t kRerankBudget = std::size_t{1} << 22;  // rows × longest²

// Consecutive [first, last) ranges of pairs that share a forward pass: at
// most 64 rows, and rows × longest² within the budget unless one pair alone.
std::vector<std::pair<std::size_t, std::size_t>> rerank_batches(std::span<const std::size_t> token_counts);

// The label count of a sequence classifier's config.json: num_labels when a
// non-negative integer, else the members of id2label, else 1.
json::JResult<std::size_t> label_count(std::string_view config_text);

// Highest score first; equal scores by lower index; scores that do not
// compare (NaN) after all others, by lower index.
void sort_hits(std::vector<RerankHit>& hits);

class BgeReranker final : public Reranker {
 public:
  MlResult<std::vector<RerankHit>> rerank(std::string_view query,
                                          std::span<const std::string> candidates) const override;
  std::string_view name() const override { return kRerankerName; }

  std::size_t forward_passes() const { return passes_.load(); }

 private:
  friend MlResult<std::shared_ptr<BgeReranker>> build_reranker_model(const Path&, const Path&, const Path&,
                                                                     std::string_view, const ModelOptions&);
  BgeReranker(Tokenizer t, Encoder e, ClassifierHead head, std::shared_ptr<ThreadPool> pool)
      : tokenizer_(std::move(t)), encoder_(std::move(e)), head_(head), pool_(std::move(pool)) {}
  MlResult<std::vector<float>> scores(std::string_view query, std::span<const std::string> candidates) const;

  Tokenizer tokenizer_;
  Encoder encoder_;
  ClassifierHead head_;
  std::shared_ptr<ThreadPool> pool_;
  mutable std::atomic<std::size_t> passes_{0};
};

MlResult<std::shared_ptr<BgeReranker>> build_reranker_model(const Path& tokenizer_json, const Path& config_json,
                                                            const Path& weights, std::string_view model_id,
                                                            const ModelOptions& options = {});

// The model directory of kRerankerModelId, its three files fetched when
// missing, then build_reranker_model().
MlResult<std::shared_ptr<BgeReranker>> load_reranker(const ModelOptions& options = {});

}  // namespace tamrow::ml
