// The structural tier over real trees, side by side with universal-ctags
// on the same files: this project's own src/ and Debian's Python 3.11
// standard library (/usr/lib/python3.11, skipped when absent). Our tier on
// one core (one worker) and on all cores; `ctags -R` limited to Python,
// C++ and Rust, which runs on one core. Rows give MB/s of source read.
// Goals: at most 3x ctags' time on one core, faster than ctags on all
// cores.
//
// End to end: a code-files ingest of a generated tree yielding 50,000
// symbols, with the word-bag embedder and the tier on 2 workers; goal at
// most 10 s.
//
//   bench_code_index --benchmark_filter='Tier|Ctags'
#include "base/process.hpp"
#include "code-index/language.hpp"
#include "code-index/structural.hpp"
#include "code-index/walk.hpp"
#include "daemon/ops/code_files.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/workspaces.hpp"
#include "rag/fake_models.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using namespace tamrow;

const std::vector<stdfs::path>& trees() {
  static const std::vector<stdfs::path> t = {stdfs::path(TAMROW_SOURCE_DIR) / "src", "/usr/lib/python3.11"};
  return t;
}

// Bytes of the files the tier would read below `root`.
std::uint64_t source_bytes(const stdfs::path& root) {
  code_index::WalkOptions w;
  w.max_files = 0;
  auto walked = code_index::walk_source_tree(root, w);
  if (!walked) return 0;
  std::uint64_t total = 0;
  for (const auto& rel : walked->files) {
    if (!code_index::language_for_path(rel.string())) continue;
    std::error_code ec;
    const auto n = stdfs::file_size(root / rel, ec);
    if (!ec) total += n;
  }
  return total;
}

void BM_Tier(benchmark::State& state) {
  const stdfs::path& root = trees().at(static_cast<std::size_t>(state.range(0)));
  if (!stdfs::is_directory(root)) {
    state.SkipWithError("tree absent");
    return;
  }
  code_index::StructuralOptions options;
  options.walk.max_files = 0;
  options.workers = static_cast<unsigned>(state.range(1));  // 0: all cores
  std::uint64_t symbols = 0;
  for (auto _ : state) {
    auto run = code_index::index_structural_tier(root, options);
    if (!run) {
      state.SkipWithError(run.error().message().c_str());
      return;
    }
    symbols = run->graph.symbols.size();
  }
  const std::uint64_t bytes = source_bytes(root);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["symbols"] = static_cast<double>(symbols);
  state.SetLabel(fmt::format("{} {}", root.string(), options.workers == 0 ? "all cores" : "one core"));
}
BENCHMARK(BM_Tier)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ctags(benchmark::State& state) {
  const stdfs::path& root = trees().at(static_cast<std::size_t>(state.range(0)));
  auto ctags = proc::find_program_on_path("ctags", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!stdfs::is_directory(root) || !ctags) {
    state.SkipWithError("tree or ctags absent");
    return;
  }
  proc::RunOptions run;
  run.argv = {ctags->string(), "-R", "-f", "/dev/null", "--languages=Python,C++,Rust"};
  for (auto dir : code_index::kIgnoredDirs) run.argv.push_back(fmt::format("--exclude={}", dir));
  run.argv.push_back(root.string());
  for (auto _ : state) {
    auto ran = proc::run(run);
    if (!ran || ran->exit_code != 0) {
      state.SkipWithError("ctags failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(source_bytes(root) * state.iterations()));
  state.SetLabel(root.string());
}
BENCHMARK(BM_Ctags)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 files of 50 symbols each (25 functions, 25 classes) and calls.
void write_tree(const testing::TempDir& dir) {
  for (int f = 0; f < 1000; ++f) {
    std::string text;
    for (int i = 0; i < 25; ++i) text += fmt::format("def fn_{}_{}(x):\n    return x\n\nclass Cls_{}_{}:\n    pass\n\n", f, i, f, i);
    for (int i = 0; i < 25; ++i) text += fmt::format("fn_{}_{}(1)\n", f, i);
    dir.write(fmt::format("pkg{}/mod{}.py", f % 20, f), text);
  }
}

void BM_Ingest50kSymbols(benchmark::State& state) {
  testing::TempDir data, tree;
  write_tree(tree);
  auto engine = daemon::new_engine(data.path(), data.path() / "no-pdf-worker", std::nullopt);
  if (!engine) {
    state.SkipWithError(engine.error().message().c_str());
    return;
  }
  (*engine)->embedder = std::make_shared<testing::BagEmbedder>();
  (*engine)->embedder_resolved = true;
  code_index::StructuralOptions options;
  options.workers = 2;
  std::uint32_t symbols = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ws = daemon::create_workspace(**engine);
    state.ResumeTiming();
    if (!ws) {
      state.SkipWithError(ws.error().message().c_str());
      return;
    }
    auto done = daemon::ingest_code_files(**engine, *ws, daemon::CodeFilesIngestRequest{tree.path().string(), {}, false},
                                          options);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    symbols = done->symbols;
  }
  state.counters["symbols"] = symbols;
}
BENCHMARK(BM_Ingest50kSymbols)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
