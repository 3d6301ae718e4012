// Claim creation in a workspace that holds 100,000 PDF span nodes: 10,000
// claims, each with one pdf_span reference, through the engine operation
// the MCP tool and the HTTP route call, with a word-bag embedder standing
// in for the model. Span references are resolved by a per-workspace lookup
// kept in step with the stored rows, so a claim costs a lookup, not a scan.
//
// Reports claims_per_s and the latency of one creation (p50_ms, p99_ms and
// max_ms, the longest, which a copy of a write-ahead log back into its
// file may cause). The goal is at least 1,000 claims/s on 2 cores:
//   taskset -c 0,1 bench_daemon_claims --benchmark_repetitions=1

#include "claims/kinds.hpp"
#include "daemon/lib/claims.hpp"
#include "daemon/lib/engine.hpp"
#include "daemon/lib/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "rag/fake_models.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace tamrow::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSpans = 100000;
constexpr std::size_t kClaims = 10000;

void BM_CreateClaimsWithSpanEvidence(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir root;
    auto engine = new_engine(root.path(), root.path() / "no-pdf-worker", std::nullopt);
    if (!engine) {
      state.SkipWithError(engine.error().message().c_str());
      return;
    }
    (*engine)->embedder = std::make_shared<testing::BagEmbedder>("bench-model", 64);
    (*engine)->embedder_resolved = true;
    const auto ws = *create_workspace(**engine);
    auto& store = *(*engine)->workspace_stores.at(ws);
    std::vector<hypergraph::Node> spans;
    spans.reserve(kSpans);
    hypergraph::SchemaRegistry registry(true);
    for (std::size_t i = 0; i < kSpans; ++i) {
      nlohmann::json attrs = {{"path", fmt::format("docs/paper{}.pdf", i % 100)},
                              {"page", i / 100},
                              {"y0", 0.125},
                              {"y1", 0.5},
                              {"text", fmt::format("span {} of the corpus", i)}};
      spans.push_back(*hypergraph::hash_node_content(
          hypergraph::NodeDraft{hypergraph::NodeId::generate(), ws, claims::static_kind(claims::kind::pdf_span), {0, 1},
                                std::move(attrs), {}, hypergraph::Ulid::generate(), 1},
          registry));
    }
    if (!store.insert_nodes_ignoring_existing(spans)) {
      state.SkipWithError("span insert failed");
      return;
    }
    std::mt19937 rng(7);
    std::vector<double> latencies;
    latencies.reserve(kClaims);
    state.ResumeTiming();

    const auto start = Clock::now();
    for (std::size_t i = 0; i < kClaims; ++i) {
      const std::size_t s = rng() % kSpans;
      claims::ClaimCreateRequest r;
      r.text = fmt::format("Claim number {} rests on span {}", i, s);
      r.speaker_label = "bench";
      r.evidence = {claims::evidence::PdfSpan{fmt::format("docs/paper{}.pdf", s % 100),
                                              static_cast<std::uint32_t>(s / 100), 125, 500}};
      const auto t0 = Clock::now();
      auto id = create_claim(**engine, ws, std::move(r));
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!id) {
        state.SkipWithError(id.error().message().c_str());
        return;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    state.counters["claims_per_s"] = static_cast<double>(kClaims) / seconds;
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.back();
  }
}
BENCHMARK(BM_CreateClaimsWithSpanEvidence)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace tamrow::daemon

