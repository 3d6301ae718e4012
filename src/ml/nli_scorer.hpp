#pragma once
// OnnxNliScorer: the entailment scorer, cross-encoder/nli-deberta-v3-base
// exported to ONNX and run in process on ONNX Runtime (see ml/ort.hpp). Each
// (premise, hypothesis) pair is encoded as one sequence of at most 512 tokens,
// the longer side cut first; all pairs of a call share one session run,
// padded to the longest, and the three logits become probabilities by a
// softmax.
//
// A call hands its batch to the compute pool and waits, so inference never
// runs on the caller's thread; runs of one scorer are serialised on its
// session mutex, tokenising and the softmax stay outside it.

#include "ml/model.hpp"
#include "ml/model_cache.hpp"
#include "ml/ort.hpp"
#include "ml/thread_pool.hpp"
#include "ml/tokenizer.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tamrow::ml {

inline constexpr std::string_view kNliModelId = "cross-encoder/nli-deberta-v3-base";
inline constexpr std::string_view kNliDefaultVariant = "onnx/model_qint8_avx512_vnni.onnx";
inline constexpr std::size_t kNliMaxTokens = 512;
inline constexpr std::uint32_t kNliPadId = 0;  // "[PAD]"
// The runtime's optimisation level 3 (its own numbering; 99 would enable all).
inline constexpr int kNliOptimisationLevel = 3;

// Probabilities and label from the logits of one pair, in the model's class
// order: c0 contradiction, c1 entailment, c2 neutral. The label is the class
// with the largest probability in IEEE total order; a tie goes to the later
// class (neutral over entailment over contradiction).
NliScore nli_score_from_logits(float c0, float c1, float c2);

struct NliOptions {
  std::shared_ptr<ThreadPool> pool;                 // none: the shared compute pool
  std::optional<std::filesystem::path> ort_library; // none: ort_library_path()
};

class OnnxNliScorer final : public NliScorer {
 public:
  MlResult<std::vector<NliScore>> score(std::span<const NliPair> pairs) const override;
  std::string_view name() const override { return kNliModelId; }

  // Session runs so far (an empty call runs none).
  std::size_t runs() const { return runs_.load(); }

 private:
  friend MlResult<std::shared_ptr<OnnxNliScorer>> build_onnx_nli_scorer(const Path&, const Path&,
                                                                         const NliOptions&);
  OnnxNliScorer(Tokenizer t, OrtSession s, std::shared_ptr<ThreadPool> pool)
      : tokenizer_(std::move(t)), session_(std::move(s)), pool_(std::move(pool)) {}
  MlResult<std::vector<NliScore>> score_batch(std::span<const NliPair> pairs) const;

  Tokenizer tokenizer_;
  mutable std::mutex session_mutex_;
  mutable OrtSession session_;
  // Set when a run ended by an exception inside the session's critical
  // section: the session's state is unknown, so later calls refuse it.
  mutable bool poisoned_ = false;
  std::shared_ptr<ThreadPool> pool_;
  mutable std::atomic<std::size_t> runs_{0};
};

// The tokenizer (truncation to 512 tokens) and a session over `model_file`.
// Failures: "tokenizer load: {}", "tokenizer truncation: {}", "ort session
// builder: {}" (the runtime library cannot be used), "ort opt level: {}",
// "ort load {path}: {}".
MlResult<std::shared_ptr<OnnxNliScorer>> build_onnx_nli_scorer(const Path& tokenizer_json, const Path& model_file,
                                                               const NliOptions& options = {});

// The model file from TAMROW_NLI_ONNX_VARIANT (legacy VORLANE_NLI_ONNX_VARIANT;
// unset or empty: kNliDefaultVariant), tokenizer.json and the model file
// fetched into the model directory when missing, then build_onnx_nli_scorer().
MlResult<std::shared_ptr<OnnxNliScorer>> load_onnx_nli_scorer(const NliOptions& options = {});

// TAMROW_NLI_SCORER (legacy VORLANE_NLI_SCORER): unset, "" or "onnx" loads the
// ONNX scorer; any other value fails before anything is read or fetched.
MlResult<std::shared_ptr<NliScorer>> nli_scorer_from_env(const NliOptions& options = {});

}  // namespace tamrow::ml
