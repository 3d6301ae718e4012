// Two measurements of the workspace-stores lock around the claim operations.
//
// Readers beside slow scoring: 8 threads read a claim's provenance in a loop
// while 4 threads each score a claim against 16 spans with a stand-in
// scorer that takes 200 ms per call. The model runs with no lock held, so
// no reader waits for it: reader_p99_ms should stay at or below 20 ms.
//
// Commits: claims committed with three pdf_span references each, with a
// word-bag embedder standing in for the model; the goal is at least 1,000
// commits/s on 2 cores.
//
//   taskset -c 0,1 bench_daemon_claims_lock --benchmark_repetitions=1

#include "claims/kinds.hpp"
#include "daemon/ops/claims.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "rag/fake_models.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tamrow::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// Answers after a fixed delay, as a model on a busy machine would.
class SlowScorer final : public ml::NliScorer {
 public:
  // Returns one score per pair, so the result always has the length of the request. It holds no
  // state, which lets several threads call one scorer at the same time, each sleeping on its own.
  ml::MlResult<std::vector<ml::NliScore>> score(std::span<const ml::NliPair> pairs) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::vector<ml::NliScore>(pairs.size(), ml::NliScore{0.75f, 0.125f, 0.125f, "entailment"});
  }
  std::string_view name() const override { return "slow-nli"; }
};

// Members are destroyed in reverse order, so this object lets go of the engine before the
// directory the engine was built on.
struct Bench {
  testing::TempDir root;
  std::shared_ptr<Engine> engine;
  hypergraph::Ulid ws;
  std::vector<hypergraph::NodeId> spans;

  // False means the error is already recorded in state. SkipWithError does not leave the benchmark
  // function, so the caller has to return at once.
  bool open(benchmark::State& state, std::size_t span_count) {
    auto e = new_engine(root.path(), root.path() / "no-pdf-worker", std::nullopt);
    if (!e) {
      state.SkipWithError(e.error().message().c_str());
      return false;
    }
    engine = *e;
    engine->embedder = std::make_shared<testing::BagEmbedder>("bench-model", 64);
    engine->embedder_resolved = true;
    ws = *create_workspace(*engine);
    std::vector<hypergraph::Node> nodes;
    hypergraph::SchemaRegistry registry(true);
    // Ten papers share the spans in turn: span 37 lands in docs/paper7.pdf on page 3. No two spans
    // get the same paper and page, and spans[i] holds the id of span i.
    for (std::size_t i = 0; i < span_count; ++i) {
      nlohmann::json attrs = {{"path", fmt::format("docs/paper{}.pdf", i % 10)}, {"page", i / 10}, {"y0", 0.125},
                              {"y1", 0.5}, {"text", fmt::format("span {} of the corpus", i)}};
      nodes.push_back(*hypergraph::hash_node_content(
          hypergraph::NodeDraft{hypergraph::NodeId::generate(), ws, claims::static_kind(claims::kind::pdf_span), {0, 1},
                                std::move(attrs), {}, hypergraph::Ulid::generate(), 1},
          registry));
      spans.push_back(nodes.back().id);
    }
    if (!engine->workspace_stores.at(ws)->insert_nodes_ignoring_existing(nodes)) {
      state.SkipWithError("span insert failed");
      return false;
    }
    return true;
  }

  // Must follow the same numbering as open(): ref(37) points at docs/paper7.pdf, page 3. The 125
  // and 500 are the stored 0.125 and 0.5 in thousandths. Pass only an i below span_count, or no
  // inserted span matches.
  claims::EvidenceRef ref(std::size_t i) const {
    return claims::evidence::PdfSpan{fmt::format("docs/paper{}.pdf", i % 10), static_cast<std::uint32_t>(i / 10), 125, 500};
  }

  std::optional<hypergraph::NodeId> claim(benchmark::State& state, std::string text) {
    claims::ClaimCreateRequest r;
    r.text = std::move(text);
    r.speaker_label = "bench";
    auto id = create_claim(*engine, ws, std::move(r));
    if (!id) state.SkipWithError(id.error().message().c_str());
    return id ? std::optional(*id) : std::nullopt;
  }
};

