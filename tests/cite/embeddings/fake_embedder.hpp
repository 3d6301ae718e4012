#pragma once
// A deterministic embedder: each text's vector is derived from its BLAKE3
// digest, the model name can be changed between calls, and calls are
// counted, so tests see exactly when the model was asked.

#include "base/hash.hpp"
#include "ml/model.hpp"

#include <atomic>
#include <optional>
#include <string>

namespace tamrow::testing {

class FakeEmbedder final : public ml::Embedder {
 public:
  explicit FakeEmbedder(std::string model = "fake-model", std::size_t dim = 384)
      : model_(std::move(model)), dim_(dim) {}

  ml::MlResult<std::vector<ml::Vector>> embed(std::span<const std::string> texts) const override {
    ++calls_;
    last_texts_.assign(texts.begin(), texts.end());
    if (fail_with_) return tl::unexpected(*fail_with_);
    std::vector<ml::Vector> out;
    if (reply_empty_) return out;
    for (const auto& t : texts) {
      const auto d = hash::blake3(t);
      ml::Vector v(dim_);
      for (std::size_t i = 0; i < dim_; ++i) v[i] = static_cast<float>(d[i % d.size()]) / 255.0f;
      out.push_back(std::move(v));
    }
    return out;
  }
  std::size_t dim() const override { return dim_; }
  std::string_view model_name() const override { return model_; }

  void set_model_name(std::string m) { model_ = std::move(m); }
  void fail_with(ml::WorkerError e) { fail_with_ = std::move(e); }
  void reply_with_no_vectors() { reply_empty_ = true; }
  int calls() const { return calls_; }
  const std::vector<std::string>& last_texts() const { return last_texts_; }

 private:
  std::string model_;
  std::size_t dim_;
  std::optional<ml::WorkerError> fail_with_;
  bool reply_empty_ = false;
  mutable std::atomic<int> calls_{0};
  mutable std::vector<std::string> last_texts_;
};

}  // namespace tamrow::testing
