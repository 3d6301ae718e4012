// A cached `tamrow reception lookup` of a record with 10,000 citations, the
// whole run of the program: read the cache file, parse it, build the signing
// form, verify, print the summary. Goal: under 50 ms on 2 cores. Beside it,
// the signing form alone at three sizes, which should grow linearly with the
// record (Complexity reports the fit).
//
// The program run is the tests' second link of `tamrow` with the test keys,
// so the oracle's signature verifies.
//
//   bench_reception --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "base/files.hpp"
#include "base/process.hpp"
#include "daemon/reception/lookup.hpp"
#include "support/reception_oracle.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace tamrow {
namespace {

void BM_CachedLookup10k(benchmark::State& state) {
  testing::TempDir root;
  const std::string record = testing::signed_reception_record(testing::SampleRecord{.citations = 10000});
  const auto dir = root.path() / "cache" / "reception";
  if (!fs::create_dirs(dir) || !fs::write_file_atomic(dir / "arxiv__2412.14740v2.json", record)) {
    state.SkipWithError("cannot write the cache file");
    return;
  }
  proc::RunOptions opts;
  opts.argv = {TAMROW_TEST_KEYS_PROGRAM, "reception", "lookup", "arxiv/2412.14740v2", "--base-url",
               "http://127.0.0.1:9"};
  opts.env_set = {{"TAMROW_ROOT", root.path().string()}, {"HOME", root.path().string()}};
  opts.stdout_mode = proc::Output::Null;
  opts.timeout = std::chrono::milliseconds(10000);
  for (auto _ : state) {
    auto result = proc::run(opts);
    if (!result || !result->success()) {
      state.SkipWithError("the lookup failed");
      return;
    }
  }
  state.SetLabel(std::to_string(record.size() / 1024) + " KiB record");
}
BENCHMARK(BM_CachedLookup10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SigningForm(benchmark::State& state) {
  const std::string record = testing::sample_reception_record(
      testing::SampleRecord{.citations = static_cast<std::size_t>(state.range(0))});
  auto blob = daemon::reception::parse_reception_blob(record);
  if (!blob) {
    state.SkipWithError("the record does not parse");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(daemon::reception::signing_form(*blob));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_SigningForm)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
}  // namespace tamrow
