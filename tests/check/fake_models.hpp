#pragma once
// Models whose answers a test can predict. The embedder counts each word of
// a text into a hashed bucket; the entailment scorer says a premise entails
// a hypothesis when it holds every word of four letters or more of it.
// Either can be told to fail.

#include "ml/model.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tamrow::check::testing {

inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  return out;
}

class FakeEmbedder final : public ml::Embedder {
 public:
  static constexpr std::size_t kDim = 64;
  mutable std::vector<std::size_t> document_batches;  // texts per embed_documents call
  mutable std::size_t query_calls = 0;
  bool fail_documents = false;
  bool fail_queries = false;
  bool no_query_vector = false;
  bool zero_query = false;

  ml::MlResult<std::vector<ml::Vector>> embed(std::span<const std::string> texts) const override {
    std::vector<ml::Vector> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
      ml::Vector v(kDim, 0.0F);
      for (const auto& w : words_of(t)) v[std::hash<std::string>{}(w) % kDim] += 1.0F;
      out.push_back(std::move(v));
    }
    return out;
  }
  ml::MlResult<std::vector<ml::Vector>> embed_documents(std::span<const std::string> texts) const override {
    document_batches.push_back(texts.size());
    if (fail_documents) return tl::unexpected(ml::WorkerError::protocol("document model broke"));
    return embed(texts);
  }
  ml::MlResult<std::vector<ml::Vector>> embed_queries(std::span<const std::string> texts) const override {
    ++query_calls;
    if (fail_queries) return tl::unexpected(ml::WorkerError::protocol("query model broke"));
    if (no_query_vector) return std::vector<ml::Vector>{};
    if (zero_query) return std::vector<ml::Vector>(texts.size(), ml::Vector(kDim, 0.0F));
    return embed(texts);
  }
  std::size_t dim() const override { return kDim; }
  std::string_view model_name() const override { return "fake-words"; }
};

class FakeNli final : public ml::NliScorer {
 public:
  mutable std::vector<std::vector<ml::NliPair>> calls;
  bool fail = false;
  // When set, gives the entailment of a pair instead of the word rule.
  std::function<float(const ml::NliPair&)> entailment_of;
  bool answer_nothing = false;

  ml::MlResult<std::vector<ml::NliScore>> score(std::span<const ml::NliPair> pairs) const override {
    calls.emplace_back(pairs.begin(), pairs.end());
    if (fail) return tl::unexpected(ml::WorkerError::protocol("entailment model broke"));
    std::vector<ml::NliScore> out;
    if (answer_nothing) return out;
    for (const auto& p : pairs) {
      float e = 0;
      if (entailment_of) {
        e = entailment_of(p);
      } else {
        const auto premise = words_of(p.premise);
        const std::set<std::string> have(premise.begin(), premise.end());
        bool all = true;
        for (const auto& w : words_of(p.hypothesis)) {
          if (w.size() >= 4 && !have.count(w)) all = false;
        }
        e = all ? 0.9F : 0.1F;
      }
      const float rest = (1.0F - e) / 2;
      out.push_back({e, rest, rest, e >= rest ? "entailment" : "neutral"});
    }
    return out;
  }
  std::string_view name() const override { return "fake-nli"; }
};

}  // namespace tamrow::check::testing
