#pragma once
// The three model interfaces. Commands, the retrieval index and the check
// engine hold a model through one of these and never learn which
// implementation they got.
//
// Every operation blocks its caller until the result is ready: the in-process
// models compute on the calling thread and the worker clients wait for their
// worker's reply. A caller on an asynchronous runtime moves the call to its
// pool for blocking work. Implementations are safe to share between threads.

#include "ml/worker_error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::ml {

using Vector = std::vector<float>;

// Cosine of the angle between two vectors, summed in double over their common
// length; 0 when either has no length, so a zero vector never ranks first.
float cosine_similarity(const Vector& a, const Vector& b);

class Embedder {
 public:
  virtual ~Embedder() = default;

  // One vector per text, in input order.
  virtual MlResult<std::vector<Vector>> embed(std::span<const std::string> texts) const = 0;
  // Passages that are stored or compared as documents. Same as embed().
  virtual MlResult<std::vector<Vector>> embed_documents(std::span<const std::string> texts) const;
  // Search queries matched against stored passages. Same as embed() unless
  // the model wants an instruction in front of queries.
  virtual MlResult<std::vector<Vector>> embed_queries(std::span<const std::string> texts) const;
  // The length of every vector; a constant, never reads the model.
  virtual std::size_t dim() const = 0;
  // Stored beside every vector: vectors of different models never mix.
  virtual std::string_view model_name() const = 0;
};

struct NliPair {
  std::string premise;     // the passage that may support the claim
  std::string hypothesis;  // the claim under test
  friend bool operator==(const NliPair&, const NliPair&) = default;
};

struct NliScore {
  float entailment = 0;
  float neutral = 0;
  float contradiction = 0;
  std::string label;  // "entailment", "neutral" or "contradiction"
  friend bool operator==(const NliScore&, const NliScore&) = default;
};

class NliScorer {
 public:
  virtual ~NliScorer() = default;
  // One score per pair, in input order.
  virtual MlResult<std::vector<NliScore>> score(std::span<const NliPair> pairs) const = 0;
  virtual std::string_view name() const = 0;
};

struct RerankHit {
  std::size_t index = 0;  // the candidate's position in the input
  float score = 0;        // the cross-encoder's raw logit
  friend bool operator==(const RerankHit&, const RerankHit&) = default;
};

class Reranker {
 public:
  virtual ~Reranker() = default;
  // One hit per candidate, highest score first; equal scores, and scores
  // that do not compare, by lower index.
  virtual MlResult<std::vector<RerankHit>> rerank(std::string_view query,
                                                  std::span<const std::string> candidates) const = 0;
  virtual std::string_view name() const = 0;
};

}  // namespace tamrow::ml
