#pragma once
// Deterministic stand-ins for the models the retrieval index borrows.
//
// BagEmbedder: each lower-cased word of a text adds one to the slot its
// BLAKE3 digest picks, and the vector is normalised, so texts sharing words
// score high together and a text is its own nearest neighbour. It records
// every batch it is asked for, can fail or answer short on demand (from its
// first call or from a later one, so that a write fails part of the way
// through), and its model name can change between calls.
//
// ScriptedReranker: scores each passage by a table, counts its calls.

#include "base/hash.hpp"
#include "ml/model.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::testing {

class BagEmbedder final : public ml::Embedder {
 public:
  explicit BagEmbedder(std::string model = "bag-model", std::size_t dim = 64) : model_(std::move(model)), dim_(dim) {}

  // The daemon embeds from many requests at once, as a real model is asked:
  // the record of calls is kept under a lock so that concurrent callers do
  // not corrupt it.
  ml::MlResult<std::vector<ml::Vector>> embed(std::span<const std::string> texts) const override {
    {
      std::lock_guard lock(calls_mutex_);
      batches_.push_back(texts.size());
      texts_embedded_ += texts.size();
      if (fail_with_ && batches_.size() > fail_after_calls_) return tl::unexpected(*fail_with_);
      if (!refused_word_.empty())
        for (const auto& t : texts)
          if (t.find(refused_word_) != std::string::npos)
            return tl::unexpected(ml::WorkerError::remote("refused a text with " + refused_word_));
    }
    std::vector<ml::Vector> out;
    for (const auto& t : texts) {
      if (short_answer_ && out.size() + 1 == texts.size()) break;
      out.push_back(vector_of(t));
    }
    return out;
  }
  std::size_t dim() const override { return dim_; }
  std::string_view model_name() const override { return model_; }

  ml::Vector vector_of(const std::string& text) const {
    ml::Vector v(dim_, 0.0f);
    std::string word;
    auto flush = [&] {
      if (word.empty()) return;
      const auto d = hash::blake3(word);
      v[(d[0] | (d[1] << 8)) % dim_] += 1.0f;
      word.clear();
    };
    for (char c : text) {
      if (std::isalnum(static_cast<unsigned char>(c))) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      else flush();
    }
    flush();
    float norm = 0;
    for (float x : v) norm += x * x;
    if (norm == 0) v[0] = 1.0f;
    else for (float& x : v) x /= std::sqrt(norm);
    return v;
  }

  void set_model_name(std::string m) { model_ = std::move(m); }
  void fail_with(ml::WorkerError e) {
    fail_after_calls_ = 0;
    fail_with_ = std::move(e);
  }
  // The next `calls` calls answer; every one after them fails.
  void fail_after(std::size_t calls, ml::WorkerError e) {
    fail_after_calls_ = batches_.size() + calls;
    fail_with_ = std::move(e);
  }
  void heal() { fail_with_.reset(); }
  // Every call with a text that holds `word` fails, the whole call.
  void refuse_texts_with(std::string word) { refused_word_ = std::move(word); }
  void answer_short() { short_answer_ = true; }
  std::size_t texts_embedded() const { return texts_embedded_; }
  const std::vector<std::size_t>& batches() const { return batches_; }
  void reset_counts() {
    texts_embedded_ = 0;
    batches_.clear();
  }

 private:
  std::string model_;
  std::size_t dim_;
  std::optional<ml::WorkerError> fail_with_;
  std::size_t fail_after_calls_ = 0;
  bool short_answer_ = false;
  std::string refused_word_;
  mutable std::size_t texts_embedded_ = 0;
  mutable std::vector<std::size_t> batches_;
  mutable std::mutex calls_mutex_;
};

class ScriptedReranker final : public ml::Reranker {
 public:
  explicit ScriptedReranker(std::map<std::string, float> scores) : scores_(std::move(scores)) {}
  ml::MlResult<std::vector<ml::RerankHit>> rerank(std::string_view,
                                                  std::span<const std::string> candidates) const override {
    ++calls_;
    passages_.assign(candidates.begin(), candidates.end());
    std::vector<ml::RerankHit> out;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto it = scores_.find(candidates[i]);
      out.push_back({i, it == scores_.end() ? -100.0f : it->second});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    return out;
  }
  std::string_view name() const override { return "scripted"; }
  int calls() const { return calls_; }
  const std::vector<std::string>& passages() const { return passages_; }

 private:
  std::map<std::string, float> scores_;
  mutable int calls_ = 0;
  mutable std::vector<std::string> passages_;
};

}  // namespace tamrow::testing
