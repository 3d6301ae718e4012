// A 300-page PDF of 15,000 lines ingested through the engine, with a fake
// PDF worker that answers with the lines and a word-bag embedder standing
// in for the model; then reads of that document.
//
// BM_IngestDocument reports the whole ingest and `embedder_calls`; the goal
// is at most 5 s on 2 cores and at most 30 embedder calls.
// BM_IndexOneNodeAtATime writes the same lines and hands each node to the
// index on its own, as an ingest without batching would: the comparison.
// BM_GetDocument reports p50_ms of one read of the ingested document.
//   taskset -c 0,1 bench_daemon_documents --benchmark_min_time=1x --benchmark_repetitions=1

#include "daemon/document_fakes.hpp"
#include "daemon/ops/claims.hpp"
#include "daemon/ops/documents.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "rag/fake_models.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tamrow::daemon {
namespace {

using Clock = std::chrono::steady_clock;
// Both make_setup and BM_IndexOneNodeAtATime loop over these two constants, which keeps the
// compared runs at the same 15,000 lines.
constexpr int kPages = 300;
constexpr int kLinesPerPage = 50;

// The embedder is held here as well as in the engine, so a benchmark can count its batches after
// the work is done.
struct Setup {
  testing::TempDir root;
  testing::FakeBin bin;
  std::shared_ptr<testing::BagEmbedder> embedder = std::make_shared<testing::BagEmbedder>("bench-model", 64);
  std::shared_ptr<Engine> engine;
  hypergraph::Ulid ws;
  std::string pdf;
};

// Returns null once the error is recorded in state; callers only need to return.
std::unique_ptr<Setup> make_setup(benchmark::State& state) {
  auto s = std::make_unique<Setup>();
  std::string lines;
  for (int page = 0; page < kPages; ++page)
    for (int i = 0; i < kLinesPerPage; ++i)
      lines += fmt::format(R"({}{{"page":{},"x0":72,"y0":{},"x1":540,"y1":{},"text":"page {} line {} of the heat equation"}})",
                           lines.empty() ? "" : ",", page, 72 + i * 13, 82 + i * 13, page, i);
  s->root.write("paper.pdf.lines", "{\"lines\":[" + lines + "]}");
  // The PDF is a stub with no page content. The text sits in the file beside it, named after the
  // PDF with .lines added, so the two names must change together.
  s->pdf = s->root.write("paper.pdf", "%PDF-1.7\n% bench\ntrailer <<>>\n%%EOF\n").native();
  const auto worker = s->bin.add("tamrow-pdf-worker", testing::documents::pdf_worker_script(s->root.path() / "pdf.log"));
  auto engine = new_engine(s->root.path() / "data", worker, std::nullopt);
  if (!engine) {
    state.SkipWithError(engine.error().message().c_str());
    return nullptr;
  }
  s->engine = *engine;
  s->engine->embedder = s->embedder;
  s->engine->embedder_resolved = true;
  s->ws = *create_workspace(*s->engine);
  return s;
}

void BM_IngestDocument(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = make_setup(state);
    if (!s) return;
    state.ResumeTiming();
    const auto start = Clock::now();
    auto done = ingest_pdf_document(*s->engine, s->ws, s->pdf, std::nullopt, DocumentOptions{});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    state.counters["lines"] = done->span_count;
    state.counters["ingest_s"] = seconds;
    // Has to be read before s.reset(), which drops the setup and its embedder.
    state.counters["embedder_calls"] = static_cast<double>(s->embedder->batches().size());
    // Teardown of the engine and the temporary directory happens with the timer paused, so it does
    // not count towards the ingest.
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IngestDocument)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IndexOneNodeAtATime(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = make_setup(state);
    if (!s) return;
    auto registry = *lookup_workspace(*s->engine, s->ws);
    std::vector<hypergraph::Node> nodes;
    // Nodes are built and hashed before the clock starts, leaving only the store write and the
    // indexing in ingest_s. The text matches the wording in make_setup, so both runs embed the
    // same lines.
    for (int page = 0; page < kPages; ++page)
      for (int i = 0; i < kLinesPerPage; ++i)
        nodes.push_back(*hypergraph::hash_node_content(
            hypergraph::NodeDraft{std::nullopt, s->ws, *hypergraph::SchemaKind::make(std::string(kPdfSpanKind)), {0, 1},
                                  nlohmann::json{{"page", page}, {"text", fmt::format("page {} line {} of the heat equation", page, i)}},
                                  {}, s->ws, std::nullopt},
            *registry));
    auto& store = *s->engine->workspace_stores.at(s->ws);
    state.ResumeTiming();
    const auto start = Clock::now();
    for (const auto& n : nodes) {
      // The || stops at a failed insert, so a node is indexed only after the store has accepted
      // it.
      if (!store.insert_node(n) || !index_node_in_unified_index(*s->engine, s->ws, n)) {
        state.SkipWithError("write or index failed");
        return;
      }
    }
    state.counters["ingest_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["embedder_calls"] = static_cast<double>(s->embedder->batches().size());
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IndexOneNodeAtATime)->Unit(benchmark::kMillisecond)->Iterations(1);

// Setup and ingest run once, ahead of the loop, so the iterations time nothing but reads of the
// same document.
void BM_GetDocument(benchmark::State& state) {
  auto s = make_setup(state);
  if (!s) return;
  auto done = ingest_pdf_document(*s->engine, s->ws, s->pdf, std::nullopt, DocumentOptions{});
  if (!done) {
    state.SkipWithError(done.error().message().c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto view = get_document_with_spans(*s->engine, s->ws, done->doc_id);
    // The sample is taken before the result is checked, which keeps the error handling out of
    // p50_ms.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!view) {
      state.SkipWithError(view.error().message().c_str());
      return;
    }
    // Uses the result so that the compiler cannot discard the read as unused.
    benchmark::DoNotOptimize(view->size());
  }
  // Takes the upper of the two middle values when the count is even: with 20 samples that is index
  // 10, the eleventh smallest. It needs at least one sample, which the fixed iteration count below
  // provides.
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_GetDocument)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace tamrow::daemon

