// The Lean layer over ten projects of 20,000 declarations each (five
// triples per declaration, 100,000 per store): whole searches with their
// opens, the scans alone on stores already open, the open-and-close cost
// of one store, and the same names in one SQLite table scanned with
// instr() as the floor. Run on one core:
//   taskset -c 2 build/bench/lean/bench_lean --benchmark_min_time=1
// rdflib_bench.py times rdflib on one project of the same declarations.

#include "base/sqlite.hpp"
#include "compose/lean/layer.hpp"
#include "compose/lean/store.hpp"
#include "compose/lean/writer.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace tamrow::compose::lean {
namespace {

// Writes one set of generated declarations twice, as a triple store per project and as rows of a
// single SQLite table, then times name searches over both. The fixture is built on the first call
// to fixture(), which each benchmark makes before its timed loop, and is then shared. The search,
// scan and SQLite benchmarks take the same pairs of text and limit, so their times can be set side
// by side.
constexpr int kProjects = 10;
// Tied to text_of(): the selective text names index 19999, the last one, so a smaller count would
// leave that search without a match.
constexpr int kDecls = 20000;

// The same declarations as rdflib_bench.py.
struct Decl {
  std::string name, kind, stmt, loc;
  bool sorry;
};

// Depends on its arguments alone, which is what keeps the stores and the table equal. For project
// 3 and i = 12345 the name is Proj3.Mod123.decl_12345 at Proj3/Mod123.lean:12345; 12345 divides by
// 3, so it is a Def, and not by 50, so `sorry` is false.
Decl decl_of(int project, int i) {
  return {fmt::format("Proj{}.Mod{}.decl_{}", project, i / 100, i), i % 3 == 0 ? "Def" : "Theorem",
          fmt::format("\u2200 n : Nat, f_{} n = n + {}", i, i), fmt::format("Proj{}/Mod{}.lean:{}", project, i / 100, i),
          i % 50 == 0};
}

// `dir` has to stay the first member: the initialisers of the two paths below read it. A failed
// step aborts the process, as the constructor has no benchmark state to report an error through.
struct Fixture {
  testing::TempDir dir;
  std::filesystem::path root = dir.path() / "lean";
  std::filesystem::path sqlite_path = dir.path() / "names.sqlite";

