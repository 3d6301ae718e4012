// All nineteen style rules over a large generated manuscript: the example
// project's prose repeated to a given number of pages, split into chapter
// files. The time per byte should not grow with the size.
#include "check/run.hpp"
#include "style-checks/registry.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace {

namespace stdfs = std::filesystem;

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr std::size_t kBytesPerPage = 3000;  // about one typeset page of prose
constexpr std::size_t kPagesPerFile = 50;

struct Manuscript {
  tamrow::testing::TempDir dir;
  std::size_t bytes = 0;
};

// Built once per size and kept for the whole run.
Manuscript& manuscript(std::size_t pages) {
  static std::map<std::size_t, std::unique_ptr<Manuscript>> cache;
  auto& slot = cache[pages];
  if (slot) return *slot;
  slot = std::make_unique<Manuscript>();
  const stdfs::path example = stdfs::path(TAMROW_SOURCE_DIR) / "examples/paper";
  stdfs::copy(example, slot->dir.path(), stdfs::copy_options::recursive);
  const std::string prose = read_all(example / "latex/sections/introduction.tex") + "\n" +
                            read_all(example / "latex/sections/model.tex") + "\n";
  std::string page;
  while (page.size() < kBytesPerPage) page += prose;
  for (std::size_t first = 0; first < pages; first += kPagesPerFile) {
    std::string body;
    for (std::size_t p = first; p < std::min(pages, first + kPagesPerFile); ++p) body += page;
    slot->dir.write("latex/generated/part" + std::to_string(first / kPagesPerFile) + ".tex", body);
    slot->bytes += body.size();
  }
  return *slot;
}

void BM_AllStyleChecks(benchmark::State& state) {
  ::unsetenv("TAMROW_LATEX_ROOT");
  auto& m = manuscript(static_cast<std::size_t>(state.range(0)));
  std::size_t findings = 0;
  for (auto _ : state) {
    auto all = tamrow::check::run_all_style_checks(m.dir.path());
    findings = all.size();
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes));
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["MB"] = static_cast<double>(m.bytes) / 1e6;
}
BENCHMARK(BM_AllStyleChecks)->UseRealTime()->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// One thread through every rule in turn: the total work, free of scheduling.
void BM_AllStyleChecksSequential(benchmark::State& state) {
  ::unsetenv("TAMROW_LATEX_ROOT");
  auto& m = manuscript(static_cast<std::size_t>(state.range(0)));
  const auto checks = tamrow::style::all_style_checks();
  for (auto _ : state) {
    for (const auto& c : checks) benchmark::DoNotOptimize(c->run(m.dir.path()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes));
}
BENCHMARK(BM_AllStyleChecksSequential)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
