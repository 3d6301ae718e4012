// The queries behind the agent tools over a generated store of 200,000
// nodes: references with an empty and with a selective target, impls,
// symbols, and semantic search warm (index current) and cold (rebuilt with
// a word-bag stand-in for the embedder, whose own time is kept apart).
// Goals, p50 on 2 cores: warm semantic search at most 50 ms, find_symbol
// at most 300 ms.
//
//   taskset -c 0,1 bench_rust_indexer_tools --benchmark_counters_tabular=true
#include "rust-indexer/link.hpp"
#include "rust-indexer/query.hpp"
#include "rust-indexer/report.hpp"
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

// Times the queries behind the agent tools on one store of nodes and edges, made once by store().
// The four graph queries go through timed, which checks each result and reports its number of
// rows. The two semantic rows call semantic_search directly: the cold one first deletes the
// index's meta file, the warm one makes the index current before its loop. The count below gives
// 100,000 functions, 50,000 structs, 25,000 impls and 25,000 fields.
constexpr int kNodes = 200000;

// Turns each text into a bag of hashed words. Every search gets a fresh object, so spent holds the
// embedding time of that search alone.
class WordEmbedder final : public ml::Embedder {
 public:
  ml::MlResult<std::vector<ml::Vector>> embed(std::span<const std::string> texts) const override {
    const auto start = Clock::now();
    std::vector<ml::Vector> out;
    for (const auto& t : texts) {
      ml::Vector v(kSemanticDim, 0.0f);
      std::size_t i = 0;
      while (i < t.size()) {
        while (i < t.size() && !std::isalnum(static_cast<unsigned char>(t[i]))) ++i;
        std::size_t j = i;
        while (j < t.size() && std::isalnum(static_cast<unsigned char>(t[j]))) ++j;
        // Capitals do not split a word: ParseState101 counts as one, while item_12 counts as item
        // and 12.
        if (j > i) v[std::hash<std::string_view>{}(std::string_view(t).substr(i, j - i)) % kSemanticDim] += 1.0f;
        i = j;
      }
      float n = 0;
      for (float x : v) n += x * x;
      // A text without words keeps its zero vector, as dividing by its length of 0 would give NaN.
      n = n > 0 ? std::sqrt(n) : 1.0f;
      for (float& x : v) x /= n;
      out.push_back(std::move(v));
    }
    spent += Clock::now() - start;
    return out;
  }
  std::size_t dim() const override { return kSemanticDim; }
  std::string_view model_name() const override { return "all-MiniLM-L6-v2"; }
  mutable Clock::duration spent{};
};

// Node i: a function (half), a struct (a quarter), an impl (an eighth) or
// a field. Every function references the struct nearest below it; every
// impl is for the struct before it. One struct name in 100 holds "Parse".
struct Store : bench::SyntheticStore {
  std::filesystem::path base = dir.path() / "code_dense.sqlite";

  // Static, like name_of, because the base class's constructor calls both through the lambda
  // before any member of Store exists.
  static std::string_view kind_of(int i) {
    switch (i % 8) {
      case 0: case 2: case 4: case 6: return kind::fn;
      case 1: case 5: return kind::struct_;
      case 3: return kind::impl;
      default: return kind::field;
    }
  }
  static std::string name_of(int i) {
    // The remainder is 1 for nodes 1, 101, 201 and so on. All of these are structs, since 100 is a
    // multiple of 4 and the structs are the nodes with i % 4 == 1; that makes 2,000 ParseState
    // names among the 50,000 structs.
    if (kind_of(i) == kind::struct_) return fmt::format("{}{}", i % 100 == 1 ? "ParseState" : "Shape", i);
    return fmt::format("item_{}", i);
  }

