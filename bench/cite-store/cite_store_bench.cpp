// A batch import: N new works, each given a key and written, the way a
// `cite add` of a large .bib file does it. With one identity map for the
// run the library is read once; the "fresh scan" variant reads every entry
// for every key, for comparison on smaller batches.

#include "cite/library/entry_store.hpp"
#include "cite/store/citekey.hpp"

#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace tamrow::cite {
namespace {

Entry work(int i, const std::string& key) {
  Entry e;
  e.key = key;
  e.created_at = e.updated_at = UtcTime{1738314902, 0};
  e.provenance.discovered_at = e.created_at;
  e.metadata.title = fmt::format("Study {} of Deep Networks", i % 97);
  e.metadata.authors = {fmt::format("Author{}, Ann", i % 211)};
  e.metadata.year = 1990 + static_cast<std::uint32_t>(i % 30);
  e.metadata.doi = fmt::format("10.1000/bench.{}", i);
  return e;
}

CitekeySeed seed_of(int i) {
  return {fmt::format("Author{}", i % 211), fmt::format("Study {} of Deep Networks", i % 97),
          1990 + static_cast<std::uint32_t>(i % 30)};
}

void import(benchmark::State& state, bool shared_map) {
  const int n = static_cast<int>(state.range(0));
  // Removed after timing ends, so deleting the files is not measured.
  std::vector<std::unique_ptr<testing::TempDir>> dirs;
  for (auto _ : state) {
    state.PauseTiming();
    dirs.push_back(std::make_unique<testing::TempDir>());
    const auto library = dirs.back()->path() / "lib";
    std::filesystem::create_directories(library / "entries");
    IdentityMap run(library);
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      const auto doi = fmt::format("10.1000/bench.{}", i);
      auto outcome = shared_map ? generate_citekey(run, seed_of(i), doi, {}, {})
                                : generate_citekey(library, seed_of(i), doi, {}, {});
      if (!outcome || outcome->kind != CitekeyOutcome::Kind::New) {
        state.SkipWithError("key generation failed");
        return;
      }
      Entry e = work(i, outcome->key);
      if (!write_entry(library, e)) {
        state.SkipWithError("write failed");
        return;
      }
      if (shared_map) run.remember(e);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ImportWithIdentityMap(benchmark::State& state) { import(state, true); }
void BM_ImportWithFreshScans(benchmark::State& state) { import(state, false); }

BENCHMARK(BM_ImportWithIdentityMap)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ImportWithFreshScans)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tamrow::cite
