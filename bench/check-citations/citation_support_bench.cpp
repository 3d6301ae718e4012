// 200 citations scored against a library of 50 works of 100 chunks each
// (480-word windows), four citations per work, with the fake word-count
// embedder and entailment scorer of the tests: what the scoring costs beside
// the models. Reports the time per citation and, as `embed_share`, the
// share of the run spent embedding chunks (each work's chunks are embedded
// once per run and reused by its later citations).
#include "check/citation_support.hpp"
#include "check/fake_models.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace tamrow;

// Times the chunk embedding of the fake embedder it wraps.
class TimedEmbedder final : public ml::Embedder {
 public:
  mutable std::chrono::nanoseconds documents{0};
  check::testing::FakeEmbedder inner;
  ml::MlResult<std::vector<ml::Vector>> embed(std::span<const std::string> t) const override { return inner.embed(t); }
  ml::MlResult<std::vector<ml::Vector>> embed_documents(std::span<const std::string> t) const override {
    const auto start = std::chrono::steady_clock::now();
    auto out = inner.embed(t);
    documents += std::chrono::steady_clock::now() - start;
    return out;
  }
  ml::MlResult<std::vector<ml::Vector>> embed_queries(std::span<const std::string> t) const override {
    return inner.embed(t);
  }
  std::size_t dim() const override { return inner.dim(); }
  std::string_view model_name() const override { return "timed"; }
};

std::vector<rag::UnitDraft> source_units(std::size_t source) {
  std::vector<rag::UnitDraft> out;
  for (std::uint32_t c = 0; c < 100; ++c) {
    rag::UnitDraft u;
    u.kind = "pdf_chunk";
    u.ord = c;
    for (int w = 0; w < 480; ++w) u.text += "w" + std::to_string((source * 7919 + c * 31 + w) % 5000) + " ";
    out.push_back(std::move(u));
  }
  return out;
}

void BM_ScoreCitations(benchmark::State& state) {
  std::vector<std::vector<rag::UnitDraft>> library;
  for (std::size_t s = 0; s < 50; ++s) library.push_back(source_units(s));
  auto embedder = std::make_shared<TimedEmbedder>();
  check::SupportScorer scorer;
  scorer.embedder = embedder;
  scorer.nli = std::make_shared<check::testing::FakeNli>();
  scorer.on_chunk_cap = [](std::string_view, std::size_t, std::size_t) {};
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    check::SupportRun run(scorer, [&](std::string_view key) -> Res<std::vector<rag::UnitDraft>> {
      return library[std::stoul(std::string(key))];
    });
    for (std::size_t i = 0; i < 200; ++i) {
      const std::string sentence = "w" + std::to_string(i) + " w" + std::to_string(i * 3) + " is shown in this work";
      latex_bridge::CiteOccurrence o;
      o.sentence = sentence;
      benchmark::DoNotOptimize(run.score(o, "k", std::to_string(i % 50)));
    }
    total += std::chrono::steady_clock::now() - start;
  }
  state.counters["us_per_citation"] =
      std::chrono::duration<double, std::micro>(total).count() / (200.0 * double(state.iterations()));
  state.counters["embed_share"] = double(embedder->documents.count()) / double(total.count());
}
BENCHMARK(BM_ScoreCitations)->Unit(benchmark::kMillisecond);

}  // namespace
