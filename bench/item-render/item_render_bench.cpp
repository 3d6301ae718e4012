// The item image of a 50-line, 80-column Rust excerpt, through the engine
// as the route calls it, on one core:
//   Cold     the first render in the process (the font parsed and the
//            highlight query compiled on the way), one iteration;
//   WarmMiss assets loaded, the cache emptied before each request;
//   Hit      the image served from the cache (the excerpt is still read
//            from the graph and the file, then digested and looked up).
// Goals: WarmMiss at most 15 ms, Hit at most 0.2 ms.
//
//   bench_item_render --benchmark_filter=ItemRender
#include "daemon/ops/engine.hpp"
#include "daemon/ops/item_render.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace {

using namespace tamrow;
using namespace tamrow::daemon;
using nlohmann::json;

// Fifty lines of plausible Rust, each padded to 80 columns.
std::string excerpt_text() {
  std::string out = "pub fn checksum(input: &[u8], seed: u64) -> Result<u64, ChecksumError> {\n";
  for (int i = 1; i < 49; ++i) {
    std::string line = i % 7 == 0 ? fmt::format("    // step {}: fold the running state into the accumulator", i)
                       : i % 5 == 0 ? fmt::format("    let label_{} = \"block {} of the input buffer\";", i, i)
                                    : fmt::format("    let v{:02} = input.get({}).copied().unwrap_or(0) as u64 * {};", i,
                                                  i, 31 * i);
    line.resize(79, ' ');
    out += line + "\n";
  }
  return out + "    Ok(seed)\n}";
}

struct Fixture {
  testing::TempDir root;
  std::shared_ptr<Engine> engine;
  hypergraph::Ulid ws;
  hypergraph::NodeId item;
  ItemSourceOptions options;

  Fixture() {
    engine = *new_engine(root.path() / "data", root.path() / "no-pdf-worker", std::nullopt);
    ws = *create_workspace(*engine);
    root.write("ws/src/lib.rs", excerpt_text());
    hypergraph::SchemaRegistry open_world(true);
    auto node = [&](const char* kind, json attrs) {
      return *hypergraph::hash_node_content(
          hypergraph::NodeDraft{std::nullopt, ws, *hypergraph::SchemaKind::make(kind), {0, 1}, std::move(attrs), {},
                                ws, std::nullopt},
          open_world);
    };
    auto crate = node("tamrow.code.crate", {{"workspace_root", (root.path() / "ws").string()}});
    auto fn = node("tamrow.code.fn", {{"span", {{"file", "src/lib.rs"}, {"begin", {1}}, {"end", {50}}}}});
    auto edge = *hypergraph::hash_edge_content(
        hypergraph::EdgeDraft{std::nullopt, ws, *hypergraph::SchemaKind::make("tamrow.code.owns"), {0, 1}, crate.id,
                              {fn.id}, json::object(), ws, std::nullopt},
        open_world);
    auto& store = *engine->workspace_stores.at(ws);
    (void)store.insert_node(crate);  // a failure shows as the render's error below
    (void)store.insert_node(fn);
    (void)store.insert_edge(edge);
    item = fn.id;
    options = item_source_options_from_env();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool render_once(benchmark::State& state) {
  auto png = render_item_png(*fixture().engine, fixture().ws, fixture().item, fixture().options);
  if (!png) {
    state.SkipWithError(png.error().message().c_str());
    return false;
  }
  benchmark::DoNotOptimize(png->data());
  state.counters["png_KB"] = static_cast<double>(png->size()) / 1024.0;
  return true;
}

void clear_cache() {
  std::lock_guard lock(fixture().engine->item_render_mutex);
  auto& cache = fixture().engine->item_render_cache;
  const std::size_t bound = cache.max_weight();
  cache.set_max_weight(0);
  cache.set_max_weight(bound);
}

void BM_ItemRenderCold(benchmark::State& state) {
  fixture();
  for (auto _ : state)
    if (!render_once(state)) break;
}
BENCHMARK(BM_ItemRenderCold)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ItemRenderWarmMiss(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    clear_cache();
    state.ResumeTiming();
    if (!render_once(state)) break;
  }
}
BENCHMARK(BM_ItemRenderWarmMiss)->Unit(benchmark::kMillisecond);

void BM_ItemRenderHit(benchmark::State& state) {
  if (!render_once(state)) return;
  for (auto _ : state)
    if (!render_once(state)) break;
}
BENCHMARK(BM_ItemRenderHit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
