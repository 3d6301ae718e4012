// Importing a generated .bib file the way `cite ingest` does: parse, match
// every record against the library, write the new entries, then rebuild
// the index. The records carry no DOI, ISBN or PDF, so every one of them
// goes through the identity comparison, the path that grew with the square
// of the library. Arguments: records in the file, entries already in the
// library. The library lives in the system's temporary directory
// (TMPDIR), so point TMPDIR at a disk to count the cost of syncing.
//
// Counters: per_record is the wall time per imported record; entries is
// the library's size afterwards.

#include "cite/ingest/bib_import.hpp"
#include "cite/store/index.hpp"

#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tamrow::cite {
namespace {

// `n` distinct works without identifiers, numbered from `first`.
std::string generated_bib(int first, int n) {
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * 160);
  for (int i = first; i < first + n; ++i) {
    out += fmt::format(
        "@article{{rec{0},\n  author = {{Author{1}, Ann and Second{2}, Bo}},\n"
        "  title = {{Study {0} of Deep Networks in Setting {3}}},\n  journal = {{Journal {4}}},\n"
        "  year = {5},\n  pages = {{{6}--{7}}}\n}}\n\n",
        i, i % 997, i % 31, i % 13, i % 50, 1970 + i % 50, i % 400, i % 400 + 12);
  }
  return out;
}

std::filesystem::path write_bib(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::ofstream(path) << text;
  return path;
}

bool import_file(const std::filesystem::path& library, const std::filesystem::path& bib, benchmark::State& state,
                 std::size_t want_imported) {
  auto report = ingest::import_bib_file(library, bib);
  if (!report) {
    state.SkipWithError(report.error().message().c_str());
    return false;
  }
  if (report->imported.size() != want_imported) {
    state.SkipWithError(fmt::format("imported {} of {}", report->imported.size(), want_imported).c_str());
    return false;
  }
  if (auto r = reindex_library(library); !r) {
    state.SkipWithError(r.error().message().c_str());
    return false;
  }
  return true;
}

void BM_ImportBib(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const int held = static_cast<int>(state.range(1));
  // Removed after timing ends, so deleting the files is not measured.
  std::vector<std::unique_ptr<testing::TempDir>> dirs;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dirs.push_back(std::make_unique<testing::TempDir>());
    const auto root = dirs.back()->path();
    const auto library = root / "lib";
    std::filesystem::create_directories(library / "entries");
    if (held > 0 && !import_file(library, write_bib(root / "old", "old.bib", generated_bib(1'000'000, held)), state,
                                 static_cast<std::size_t>(held)))
      return;
    const auto bib = write_bib(root / "new", "new.bib", generated_bib(0, records));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!import_file(library, bib, state, static_cast<std::size_t>(records))) return;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["per_record_us"] =
      benchmark::Counter(seconds * 1e6 / (static_cast<double>(records) * static_cast<double>(state.iterations())));
  state.counters["entries"] = static_cast<double>(records + held);
}

BENCHMARK(BM_ImportBib)
    ->ArgNames({"records", "held"})
    ->Args({1'000, 0})
    ->Args({5'000, 0})
    ->Args({20'000, 0})
    ->Args({1'000, 5'000})
    ->Args({5'000, 5'000})
    ->Args({20'000, 5'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tamrow::cite