  // The base class writes the nodes first; the body then works out their ids again and writes the
  // edges in a second package.
  Store()
      : SyntheticStore(kNodes, [](int i) {
          const std::string name = name_of(i);
          nlohmann::json attrs = {{"name", name},
                                  {"signature_summary", fmt::format("fn {}(x: &str)", name)},
                                  {"canonical_path", fmt::format("ws::m{}::{}", i % 500, name)},
                                  {"span", {{"file", fmt::format("src/m{}.rs", i % 500)}, {"begin", {i % 900 + 1, 0}}}}};
          return std::pair{kind_of(i), std::move(attrs)};
        }) {
    // The edges, written as the indexer writes them.
    WalkOutput walk;
    std::vector<hypergraph::NodeId> ids;
    for (int i = 0; i < kNodes; ++i) {
      const std::string name = name_of(i);
      // These attributes must stay equal to those in the lambda above, because code_node_id is
      // given them too. If only one side changes, the edges may name ids that no stored node has.
      nlohmann::json attrs = {{"name", name},
                              {"signature_summary", fmt::format("fn {}(x: &str)", name)},
                              {"canonical_path", fmt::format("ws::m{}::{}", i % 500, name)},
                              {"span", {{"file", fmt::format("src/m{}.rs", i % 500)}, {"begin", {i % 900 + 1, 0}}}}};
      ids.push_back(code_node_id(std::to_string(i), attrs));
    }
    const ids::Ulid creator = ids::Ulid::generate();
    auto edge = [&](std::string_view kind, int from, int to) {
      // The id comes from both ends and the kind. A node is the source of at most one edge here,
      // so no edge is written twice.
      walk.edges.push_back(hypergraph::EdgeDraft{derive_edge_id(ids[from], kind, ids[to]), store.workspace_id,
                                                 static_kind(kind), kCodeSchemaVersion, ids[from], {ids[to]},
                                                 nlohmann::json::object(), creator, std::nullopt});
    };
    // Stays -1 until the first struct, so node 0, a function with no struct below it, gets no
    // edge. After that, functions 2 and 4 reference struct 1, impl 3 is for struct 1, and function
    // 6 references struct 5.
    int last_struct = -1;
    for (int i = 0; i < kNodes; ++i) {
      const auto k = kind_of(i);
      if (k == kind::struct_) last_struct = i;
      else if (last_struct >= 0 && k == kind::fn) edge(kind::references, i, last_struct);
      else if (last_struct >= 0 && k == kind::impl) edge(kind::impls_for, i, last_struct);
    }
    // The base class's writer is already gone by now, as it was local to that constructor. A
    // failed write aborts, so no query is timed on a store without its edges.
    auto writer = PackageWriter::open(store_path);
    if (!writer || !writer->write(walk, [](std::string_view) {})) std::abort();
  }
};

Store& store() {
  static Store s;
  return s;
}

// run must return a result that offers error().text() on failure and size() on success. The rows
// counter keeps the size from the last iteration, or 0 if that one failed.
template <class F>
void timed(benchmark::State& state, F run) {
  (void)store();  // generated once, outside the timing of whichever runs first
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = run();
    if (!r) state.SkipWithError(r.error().text().c_str());
    rows = r ? r->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_FindReferencesEmptyTarget(benchmark::State& state) {
  timed(state, [] { return find_reference_rows(store().store, "", RepeatRule::Anywhere); });
}
// Fixed at three runs, whereas the selective queries leave the number of iterations to the
// library.
BENCHMARK(BM_FindReferencesEmptyTarget)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FindReferencesSelective(benchmark::State& state) {
  // Each ParseState struct is referenced by the two functions at i + 1 and i + 3, so 4,000
  // reference edges lead to such structs.
  timed(state, [] { return find_reference_rows(store().store, "ParseState", RepeatRule::Anywhere); });
}
BENCHMARK(BM_FindReferencesSelective)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindImpls(benchmark::State& state) {
  // Only structs with i % 8 == 1 are followed by an impl. That holds for 1, 201, 401 and so on,
  // half of the ParseState structs, which makes 1,000 impl edges.
  timed(state, [] { return find_impl_rows(store().store, "ParseState"); });
}
BENCHMARK(BM_FindImpls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindSymbol(benchmark::State& state) {
  timed(state, [] { return find_symbols(store().store, "ParseState", std::nullopt); });
}
BENCHMARK(BM_FindSymbol)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SemanticCold(benchmark::State& state) {
  auto& s = store();
  double outside = 0;
  for (auto _ : state) {
    // The removal falls within the row's own time but before start, so the counter leaves it out.
    std::filesystem::remove(s.base.parent_path() / "code_dense.meta.json");
    WordEmbedder e;
    const auto start = Clock::now();
    auto hits = semantic_search(s.base, s.store, e, "parse state", 10, {});
    if (!hits) state.SkipWithError(hits.error().text().c_str());
    // If 9 seconds pass and the embedder takes 4 of them, the counter shows 5,000 ms, while the
    // row's time still includes the embedder.
    outside += std::chrono::duration<double>(Clock::now() - start - e.spent).count();
  }
  state.counters["outside_embedder_ms"] = outside * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SemanticCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SemanticWarm(benchmark::State& state) {
  auto& s = store();
  {
    WordEmbedder warm;
    // Without this search the first iteration could pay for a whole build.
    if (!semantic_search(s.base, s.store, warm, "warm", 10, {})) state.SkipWithError("build failed");
  }
  for (auto _ : state) {
    WordEmbedder e;
    auto hits = semantic_search(s.base, s.store, e, "parse state", 10, {});
    if (!hits || hits->empty()) state.SkipWithError("search failed");
  }
}
BENCHMARK(BM_SemanticWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