// Sorts its own copy, so the caller's samples keep their order. The index is p times the count,
// rounded down and capped at the last element: of 200 samples, 0.50 picks index 100, and 1.0 gives
// 200, capped to 199, the maximum.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_ProvenanceReadersBesideSlowScoring(benchmark::State& state) {
  constexpr int kReaders = 8, kScorers = 4, kSpansPerCall = 16, kCallsPerScorer = 5;
  for (auto _ : state) {
    state.PauseTiming();
    Bench b;
    // 64 is kScorers * kSpansPerCall. Raise this count along with either constant, or the scorer
    // threads index past the end of b.spans.
    if (!b.open(state, 64)) return;
    auto traced = b.claim(state, "Heat decays");
    if (!traced) return;
    if (auto ok = commit_claim(*b.engine, b.ws, *traced, {b.ref(0), b.ref(1), b.ref(2)}); !ok) {
      state.SkipWithError(ok.error().message().c_str());
      return;
    }
    std::vector<hypergraph::NodeId> scored;
    for (int i = 0; i < kScorers; ++i) {
      auto c = b.claim(state, fmt::format("Claim {} to score", i));
      if (!c) return;
      scored.push_back(*c);
    }
    state.ResumeTiming();

    // Readers loop until done is set. Threads only count failures here; the main thread reports
    // them to state after the joins.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::mutex m;
    std::vector<double> latencies;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
      readers.emplace_back([&] {
        // Samples gather in a thread-local vector and are merged once at the end, so readers don't
        // contend for m between timed reads.
        std::vector<double> mine;
        while (!done.load()) {
          const auto t0 = Clock::now();
          if (!get_claim_provenance(*b.engine, b.ws, *traced)) ++failures;
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::lock_guard lock(m);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    SlowScorer scorer;
    std::vector<std::thread> scorers;
    for (int s = 0; s < kScorers; ++s)
      scorers.emplace_back([&, s] {
        // Each thread scores its own claim against its own block of spans: s = 2 takes spans 32 to
        // 47. s is captured by value because the loop variable changes while threads start.
        ScoreRequest req{scored[s].to_string(), {}};
        for (int i = 0; i < kSpansPerCall; ++i) req.span_ids.push_back(b.spans[s * kSpansPerCall + i].to_string());
        for (int i = 0; i < kCallsPerScorer; ++i)
          if (!score_claim_faithfulness(*b.engine, b.ws, req, scorer)) ++failures;
      });
    // The order matters. Setting done before the scorers finish would let readers stop while
    // scoring still runs, and joining the readers first would never return. Once both groups are
    // joined, latencies can be read without m.
    for (auto& t : scorers) t.join();
    done = true;
    for (auto& t : readers) t.join();
    if (failures.load() != 0) {
      state.SkipWithError("a read or a scoring call failed");
      return;
    }
    state.counters["reads"] = static_cast<double>(latencies.size());
    state.counters["reader_p50_ms"] = percentile(latencies, 0.50);
    state.counters["reader_p99_ms"] = percentile(latencies, 0.99);
    state.counters["reader_max_ms"] = percentile(latencies, 1.0);
  }
}
// Real time is needed because the work happens on other threads, while the main thread mostly
// waits in join and uses little CPU time.
BENCHMARK(BM_ProvenanceReadersBesideSlowScoring)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_CommitsWithThreeReferences(benchmark::State& state) {
  constexpr std::size_t kCommits = 5000;
  for (auto _ : state) {
    state.PauseTiming();
    Bench b;
    // Claims are created while the timer is paused, so the rate below covers commit_claim alone.
    if (!b.open(state, 3000)) return;
    std::vector<hypergraph::NodeId> claims;
    for (std::size_t i = 0; i < kCommits; ++i) {
      auto c = b.claim(state, fmt::format("Claim number {}", i));
      if (!c) return;
      claims.push_back(*c);
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kCommits; ++i) {
      // The modulus keeps s + 2 inside the 3000 spans: the largest s is 2996, reached at i = 428,
      // and i = 429 wraps to 6. Three neighbouring spans always belong to three different papers.
      const std::size_t s = (i * 7) % 2997;
      if (auto ok = commit_claim(*b.engine, b.ws, claims[i], {b.ref(s), b.ref(s + 1), b.ref(s + 2)}); !ok) {
        state.SkipWithError(ok.error().message().c_str());
        return;
      }
    }
    // Reached only when every commit succeeded, so the full kCommits is the right numerator.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["commits_per_s"] = static_cast<double>(kCommits) / seconds;
  }
}
BENCHMARK(BM_CommitsWithThreeReferences)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace tamrow::daemon
