// Composing one query over a workspace retrieval index of 100,000 text
// units (20,000 of them with vectors), a code store of 50,000 symbols and
// ten Lean stores of 20,000 declarations each: the whole pack, and each
// layer run alone, so the overlap shows as a pack time close to the
// slowest layer rather than the sum. Each layer's wall and CPU time are
// taken inside its worker, in the pack and alone (the same composer with
// the other two layers answering at once): a layer whose CPU time is the
// same in both but whose wall time grows in the pack waited for a core.
// Run on two cores:
//   taskset -c 2,3 build/bench/compose/bench_compose --benchmark_min_time=1

#include "base/ids.hpp"
#include "compose/code/code_layer.hpp"
#include "compose/lean/layer.hpp"
#include "compose/lean/writer.hpp"
#include "compose/pack/pack.hpp"
#include "compose/semantic/semantic_layer.hpp"
#include "compose/semantic/workspace_retrieval.hpp"
#include "hypergraph-core/registry.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/store.hpp"
#include "rust-indexer/walk.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>

namespace tamrow::compose {
namespace {

constexpr int kUnits = 100000;
constexpr int kVectors = 20000;
constexpr int kSymbols = 50000;
constexpr int kProjects = 10;
constexpr int kDecls = 20000;

void die(const std::string& what) {
  fmt::print(stderr, "fixture: {}\n", what);
  std::exit(1);
}

class OneVector final : public ml::Embedder {
 public:
  ml::MlResult<std::vector<ml::Vector>> embed(std::span<const std::string> texts) const override {
    std::vector<ml::Vector> out(texts.size(), ml::Vector(384, 0.0f));
    for (auto& v : out) v[0] = 1.0f;
    return out;
  }
  std::size_t dim() const override { return 384; }
  std::string_view model_name() const override { return "bench"; }
};

struct Fixture {
  testing::TempDir dir;
  fs::Path data = dir.path() / "data";
  fs::Path ws = dir.path() / "ws";
  std::shared_ptr<WorkspaceRetrieval> retrieval;