  Fixture() {
    const std::string ns(kDefaultOntologyIri);
    for (int p = 0; p < kProjects; ++p) {
      std::vector<Triple> triples;
      for (int i = 0; i < kDecls; ++i) {
        Decl d = decl_of(p, i);
        // The five triples of a declaration are joined by this subject, which carries both project
        // and index because indices repeat across projects.
        Term s = iri(fmt::format("urn:lean:{}:{}", p, i));
        triples.push_back({s, iri(ns + "declName"), literal(d.name)});
        triples.push_back({s, iri(std::string(kRdfType)), iri(ns + d.kind)});
        triples.push_back({s, iri(ns + "typeSignature"), literal(d.stmt)});
        triples.push_back({s, iri(ns + "sourceLoc"), literal(d.loc)});
        triples.push_back({s, iri(ns + "hasSorry"), literal(d.sorry ? "true" : "false", kXsdBoolean)});
      }
      std::filesystem::create_directories(root / fmt::format("proj{}", p));
      auto w = write_lean_store(root / fmt::format("proj{}", p) / "store.oxi", triples);
      if (!w) {
        fmt::print(stderr, "{}\n", w.error().message());
        std::abort();
      }
    }
    auto db = sqlite::Db::open(sqlite_path, sqlite::OpenMode::ReadWriteCreate);
    if (!db) std::abort();
    // BEGIN puts all 200,000 inserts in one transaction; otherwise SQLite would commit row by row.
    // The index lets a query reach one project's 20,000 rows without passing over the rest.
    if (!db->exec("CREATE TABLE decls(project TEXT, name TEXT, kind TEXT, stmt TEXT, loc TEXT, sorry INTEGER);"
                  "CREATE INDEX decls_project ON decls(project); BEGIN;"))
      std::abort();
    auto ins = db->prepare("INSERT INTO decls VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!ins) std::abort();
    for (int p = 0; p < kProjects; ++p) {
      for (int i = 0; i < kDecls; ++i) {
        Decl d = decl_of(p, i);
        if (!ins->bind_text(1, fmt::format("proj{}", p)) || !ins->bind_text(2, d.name) || !ins->bind_text(3, d.kind) ||
            !ins->bind_text(4, d.stmt) || !ins->bind_text(5, d.loc) || !ins->bind_int64(6, d.sorry) || !ins->step())
          std::abort();
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        ins->reset();
      }
    }
    // Needed before `db` closes at the end of the constructor, since SQLite rolls back an open
    // transaction on close.
    if (!db->exec("COMMIT;")) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The selective text occurs in one name per project, ten in all, because no index goes beyond
// 19999.
const char* text_of(std::int64_t selective) { return selective ? "decl_19999" : ""; }

void BM_LeanSearch(benchmark::State& state) {
  auto& f = fixture();
  const std::string text = text_of(state.range(0));
  const auto limit = static_cast<std::uint64_t>(state.range(1));
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = search_lean_stores(f.root, text, limit);
    if (!r) state.SkipWithError("search failed");
    hits = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_LeanScanOnly(benchmark::State& state) {
  auto& f = fixture();
  // Opened ahead of the timed loop and kept open through it, so the cost of opening stays out of
  // the figure.
  std::vector<LeanStore> stores;
  for (int p = 0; p < kProjects; ++p) {
    auto s = open_lean_store(f.root / fmt::format("proj{}", p) / "store.oxi");
    if (!s) std::abort();
    stores.push_back(std::move(*s));
  }
  const std::string text = text_of(state.range(0));
  const auto limit = static_cast<std::uint64_t>(state.range(1));
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& s : stores) {
      auto r = search_declarations(s, LeanStoreSettings{}, text, limit);
      if (!r) state.SkipWithError("scan failed");
      // Turning each solution into a declaration is part of the timed work; only those that map to
      // a value are counted.
      for (const auto& sol : *r) n += map_solution(sol, "p").has_value();
    }
    benchmark::DoNotOptimize(n);
  }
}

// The query runs once per project, so its LIMIT holds per project: a limit of 5 allows up to 50
// rows a pass. With the selective text a project yields one match, the limit is not reached, and
// all of its 20,000 names are tested.
void BM_SqliteInstrFloor(benchmark::State& state) {
  auto& f = fixture();
  auto db = sqlite::Db::open(f.sqlite_path, sqlite::OpenMode::ReadOnly);
  if (!db) std::abort();
  auto q = db->prepare(
      "SELECT name, kind, stmt, loc, sorry FROM decls WHERE project = ?1 AND instr(name, ?2) > 0 LIMIT ?3");
  if (!q) std::abort();
  const std::string text = text_of(state.range(0));
  for (auto _ : state) {
    std::size_t n = 0;
    for (int p = 0; p < kProjects; ++p) {
      if (!q->bind_text(1, fmt::format("proj{}", p)) || !q->bind_text(2, text) || !q->bind_int64(3, state.range(1)))
        std::abort();
      while (true) {
        auto step = q->step();
        if (!step || *step == sqlite::StepResult::Done) break;
        std::string name = q->column_text(0);
        benchmark::DoNotOptimize(name);
        ++n;
      }
      q->reset();
    }
    benchmark::DoNotOptimize(n);
  }
}

// `s` goes out of scope at the end of each pass, which puts the close inside the timing along with
// the open.
void BM_LeanOpenClose(benchmark::State& state) {
  auto& f = fixture();
  const auto dir = f.root / "proj0" / "store.oxi";
  for (auto _ : state) {
    auto s = open_lean_store(dir);
    if (!s) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(s);
  }
}

// Arguments: selective (1) or empty (0) text, then the limit.
#define LEAN_ARGS ->Args({1, 5})->Args({1, 500})->Args({0, 5})->Args({0, 500})->Unit(benchmark::kMillisecond)
// Registers four runs, one per pair: range(0) picks the text through text_of() and range(1) is the
// limit.
BENCHMARK(BM_LeanSearch) LEAN_ARGS;
BENCHMARK(BM_LeanScanOnly) LEAN_ARGS;
BENCHMARK(BM_SqliteInstrFloor) LEAN_ARGS;
BENCHMARK(BM_LeanOpenClose)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrow::compose::lean
