// Installing a 200 MB release (a program of random bytes, which gzip cannot
// shrink, and a worker tree of 2,000 small files) with the updater's one
// installer, beside GNU `tar xzf` of the same tarball into an empty
// directory. Goal: the install within 1.5x tar's time, and its peak memory
// under twice the tarball's size (the tarball itself is held in memory, as
// the download hands it over; the counter is the growth of the peak
// resident size over the run).
//
//   bench_update --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "daemon/update/install.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>
#include <string>

namespace tamrow {
namespace {

const std::string& release_tarball() {
  static const std::string tarball = [] {
    std::mt19937_64 rng(7);
    std::string program(std::size_t{190} << 20, '\0');
    for (std::size_t i = 0; i + 8 <= program.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(program.data() + i, &v, 8);
    }
    std::vector<testing::TarEntry> entries;
    entries.push_back(testing::TarEntry::file("r/tamrow", testing::fake_program(program), 0755));
    std::string body(std::size_t{5} << 10, 'p');
    for (int i = 0; i < 2000; ++i)
      entries.push_back(testing::TarEntry::file("r/ocr/pkg" + std::to_string(i % 20) + "/m" + std::to_string(i) + ".py",
                                                body + std::to_string(i)));
    entries.push_back(testing::TarEntry::file(
        "r/manifest.json", testing::manifest_json("0.3.8", "t", "s", "", 0, {{"ocr", "ocr/pkg0/m0.py", ""}})));
    return testing::make_tar_gz(entries);
  }();
  return tarball;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ApplyRelease(benchmark::State& state) {
  const std::string& tarball = release_tarball();
  const long before = peak_rss_kib();
  // Removing what a run installed is not part of the run.
  std::vector<std::unique_ptr<testing::TempDir>> dirs;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& dir = *dirs.emplace_back(std::make_unique<testing::TempDir>());
    update::ApplyRequest req;
    req.tarball = tarball;
    req.version = *update::parse_semver("0.3.8");
    req.running = *update::parse_semver("0.3.7");
    req.install_dir = dir.path();
    req.targets = {{"tamrow", dir.path() / "tamrow"}};
    state.ResumeTiming();
    auto r = update::apply_release(req);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.counters["tarball_mib"] = static_cast<double>(tarball.size()) / (1 << 20);
  state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_rss_kib() - before) / 1024;
}
BENCHMARK(BM_ApplyRelease)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarXzf(benchmark::State& state) {
  const std::string& tarball = release_tarball();
  testing::TempDir src;
  const auto file = src.path() / "release.tar.gz";
  if (!fs::write_file_atomic(file, tarball)) {
    state.SkipWithError("cannot write the tarball");
    return;
  }
  std::vector<std::unique_ptr<testing::TempDir>> dirs;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& dir = *dirs.emplace_back(std::make_unique<testing::TempDir>());
    proc::RunOptions o;
    o.argv = {"tar", "xzf", file.string(), "-C", dir.path().string()};
    o.stdout_mode = proc::Output::Null;
    state.ResumeTiming();
    auto r = proc::run(o);
    if (!r || r->exit_code != 0) {
      state.SkipWithError("tar failed");
      return;
    }
    // Synced as the installer syncs what it writes, for a like comparison.
    ::sync();
  }
}
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tamrow
