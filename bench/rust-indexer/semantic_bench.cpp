// Semantic code search over 20,000 items with an in-process stand-in for
// the ML worker (vectors made from the words of each text): the full build
// (items per second, the embedder's own time left out) and the reuse path
// (a search over the stored index, the embedder's answer left out; goal:
// under 50 ms).
//
//   bench_rust_indexer_semantic --benchmark_counters_tabular=true
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "hypergraph-core/schema_kind.hpp"
#include "retrieval/dense.hpp"
#include "rust-indexer/semantic.hpp"
#include "synthetic_store.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>

namespace {

using namespace tamrow;
using namespace tamrow::rust_indexer;
using Clock = std::chrono::steady_clock;

// Times semantic_search over one generated store that all the benchmarks share through fixture().
// The build rows delete the index's meta file before each search so that the index is made anew,
// while the reuse rows warm it once and then search it as it stands. WordEmbedder adds up its own
// time in spent, which is taken off the clock's total to leave the indexer's share. The last three
// benchmarks time collecting the items, counting them and opening the dense store on their own.
constexpr int kItems = 20000;

// Each word adds 1 to a coordinate picked by its digest; unit length. The
// time spent here is the worker's share and is kept apart.
class WordEmbedder final : public ml::Embedder {
 public:
  // Splits each text at every byte that isalnum rejects and keeps case, so parse_config_20 gives
  // parse, config and 20. Vectors come back in the order of the texts.
  ml::MlResult<std::vector<ml::Vector>> embed(std::span<const std::string> texts) const override {
    const auto start = Clock::now();
    std::vector<ml::Vector> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
      ml::Vector v(kSemanticDim, 0.0f);
      std::size_t i = 0;
      while (i < t.size()) {
        while (i < t.size() && !std::isalnum(static_cast<unsigned char>(t[i]))) ++i;
        std::size_t j = i;
        while (j < t.size() && std::isalnum(static_cast<unsigned char>(t[j]))) ++j;
        // Two words may share a coordinate, and a repeated word adds to its own again. The test
        // drops the empty word left when a text ends in punctuation.
        if (j > i) v[std::hash<std::string_view>{}(std::string_view(t).substr(i, j - i)) % kSemanticDim] += 1.0f;
        i = j;
      }
      float n = 0;
      for (float x : v) n += x * x;
      // Four words on separate coordinates give length 2, so each becomes 0.5. A text without
      // words has length 0 and is divided by 1, which leaves zeros instead of NaN.
      n = n > 0 ? std::sqrt(n) : 1.0f;
      for (float& x : v) x /= n;
      out.push_back(std::move(v));
    }
    // Sums over every call on this object, the build's texts and the query alike. The addition
    // takes no lock, so calls must not overlap.
    spent += Clock::now() - start;
    return out;
  }
  std::size_t dim() const override { return kSemanticDim; }
  std::string_view model_name() const override { return "all-MiniLM-L6-v2"; }

  mutable Clock::duration spent{};
};

const char* const kWords[] = {"parse", "config", "render", "shape", "area", "read", "write", "token", "graph", "node",
                              "edge",  "store",  "query",  "cache", "file", "path", "error", "value", "index", "span"};

struct Fixture : bench::SyntheticStore {
  // Set once the base class is built, so dir already exists; the index lies beside store.sqlite.
  std::filesystem::path base = dir.path() / "code_dense.sqlite";
  Fixture()
      : SyntheticStore(kItems, [](int i) {
          // Item 20 becomes parse_config_20: 20 % 20 picks parse and 20 / 20 picks config. Word
          // pairs repeat every 400 items, and the number at the end keeps the names apart.
          const std::string name = fmt::format("{}_{}_{}", kWords[i % 20], kWords[(i / 20) % 20], i);
          nlohmann::json attrs = {{"name", name},
                                  {"signature_summary", fmt::format("fn {}(x: &{}) -> {}", name, kWords[(i / 7) % 20],
                                                                    kWords[(i / 3) % 20])},
                                  {"canonical_path", fmt::format("ws::m{}::{}", i % 100, name)},
                                  {"span", {{"file", fmt::format("src/m{}.rs", i % 100)}, {"begin", {i % 900 + 1, 0}}}}};
          return std::pair{kind::fn, std::move(attrs)};
        }) {}
};

// Each benchmark calls this before its loop, so generating the store is never timed. Index files
// left by one benchmark are still there for the next.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SemanticBuild(benchmark::State& state) {
  auto& f = fixture();
  double outside = 0, worker = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Only the meta file goes; code_dense.sqlite stays in place.
    std::filesystem::remove(f.base.parent_path() / "code_dense.meta.json");
    state.ResumeTiming();
    WordEmbedder e;
    const auto start = Clock::now();
    auto hits = semantic_search(f.base, f.store, e, "parse a config file", 10, {});
    const auto total = Clock::now() - start;
    if (!hits || hits->empty()) state.SkipWithError("search failed");
    worker += std::chrono::duration<double>(e.spent).count();
    outside += std::chrono::duration<double>(total - e.spent).count();
  }
  // With 3 iterations and 6 seconds in all outside the embedder, this gives 60,000 / 6 = 10,000
  // items per second.
  state.counters["items_per_s"] = benchmark::Counter(kItems * static_cast<double>(state.iterations()) / outside);
  state.counters["outside_worker_ms"] = benchmark::Counter(outside * 1e3 / static_cast<double>(state.iterations()));
  state.counters["worker_ms"] = benchmark::Counter(worker * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SemanticBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SemanticReuse(benchmark::State& state) {
  auto& f = fixture();
  {
    WordEmbedder warm;
    // Makes the index current before the loop, so this row also works when a filter leaves out the
    // build row.
    if (!semantic_search(f.base, f.store, warm, "warm", 10, {})) state.SkipWithError("build failed");
  }
  double outside = 0;
  for (auto _ : state) {
    WordEmbedder e;
    const auto start = Clock::now();
    auto hits = semantic_search(f.base, f.store, e, "parse a config file", 10, {});
    const auto total = Clock::now() - start;
    if (!hits || hits->empty()) state.SkipWithError("search failed");
    outside += std::chrono::duration<double>(total - e.spent).count();
  }
  state.counters["outside_worker_ms"] = benchmark::Counter(outside * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SemanticReuse)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
void BM_SemanticCollectItems(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(collect_semantic_items(f.store));
}
BENCHMARK(BM_SemanticCollectItems)->Unit(benchmark::kMillisecond);
void BM_SemanticCountItems(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(count_semantic_items(f.store));
}
BENCHMARK(BM_SemanticCountItems)->Unit(benchmark::kMillisecond);
// Opens the file that the searches write and builds nothing itself, so one of them must have run
// before; the order of registration sees to that in a full run.
void BM_SemanticOpenStore(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(tamrow::retrieval::open_dense_store(f.base, tamrow::retrieval::DenseAccess::ReadOnly));
}
BENCHMARK(BM_SemanticOpenStore)->Unit(benchmark::kMillisecond);
}
