// `rust find-symbol` over a store of 200,000 nodes beside the sqlite3
// program answering the same question over the same rows (json_extract of
// the name, instr for the match, the same kinds, sorted by name then kind).
// The goal is at most twice the program's time. Run on one core, medians:
//
//   taskset -c 2 bench_rust_indexer_find_symbol --benchmark_repetitions=5 \
//     --benchmark_report_aggregates_only=true
#include "base/process.hpp"
#include "rust-indexer/query.hpp"
#include "synthetic_store.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace {

using namespace tamrow;
using Fixture = bench::SyntheticStore;
using namespace tamrow::rust_indexer;

constexpr int kNodes = 200000;

const char* const kKinds[] = {"tamrow.code.fn",    "tamrow.code.struct",   "tamrow.code.field",
                              "tamrow.code.module", "tamrow.code.variant", "tamrow.code.impl"};

Fixture& fixture() {
  static Fixture f(kNodes, [](int i) {
    // One name in 100 holds "parse".
    const std::string name = fmt::format("{}_{}", i % 100 == 0 ? "parse" : "item", i);
    nlohmann::json attrs = {{"name", name},
                            {"canonical_path", fmt::format("ws::m{}::{}", i % 500, name)},
                            {"span", {{"file", fmt::format("src/m{}.rs", i % 500)}, {"begin", {i % 900 + 1, 0}}}}};
    return std::pair{std::string_view(kKinds[i % 6]), std::move(attrs)};
  });
  return f;
}

void BM_FindSymbol(benchmark::State& state) {
  auto& f = fixture();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = find_symbols(f.store, "parse", std::nullopt);
    if (!r) state.SkipWithError("query failed");
    rows = r ? r->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FindSymbol)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite3Program(benchmark::State& state) {
  auto& f = fixture();
  std::string kinds;
  for (auto k : SYMBOL_KINDS) kinds += fmt::format("{}'{}'", kinds.empty() ? "" : ",", k);
  const std::string sql = fmt::format(
      "SELECT id, kind, json_extract(attrs, '$.name') AS name, json_extract(attrs, '$.span.file'), "
      "json_extract(attrs, '$.span.begin[0]') FROM nodes WHERE workspace_id = '{}' AND kind IN ({}) "
      "AND instr(coalesce(json_extract(attrs, '$.name'), ''), 'parse') > 0 ORDER BY name, kind;",
      f.store.workspace_id.to_string(), kinds);
  std::size_t bytes = 0;
  for (auto _ : state) {
    proc::RunOptions o;
    o.argv = {"sqlite3", f.store_path.string(), sql};
    auto r = proc::run(o);
    if (!r || !r->success()) state.SkipWithError("sqlite3 failed");
    bytes = r ? r->out.size() : 0;
  }
  state.counters["out_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Sqlite3Program)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
