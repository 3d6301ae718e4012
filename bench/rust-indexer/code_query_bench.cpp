// The code query forms, the by-path lookup and the crate-items listing over
// a generated code graph of 100,000 items in one crate (the crate owns each
// item through its own edge, every function references a type, one item in
// 50 is deprecated, impls hang off 20 traits). The goal is a median of at
// most 200 ms each on two cores:
//
//   taskset -c 2,3 bench_rust_indexer_code_query --benchmark_repetitions=5 \
//     --benchmark_report_aggregates_only=true
#include "rust-indexer/code_browse.hpp"
#include "rust-indexer/code_query.hpp"
#include "rust-indexer/code_query_exec.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/store.hpp"
#include "rust-indexer/walk.hpp"
#include "rust-indexer/writer.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace {

using namespace tamrow;
using namespace tamrow::rust_indexer;

constexpr int kItems = 100000;

// Item i takes kind i % 6, so the order here decides which numbers are functions (0, 6, 12) and
// which are impls (5, 11, 17). Graph derives type names, traits and flags from the same i, so
// reordering this array changes the rows the queries below find.
const std::string_view kKinds[] = {kind::fn, kind::struct_, kind::field, kind::module, kind::variant, kind::impl};

// Members are destroyed in reverse order, so the store goes before the directory that holds its
// file. A failure while building aborts the program, as no benchmark could run without the graph.
struct Graph {
  testing::TempDir dir;
  CodeStore store;
  hypergraph::NodeId crate;

  Graph() {
    const auto path = dir.path() / "store.sqlite";
    auto graph = create_or_open_graph(path);
    if (!graph) std::abort();
    store.graph = std::move(*graph);
    store.workspace_id = ids::Ulid::generate();
    WalkState st;
    // The drafts carry the same workspace id that the queries later pass in; with another one the
    // rows would not belong to the workspace searched.
    st.workspace_id = store.workspace_id;
    st.creator_id = ids::Ulid::generate();
    auto node = [&](std::string_view k, nlohmann::json attrs, const std::string& key) {
      // The id is computed from attrs, so this must come before attrs is moved into the draft.
      const auto id = code_node_id(key, attrs);
      st.out.nodes.push_back(hypergraph::NodeDraft{id, st.workspace_id, static_kind(k), kCodeSchemaVersion,
                                                   std::move(attrs), {}, st.creator_id, std::nullopt});
      return id;
    };
    crate = node(kind::crate_, {{"name", "big-crate"}, {"version", "1.0.0"}}, "big_crate");
    std::vector<hypergraph::NodeId> structs;
    for (int i = 0; i < kItems; ++i) {
      const std::string_view k = kKinds[i % 6];
      nlohmann::json attrs = {{"canonical_path", fmt::format("big_crate::m{}::item_{}", i % 500, i)},
                              {"name", fmt::format("item_{}", i)},
                              {"visibility", i % 3 == 0 ? "public" : "crate"},
                              {"deprecated", i % 50 == 0}};
      if (i % 7 == 0) attrs["doc"] = "text";
      const auto id = node(k, std::move(attrs), std::to_string(i));
      push_code_edge(st, kind::owns, crate, id, nlohmann::json::object());
      if (k == kind::struct_) structs.push_back(id);
      // Item 0 has no struct to point at yet and gets no edge. Functions are multiples of 6, so
      // each type name keeps one role: item 6 gives 6 / 6 = 1, a "return" of T6, and item 306
      // gives 51, again a "return" of T6.
      if (k == kind::fn && !structs.empty()) {
        const auto& target = structs[static_cast<std::size_t>(i) % structs.size()];
        push_code_edge(st, kind::references, id, target,
                       {{"role", (i / 6) % 2 ? "return" : "arg"}, {"type_path", fmt::format("big_crate::T{}", i % 100)}});
      }
      // Impl numbers are odd, so i % 20 is odd too and only Trait1, Trait3 and so on up to Trait19
      // get impls.
      if (k == kind::impl)
        push_code_edge(st, kind::has_impl, trait_node_id(fmt::format("big_crate::Trait{}", i % 20)), id,
                       nlohmann::json::object());
    }
    auto writer = PackageWriter::open(path);
    if (!writer || !writer->write(st.out, [](std::string_view) {})) std::abort();
  }
};

Graph& graph() {
  // Built on the first call and then shared; callers fetch it before their timed loop, so building
  // is not measured.
  static Graph g;
  return g;
}

void run_query(benchmark::State& state, const char* text) {
  auto& g = graph();
  // Parsed once, outside the loop, so only execution is timed.
  const auto query = read_code_query(text);
  if (!query) std::abort();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto ids = execute_code_query(*g.store.graph, g.store.workspace_id, *query);
    if (!ids) state.SkipWithError("query failed");
    rows = ids ? ids->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ItemsWhere(benchmark::State& state) {
  run_query(state, R"(items where kind = "fn" and has_attr "deprecated")");
}
BENCHMARK(BM_ItemsWhere)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ItemsWhereReferences(benchmark::State& state) {
  // T0 belongs to functions whose number is a multiple of 300, and those are all deprecated. Item
  // 0 has no reference, which leaves 333.
  run_query(state, R"(items where kind = "fn" and has_attr "deprecated" and references type "big_crate::T0")");
}
BENCHMARK(BM_ItemsWhereReferences)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ItemsReachable(benchmark::State& state) {
  // Item 6 has one outgoing edge, to item 1, the only struct known when it was made; item 1 has
  // none.
  run_query(state, R"(items in crate "big-crate" reachable from item "big_crate::m6::item_6")");
}
BENCHMARK(BM_ItemsReachable)->Unit(benchmark::kMillisecond)->UseRealTime();

// Trait5 gets the impls 5, 65, 125 and so on, 1,667 in all. An even trait number would have none.
void BM_ImplsOfTrait(benchmark::State& state) { run_query(state, R"(impls of trait "big_crate::Trait5")"); }
BENCHMARK(BM_ImplsOfTrait)->Unit(benchmark::kMillisecond)->UseRealTime();

// T6 is used by items 6, 306, 606 and so on, 334 functions, all in the "return" role. T0 appears
// only as "arg".
void BM_FnsReturning(benchmark::State& state) { run_query(state, R"(fns whose return type is "big_crate::T6")"); }
BENCHMARK(BM_FnsReturning)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ByPath(benchmark::State& state) {
  auto& g = graph();
  // A variant: among the last kinds searched.
  const std::string path = fmt::format("big_crate::m{}::item_{}", (kItems - 2) % 500, kItems - 2);
  for (auto _ : state) {
    // The path must follow the canonical_path pattern in Graph, as an empty result counts as a
    // failure here.
    auto found = find_code_item_by_path(*g.store.graph, g.store.workspace_id, path);
    if (!found || !*found) state.SkipWithError("lookup failed");
  }
}
BENCHMARK(BM_ByPath)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CrateItemsFiltered(benchmark::State& state) {
  auto& g = graph();
  // Every function is public, since a multiple of 6 is a multiple of 3. Doc is set on multiples of
  // 7, so the functions that have it are the multiples of 42, which makes 2,381.
  const CrateItemsFilter filter{std::string("fn"), std::string("public"), std::string("doc")};
  std::size_t rows = 0;
  for (auto _ : state) {
    auto items = list_crate_items(*g.store.graph, g.store.workspace_id, g.crate, filter);
    if (!items) state.SkipWithError("listing failed");
    rows = items ? items->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_CrateItemsFiltered)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
