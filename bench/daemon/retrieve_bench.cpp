// Workspace retrieval and the index rebuild through the engine, with a
// word-bag embedder standing in for the model.
//
// BM_Retrieve/0: retrieve_hits over 20,000 workspace claims and 20,000
// library passages, no rerank, no entailment; BM_Retrieve/1: the two
// hybrid searches alone (the floor). Counters p50_ms and p99_ms over 300
// queries. Goals: p50 at most 30 ms, and at most 30% over the floor.
// BM_RerankPerCandidate: the tiny fixture reranker over 50 candidates;
// counter per_candidate (time per candidate). BM_Rebuild50k: the index rebuild of a
// workspace holding 50,000 claims; counters seconds and peak_rss_mb (the
// process's peak, set-up included).
//
//   taskset -c 0,1 bench_daemon_retrieve --benchmark_min_time=1x

#include "claims/kinds.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/indexes.hpp"
#include "daemon/ops/node_text.hpp"
#include "daemon/ops/retrieve.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "ml/reranker.hpp"
#include "rag/fake_models.hpp"
#include "rag/query.hpp"
#include "rag/sync.hpp"
#include "rag/unit.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace tamrow::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// Returns n tokens from w0 to w2999 with single spaces between them, or an empty string for n = 0.
// The caller owns the generator, and the callers here seed theirs with constants, so each run
// draws the same texts.
std::string words(std::mt19937& rng, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}w{}", i ? " " : "", rng() % 3000);
  return out;
}

// `root` is declared first so that it is destroyed last, after this struct has let go of the
// engine whose files lie in it. The embedder is also kept under its own type, because the sync and
// the floor's searches take it directly.
struct Fixture {
  testing::TempDir root;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<testing::BagEmbedder> embedder = std::make_shared<testing::BagEmbedder>("bench-model", 64);
  hypergraph::Ulid ws;

  // `claims` claim nodes in the workspace graph (indexed when `index`),
  // `passages` library units.
  bool build(std::size_t claims, std::size_t passages, bool index) {
    // A failure here, in the node insert or in the sync makes build return false, and the
    // benchmarks then skip.
    auto e = new_engine(root.path(), root.path() / "no-pdf-worker", std::nullopt);
    if (!e) return false;
    engine = *e;
    engine->embedder = embedder;
    engine->embedder_resolved = true;
    ws = *create_workspace(*engine);
    std::mt19937 rng(11);
    hypergraph::SchemaRegistry registry(true);
    std::vector<hypergraph::Node> nodes;
    std::vector<rag::UnitDraft> units;
    for (std::size_t i = 0; i < claims; ++i) {
      // The draft is hashed into a full node first; the index text below is made from that node,
      // so the graph and the index describe the same claim.
      nodes.push_back(*hypergraph::hash_node_content(
          hypergraph::NodeDraft{hypergraph::NodeId::generate(), ws, claims::static_kind("tamrow.claim.assertion"), {0, 1},
                                nlohmann::json{{"text", words(rng, 14)}}, {}, hypergraph::Ulid::generate(), 1},
          registry));
      // Without `index` the claims go into the graph store alone, which leaves their indexing for
      // BM_Rebuild50k to time.
      if (index) units.push_back(*node_index_text(ws, nodes.back()));
    }
    // One call inserts all the nodes, which keeps the set-up of tens of thousands of claims short
    // of one call per node.
    if (!engine->workspace_stores.at(ws)->insert_nodes_ignoring_existing(nodes)) return false;
    for (std::size_t i = 0; i < passages; ++i)
      units.push_back(rag::build_unit(rag::Corpus::Library, std::nullopt, "entry", fmt::format("key{}", i), 0,
                                      words(rng, 40)));
    // With no units there is nothing to sync and the build has succeeded: build(50000, 0, false)
    // ends here. build(20000, 20000, true) hands over 40,000 units in one batch.
    return units.empty() || rag::sync_units_batch(*engine->rag, std::move(units), *embedder, false).has_value();
  }
};

