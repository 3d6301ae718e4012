// `claim_to_citations` over a library of 5,000 entries whose embeddings are
// all current, through the tool body the MCP server runs, with the server's
// one loaded model kept between calls. The model is the in-process BGE
// embedder when BENCH_BGE=1 (from the model cache; nothing is fetched when
// TAMROW_MODEL_HUB leads nowhere), else a word-bag stand-in of the same
// name and length.
//
//   BM_ClaimToCitations     one call: embed the claim, read every entry and
//                           every embedding file, rank. Goal: at most
//                           100 ms per call on 2 cores.
//   BM_ReadEmbeddingFiles   the floor: reading the 5,000 embedding files
//                           alone.
//
//   taskset -c 0,1 bench_daemon_claim_citations

#include "daemon/mcp/registry.hpp"
#include "daemon/mcp/server.hpp"

#include "cite/embeddings/embeddings.hpp"
#include "ml/bge_embedder.hpp"
#include "rag/fake_models.hpp"
#include "support/library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace tamrow::daemon::mcp {
namespace {

constexpr int kEntries = 5000;

std::shared_ptr<const ml::Embedder> bench_embedder() {
  const char* real = std::getenv("BENCH_BGE");
  if (real != nullptr && std::string_view(real) == "1") {
    auto loaded = ml::load_bge_embedder();
    if (loaded) return *loaded;
    fmt::print(stderr, "BENCH_BGE=1 but the model did not load ({}); using the stand-in\n", loaded.error().message());
  }
  return std::make_shared<testing::BagEmbedder>(std::string(ml::kBgeModelName), ml::kBgeDim);
}

// One library for every benchmark of the run: the entries are written
// once, and one untimed call embeds them all, so each timed call finds
// every embedding current.
struct BenchLibrary {
  testing::TempDir dir;
  McpServer server;
  ToolRegistry registry = build_tool_registry();

  BenchLibrary() {
    server.library_root = dir.path() / "library";
    std::filesystem::create_directories(server.library_root / "entries");
    for (int i = 0; i < kEntries; ++i) {
      const std::string key = fmt::format("e{:05}", i);
      std::ofstream(server.library_root / "entries" / (key + ".toml")) << testing::fixture_entry_toml(
          testing::FixtureEntry{.key = key, .title = fmt::format("Work {} on matrix products and heat flow", i)});
    }
    auto embedder = bench_embedder();
    server.settings.load_bge = [embedder]() -> ml::MlResult<std::shared_ptr<const ml::Embedder>> { return embedder; };
    (void)call();
  }

  ToolOutcome call() {
    static const nlohmann::json args = {{"claim_text", "fast matrix multiplication"}, {"k", 5u}};
    return run_tool(*registry.find("claim_to_citations"), server, &args, CallContext{});
  }
};

BenchLibrary& library() {
  static BenchLibrary lib;
  return lib;
}

void BM_ClaimToCitations(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto r = lib.call();
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r->text);
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_ClaimToCitations)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadEmbeddingFiles(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    std::size_t values = 0;
    for (int i = 0; i < kEntries; ++i) {
      auto v = cite::read_entry_embedding_file(lib.server.library_root / "embeddings" / fmt::format("e{:05}.bin", i));
      if (v) values += v->size();
    }
    benchmark::DoNotOptimize(values);
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_ReadEmbeddingFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamrow::daemon::mcp
