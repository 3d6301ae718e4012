// POST /workspaces/:id/code's engine operation over a generated workspace
// of 20 library crates: Debian's cargo resolves it offline, a fake nightly
// rustdoc copies a committed document for each crate, a word-bag embedder
// stands in for the model. Reported: the whole ingest, and how long the
// table of workspace stores is held for writing (lock_ms). Beside it, the
// write phase as it would be done node by node with each node's unit
// embedded while the table is held, over the same rows into a fresh
// workspace: the lock is then held for all the embedding.
//
//   taskset -c 0,1 bench_daemon_rust_ingest --benchmark_repetitions=3
//
// Needs /usr/bin/cargo; the fake toolchain goes first on PATH.

#include "daemon/ops/claims.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/rust_ingest.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/store.hpp"
#include "rag/fake_models.hpp"
#include "rust-indexer/kinds.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace tamrow::daemon {
namespace {

namespace fsys = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
constexpr int kCrates = 20;

void write(const fsys::path& path, const std::string& text) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void executable(const fsys::path& path, const std::string& text) {
  write(path, text);
  ::chmod(path.c_str(), 0755);
}

// The workspace, the fake toolchain and the engine, made once.
struct Setup {
  testing::TempDir root;
  fsys::path manifest;
  std::shared_ptr<Engine> engine;
  RustIngestOptions options;

  Setup() {
    const fsys::path ws = root.path() / "ws";
    std::string members;
    for (int i = 0; i < kCrates; ++i) {
      const std::string name = fmt::format("crate-{:02}", i);
      members += fmt::format("{}\"{}\"", members.empty() ? "" : ", ", name);
      write(ws / name / "Cargo.toml",
            fmt::format("[package]\nname = \"{}\"\nversion = \"0.1.0\"\nedition = \"2021\"\n", name));
      write(ws / name / "src" / "lib.rs", "pub fn f() {}\n");
    }
    write(ws / "Cargo.toml", fmt::format("[workspace]\nmembers = [{}]\n", members));
    manifest = ws / "Cargo.toml";

    const fsys::path bin = root.path() / "bin";
    const std::string doc = (fsys::path(TAMROW_SOURCE_DIR) / "tests/rust-indexer/fixtures/geo_lib.json").string();
    executable(bin / "rustup", fmt::format("#!/bin/sh\necho {}\n", (bin / "cargo").string()));
    executable(bin / "cargo", fmt::format("#!/bin/sh\n"
                                          "case \"$1\" in\n"
                                          "  metadata) shift; exec /usr/bin/cargo metadata --offline \"$@\";;\n"
                                          "esac\n"
                                          "crate=$(echo \"$5\" | tr - _)\n"
                                          "mkdir -p \"$CARGO_TARGET_DIR/doc\" && cp '{}' \"$CARGO_TARGET_DIR/doc/$crate.json\"\n",
                                          doc));
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "")).c_str(), 1);
    ::setenv("CARGO_NET_OFFLINE", "true", 1);
    ::setenv("RUSTC", "/usr/bin/rustc", 1);

    auto e = new_engine(root.path() / "data", root.path() / "no-pdf-worker", std::nullopt);
    if (!e) std::abort();
    engine = *e;
    engine->embedder = std::make_shared<testing::BagEmbedder>("bench-model", 64);
    engine->embedder_resolved = true;
    options.toolchain.limits.rustdoc = std::chrono::seconds(600);
    options.rustdoc_threads = 2;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_IngestBatched(benchmark::State& state) {
  auto& s = setup();
  double lock_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ws = create_workspace(*s.engine);
    if (!ws) state.SkipWithError("workspace");
    state.ResumeTiming();
    auto r = ingest_rust_workspace(*s.engine, *ws, CodeIngestRequest{s.manifest.string(), false, false}, s.options);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    lock_ms = std::chrono::duration<double, std::milli>(r->write_lock_held).count();
    state.counters["items"] = r->items;
  }
  state.counters["lock_ms"] = lock_ms;
}
BENCHMARK(BM_IngestBatched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same rows written the earlier way: each node put and its unit
// embedded and stored while the table is held, then each edge.
void BM_WritePhaseNodeByNode(benchmark::State& state) {
  auto& s = setup();
  auto source = create_workspace(*s.engine);
  if (!source ||
      !ingest_rust_workspace(*s.engine, *source, CodeIngestRequest{s.manifest.string(), false, false}, s.options)) {
    state.SkipWithError("first ingest failed");
    return;
  }
  std::vector<hypergraph::Node> nodes;
  std::vector<hypergraph::Edge> edges;
  {
    auto& store = *s.engine->workspace_stores.at(*source);
    for (auto k : rust_indexer::CODE_NODE_KINDS) {
      auto listed = store.list_nodes_by_kind(*source, rust_indexer::static_kind(k));
      if (listed) nodes.insert(nodes.end(), listed->begin(), listed->end());
    }
    for (auto k : rust_indexer::CODE_EDGE_KINDS) {
      auto listed = store.list_edges_by_kind(*source, rust_indexer::static_kind(k));
      if (listed) edges.insert(edges.end(), listed->begin(), listed->end());
    }
  }
  double lock_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ws = create_workspace(*s.engine);
    if (!ws) state.SkipWithError("workspace");
    state.ResumeTiming();
    const auto locked = SteadyClock::now();
    std::unique_lock lock(s.engine->workspace_stores_mutex);
    auto& store = *s.engine->workspace_stores.at(*ws);
    for (auto node : nodes) {
      node.workspace_id = *ws;
      (void)store.insert_node(node);
      (void)index_node_in_unified_index(*s.engine, *ws, node);
    }
    for (auto edge : edges) {
      edge.workspace_id = *ws;
      (void)store.insert_edge(edge);
    }
    lock.unlock();
    lock_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - locked).count();
  }
  state.counters["lock_ms"] = lock_ms;
  state.counters["nodes"] = static_cast<double>(nodes.size());
}
BENCHMARK(BM_WritePhaseNodeByNode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tamrow::daemon
