#pragma once
// BgeEmbedder: the default Embedder, BAAI/bge-small-en-v1.5 run in process.
// Each text is tokenised with its [CLS] and [SEP] tokens (at most 512 tokens
// in all), encoded, and the last hidden state of [CLS] divided by its
// Euclidean norm is its vector. Queries get QUERY_INSTRUCTION in front.

#include "ml/encoder.hpp"
#include "ml/model.hpp"
#include "ml/model_cache.hpp"
#include "ml/thread_pool.hpp"
#include "ml/tokenizer.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::ml {

inline constexpr std::string_view kBgeModelId = "BAAI/bge-small-en-v1.5";
inline constexpr std::string_view kBgeModelName = "bge-small-en-v1.5";
inline constexpr std::size_t kBgeDim = 384;
inline constexpr std::size_t kBgeMaxTokens = 512;
inline constexpr std::string_view QUERY_INSTRUCTION = "Represent this sentence for searching relevant passages: ";
// Bound on rows × padded length² in one forward pass of more than one row.
inline constexpr std::size_t EMBED_ROWS_BUDGET = 4000000;

// Rows per forward pass for n texts padded to `padded_len` tokens.
std::size_t embed_pass_rows(std::size_t n, std::size_t padded_len);

// Where a model computes: its pool (null: the shared compute pool).
struct ModelOptions {
  std::shared_ptr<ThreadPool> pool;
};

class BgeEmbedder final : public Embedder {
 public:
  // From the three files of the model directory. `dim()` is the model's
  // hidden size, 384 for the published model.
  static MlResult<std::shared_ptr<BgeEmbedder>> build(const Path& tokenizer_json, const Path& config_json,
                                                      const Path& weights, const ModelOptions& options = {});

  MlResult<std::vector<Vector>> embed(std::span<const std::string> texts) const override;
  MlResult<std::vector<Vector>> embed_queries(std::span<const std::string> texts) const override;
  std::size_t dim() const override { return dim_; }
  std::string_view model_name() const override { return kBgeModelName; }

  // Forward passes run so far (batch sizing is visible through it).
  std::size_t forward_passes() const { return passes_.load(); }

 private:
  BgeEmbedder(Tokenizer t, Encoder e, std::shared_ptr<ThreadPool> pool)
      : tokenizer_(std::move(t)), encoder_(std::move(e)), pool_(std::move(pool)),
        dim_(encoder_.config().hidden_size) {}
  MlResult<std::vector<Vector>> run(std::span<const std::string> texts) const;

  Tokenizer tokenizer_;
  Encoder encoder_;
  std::shared_ptr<ThreadPool> pool_;
  std::size_t dim_;
  mutable std::atomic<std::size_t> passes_{0};
};

// missing_model_text for the first of the model's files that its cache
// directory lacks, or nothing when all are there.
std::optional<std::string> bge_missing_model_text();

// The model directory of kBgeModelId, its three files fetched when missing
// (hub address from the environment), then build().
MlResult<std::shared_ptr<BgeEmbedder>> load_bge_embedder(const ModelOptions& options = {});

}  // namespace tamrow::ml