// Argument 1 selects the floor and 0 the full retrieval. Each run builds its own fixture from the
// same seed, so both search the same texts.
void BM_Retrieve(benchmark::State& state) {
  const bool floor = state.range(0) == 1;
  Fixture f;
  if (!f.build(20000, 20000, true)) {
    state.SkipWithError("set-up failed");
    return;
  }
  // The fixed seed gives both variants the same 300 queries, which makes their percentiles
  // comparable.
  std::mt19937 rng(5);
  std::vector<double> ms;
  for (auto _ : state) {
    for (int q = 0; q < 300; ++q) {
      // Drawn before the clock is read, so making the query text is not part of its time.
      const std::string text = words(rng, 3);
      const auto t0 = Clock::now();
      if (floor) {
        // The two searches run one after the other and count as a single sample, since one
        // retrieve_hits call is set against the pair.
        for (auto corpus : {rag::Corpus::Workspace, rag::Corpus::Library}) {
          rag::UnitQuery query;
          query.text = text;
          query.corpus = corpus;
          // Only the workspace search is narrowed to the fixture's workspace; the library search
          // leaves the project unset.
          if (corpus == rag::Corpus::Workspace) query.project = f.ws.to_string();
          query.top_k = 10;
          query.hybrid = true;
          benchmark::DoNotOptimize(rag::hybrid_query(*f.engine->rag, *f.embedder, query));
        }
      } else {
        RetrieveRequest request;
        request.query = text;
        // Zero leaves entailment out, a step that the floor does not have either.
        request.nli_top_n = 0;
        auto got = retrieve_hits(*f.engine, f.ws, request);
        if (!got) {
          state.SkipWithError(got.error().message().c_str());
          return;
        }
      }
      // One sample per query. A failed retrieval has returned before this, so it never enters the
      // percentiles.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  // The percentiles are read by position, which needs sorted samples. With 300 of them, p50 is
  // ms[150] and p99 is ms[297], the third largest; multiplying before dividing keeps 99 / 100 from
  // becoming 0.
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.SetLabel(floor ? "two hybrid searches (floor)" : "retrieve_hits");
}
// One iteration already holds 300 queries, so the framework needn't repeat it.
BENCHMARK(BM_Retrieve)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RerankPerCandidate(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::path(TAMROW_SOURCE_DIR) / "tests/ml/fixtures/xlmr-tiny";
  auto reranker = ml::build_reranker_model(dir / "tokenizer.json", dir / "config.json", dir / "model.safetensors",
                                           "bench/xlmr-tiny");
  if (!reranker) {
    state.SkipWithError(reranker.error().message().c_str());
    return;
  }
  std::mt19937 rng(3);
  std::vector<std::string> candidates;
  for (int i = 0; i < 50; ++i) candidates.push_back(words(rng, 40));
  // The model is loaded and the candidates are made outside the loop, so only the rerank calls are
  // timed. Every call scores the same 50 texts.
  for (auto _ : state) benchmark::DoNotOptimize((*reranker)->rerank("heat kernel bound", candidates));
  // Seconds per candidate: the rate of candidates, inverted.
  state.counters["per_candidate"] = benchmark::Counter(50.0 * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// UseRealTime makes the rate behind per_candidate use wall time: 10 iterations in 1 s are 500
// candidates per second, inverted to 0.002 s each.
BENCHMARK(BM_RerankPerCandidate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rebuild50k(benchmark::State& state) {
  Fixture f;
  if (!f.build(50000, 0, false)) {
    state.SkipWithError("set-up failed");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto n = rebuild_workspace_indexes(*f.engine, f.ws);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // An error and a short count both end the run, so a rebuild that missed claims reports no
    // time.
    if (!n || *n != 50000) {
      state.SkipWithError(n ? "wrong count" : n.error().message().c_str());
      return;
    }
  }
  // ru_maxrss is the highest resident size over the process's whole life, in kilobytes on Linux,
  // hence the division by 1024. Benchmarks run earlier in the same process can set this peak, so
  // filter to this one for a figure of its own.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["seconds"] = seconds;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
// Only the first rebuild meets a workspace that was never indexed; a second iteration would start
// from the index the first one left.
BENCHMARK(BM_Rebuild50k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tamrow::daemon