  Fixture() {
    std::filesystem::create_directories(ws / ".tamrow");
    std::ofstream(ws / ".tamrow/workspace.json") << R"({"id":"bench"})";
    std::ofstream(ws / "Cargo.toml") << "[workspace]\n";
    const auto wdir = data / "workspaces";
    std::filesystem::create_directories(wdir);
    std::vector<WorkspaceDocument> docs;
    for (int i = 0; i < kUnits; ++i) {
      docs.push_back({fmt::format("node{}", i), "paragraph",
                      fmt::format("paragraph {} on {} spaces and operator {}", i, i % 97 == 0 ? "banach" : "hilbert",
                                  i % 13)});
    }
    if (!write_workspace_fulltext(wdir / "bench.fts5", docs)) die("full-text index");
    std::ofstream(wdir / "bench.sqlite") << "";
    {
      auto dense = retrieval::open_dense_store(wdir / "bench.sqlite");
      if (!dense) die("dense store");
      std::vector<float> v(384);
      for (int i = 0; i < kVectors; ++i) {
        for (int j = 0; j < 384; ++j) v[j] = static_cast<float>(((i * 31 + j * 7) % 101) - 50) / 50.0f;
        if (!retrieval::upsert_dense_vector(**dense, fmt::format("node{}", i), v)) die("vector");
      }
      if (!retrieval::flush_dense_store(**dense)) die("flush");
    }
    auto opened = open_workspace_retrieval(ws, std::make_shared<OneVector>(),
                                           [this]() -> Res<fs::Path> { return data; });
    if (!opened) die(opened.error().message());
    retrieval = *opened;

    // Code store.
    using namespace rust_indexer;
    const auto p = code_store_paths(data, ws);
    if (!fs::create_dirs(p.dir)) die("code dir");
    auto graph = create_or_open_graph(p.store);
    if (!graph) die("graph");
    const auto ws_id = ids::Ulid::generate();
    const auto creator = ids::Ulid::generate();
    for (int i = 0; i < kSymbols; ++i) {
      nlohmann::json attrs{{"name", fmt::format("{}_{}", i % 50 == 0 ? "banach" : "item", i)}};
      const auto id = code_node_id(std::to_string(i), attrs);
      hypergraph::NodeDraft d{id, ws_id, static_kind(i % 2 ? "tamrow.code.fn" : "tamrow.code.struct"),
                              kCodeSchemaVersion, std::move(attrs), {}, creator, std::nullopt};
      auto node = hypergraph::hash_node_content(std::move(d), hypergraph::SchemaRegistry(true));
      if (!node || !(*graph)->insert_node(*node)) die("symbol");
    }
    if (!write_workspace_id_sidecar(p.sidecar, ws_id)) die("sidecar");

    // Lean stores.
    const std::string ns(lean::kDefaultOntologyIri);
    for (int pj = 0; pj < kProjects; ++pj) {
      std::vector<lean::Triple> triples;
      for (int i = 0; i < kDecls; ++i) {
        lean::Term s = lean::iri(fmt::format("urn:lean:{}:{}", pj, i));
        triples.push_back({s, lean::iri(ns + "declName"),
                           lean::literal(fmt::format("Proj{}.{}_{}", pj, i % 400 == 0 ? "banach" : "decl", i))});
        triples.push_back({s, lean::iri(std::string(lean::kRdfType)), lean::iri(ns + "Theorem")});
      }
      const auto dirp = data / "lean" / fmt::format("proj{}", pj);
      std::filesystem::create_directories(dirp);
      if (!lean::write_lean_store(dirp / "store.oxi", triples)) die("lean store");
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Wall and CPU time of one layer query, in microseconds, taken inside the
// layer's own worker (the pack reports whole milliseconds only).
struct Clocks {
  double wall_us = 0;
  double cpu_us = 0;
};

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

template <class F>
auto timed(Clocks& c, F&& f) {
  const auto wall = std::chrono::steady_clock::now();
  const double cpu = thread_cpu_us();
  auto r = f();
  c.cpu_us = thread_cpu_us() - cpu;
  c.wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall).count();
  return r;
}

struct PackClocks {
  Clocks semantic, code, lean;
};

enum Layers : unsigned { kSemantic = 1, kCode = 2, kLean = 4, kAll = 7 };

// The composer over the fixture; a layer left out of `which` answers at
// once with no hits, so a layer "alone" runs through the same composer,
// threads and span as in the whole pack.
Composer composer(LayerThreads& threads, PackClocks& clocks, unsigned which) {
  auto& f = fixture();
  Composer c;
  c.executor = threads.executor();
  c.semantic = [&f, &clocks, which](std::string_view q, std::uint64_t k) {
    if (!(which & kSemantic)) return Result<std::vector<SemanticLayerHit>, LayerError>{};
    return timed(clocks.semantic, [&] { return query_workspace_source({f.retrieval}, q, k); });
  };
  c.code = [&f, &clocks, which](std::string_view q, std::uint64_t k) {
    if (!(which & kCode)) return Result<std::vector<CodeHit>, LayerError>{};
    return timed(clocks.code, [&] { return query_code_layer({f.ws, f.data}, q, k); });
  };
  c.lean = [&f, &clocks, which](std::string_view q, std::uint64_t k) -> Result<std::vector<LeanHit>, LayerError> {
    if (!(which & kLean)) return std::vector<LeanHit>{};
    return timed(clocks.lean, [&]() -> Result<std::vector<LeanHit>, LayerError> {
      auto r = lean::search_lean_stores(f.data / "lean", std::string(q), k);
      if (!r) return tl::unexpected(LayerError::query_failed(r.error().reason));
      return std::move(*r);
    });
  };
  return c;
}

void run_packs(benchmark::State& state, unsigned which) {
  fixture();  // built before the clock starts
  PackClocks sum;
  for (auto _ : state) {
    LayerThreads threads;
    PackClocks clocks;
    auto pack = compose(composer(threads, clocks, which), "banach", 5);
    if (pack.semantic.status != LayerStatus::ok() || pack.code.status != LayerStatus::ok() ||
        pack.lean.status != LayerStatus::ok()) {
      state.SkipWithError("a layer failed");
    }
    for (auto [total, one] : {std::pair{&sum.semantic, &clocks.semantic}, std::pair{&sum.code, &clocks.code},
                              std::pair{&sum.lean, &clocks.lean}}) {
      total->wall_us += one->wall_us;
      total->cpu_us += one->cpu_us;
    }
  }
  auto avg_ms = [&](double us) { return benchmark::Counter(us / 1e3, benchmark::Counter::kAvgIterations); };
  if (which & kSemantic) {
    state.counters["semantic_ms"] = avg_ms(sum.semantic.wall_us);
    state.counters["semantic_cpu_ms"] = avg_ms(sum.semantic.cpu_us);
  }
  if (which & kCode) {
    state.counters["code_ms"] = avg_ms(sum.code.wall_us);
    state.counters["code_cpu_ms"] = avg_ms(sum.code.cpu_us);
  }
  if (which & kLean) {
    state.counters["lean_ms"] = avg_ms(sum.lean.wall_us);
    state.counters["lean_cpu_ms"] = avg_ms(sum.lean.cpu_us);
  }
}

void BM_Pack(benchmark::State& state) { run_packs(state, kAll); }
BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SemanticAlone(benchmark::State& state) { run_packs(state, kSemantic); }
BENCHMARK(BM_SemanticAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CodeAlone(benchmark::State& state) { run_packs(state, kCode); }
BENCHMARK(BM_CodeAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LeanAlone(benchmark::State& state) { run_packs(state, kLean); }
BENCHMARK(BM_LeanAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamrow::compose

