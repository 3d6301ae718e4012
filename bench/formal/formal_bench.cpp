// The formal CI evaluation over a large manuscript: 10,000 bindings in 200
// .tex files, each using the next, the chain listed in reverse (the worst
// order for a closure computed by repeated passes), every binding signed
// off and live, with a fake `lake` that prints the prepared facts lines.
// Figures: the whole evaluation, then its parts: the scan, the
// fully-formalized closure, the lock and the facts lines. Run on one core:
//   taskset -c 2 build/bench/formal/bench_formal --benchmark_min_time=1

#include "compose/formal/evaluate.hpp"
#include "compose/formal/extractor.hpp"
#include "compose/formal/lock.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <fstream>

namespace tamrow::compose::formal {
namespace {

constexpr int kBindings = 10000;
constexpr int kFiles = 200;

std::string id_of(int i) { return fmt::format("thm{:05}", i); }
std::string decl_of(int i) { return fmt::format("Foo.t{}", i); }
std::string statement_of(int i) { return fmt::format("For every n greater than {}, f(n) is at most g(n) + {}.", i, i); }

struct Fixture {
  testing::TempDir ws;
  testing::FakeBin bin;
  std::optional<testing::ScopedPathPrepend> path;

  Fixture() {
    // Binding i uses i + 1; files and markers run from the last binding back.
    std::vector<std::string> files(kFiles);
    Lock lock;
    std::string facts;
    for (int i = kBindings - 1; i >= 0; --i) {
      std::string& tex = files[static_cast<std::size_t>((kBindings - 1 - i) / (kBindings / kFiles))];
      tex += fmt::format("\\begin{{theorem}}\n\\tamrowthm{{{}}}{{{}}}{{}}{{lean:{}}}\n", id_of(i), statement_of(i),
                         decl_of(i));
      if (i + 1 < kBindings) tex += fmt::format("\\tamrowuses{{{}}}{{{}}}\n", id_of(i), id_of(i + 1));
      tex += "Some prose around the statement, as a manuscript has.\n\\end{theorem}\n";
      const std::string type = fmt::format("\xE2\x88\x80 n > {}, f n \xE2\x89\xA4 g n + {}", i, i);
      LockEntry e;
      e.lean_decl = decl_of(i);
      e.lean_type_hash = lean_type_hash(type);
      e.latex_statement_hash = latex_statement_hash(statement_of(i));
      e.axioms = {"propext"};
      e.approved_by = "bench";
      e.trust_level = "gloss-only";
      e.glosser_version = "1";
      lock.bindings[id_of(i)] = e;
      facts += fmt::format(
          R"({{"decl":"{}","resolved":true,"type_pp":"{}","type_hash":"","axioms":["propext"],"uses_sorry":false,)"
          R"("local_deps":[{}],"prose":"","legend":[],"glosser_version":"1"}})"
          "\n",
          decl_of(i), type, i + 1 < kBindings ? "\"" + decl_of(i + 1) + "\"" : "");
    }
    for (int f = 0; f < kFiles; ++f) ws.write(fmt::format("latex/ch{:03}/part.tex", f), files[static_cast<std::size_t>(f)]);
    if (!save_formalization_lock(formalization_lock_path(ws.path()), lock)) std::abort();
    ws.write("facts.jsonl", facts);
    bin.add("lake", "#!/bin/sh\nexec cat \"" + (ws / "facts.jsonl").string() + "\"\n");
    path.emplace(bin.dir());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EvaluateBindings(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    auto r = evaluate_bindings(fx.ws.path(), fx.ws.path(), "Foo", std::nullopt);
    if (!r || r->live != kBindings || r->fully_formalized.size() != kBindings) {
      state.SkipWithError(r ? "not every binding came out live and fully formalized" : r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EvaluateBindings)->Unit(benchmark::kMillisecond);

void BM_ScanManuscript(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    auto markers = scan_latex_tree(fx.ws / "latex");
    if (!markers) {
      state.SkipWithError(markers.error().message().c_str());
      break;
    }
    auto rows = build_binding_rows(*markers);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ScanManuscript)->Unit(benchmark::kMillisecond);

void BM_FullyFormalizedClosure(benchmark::State& state) {
  auto& fx = fixture();
  auto markers = scan_latex_tree(fx.ws / "latex");
  const auto rows = build_binding_rows(*markers);
  std::map<std::string, BindingStatus> statuses;
  for (const auto& row : rows) statuses[row.binding_id] = BindingStatus::Live;
  for (auto _ : state) {
    auto done = fully_formalized_ids(rows, statuses);
    if (done.size() != kBindings) {
      state.SkipWithError("closure incomplete");
      break;
    }
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_FullyFormalizedClosure)->Unit(benchmark::kMillisecond);

// The two other large inputs of an evaluation: the lock of 10,000 sign-offs
// and the extractor's 10,000 facts lines.
void BM_LoadLock(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    auto lock = load_formalization_lock(formalization_lock_path(fx.ws.path()));
    if (!lock || lock->bindings.size() != kBindings) {
      state.SkipWithError("lock not read whole");
      break;
    }
    benchmark::DoNotOptimize(lock);
  }
}
BENCHMARK(BM_LoadLock)->Unit(benchmark::kMillisecond);

void BM_ReadFactsLines(benchmark::State& state) {
  auto& fx = fixture();
  const std::string out = fx.ws.read("facts.jsonl");
  for (auto _ : state) {
    auto facts = parse_extractor_output(out);
    if (!facts || facts->size() != kBindings) {
      state.SkipWithError("facts not read whole");
      break;
    }
    benchmark::DoNotOptimize(facts);
  }
}
BENCHMARK(BM_ReadFactsLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrow::compose::formal
