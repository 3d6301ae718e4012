// How long a run of a program takes from start to exit when it does almost
// nothing: `tamrow --version` and `tamrow-daemon --version`, beside
// `git --version` as the yardstick of a small native program on the same
// machine. Goal: `tamrow --version` within 5 ms and within three times
// git's figure. What a program links is loaded and set up at every start,
// so a library linked without need shows here first.
//
//   bench_startup --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "base/process.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace tamrow {
namespace {

void run_program(benchmark::State& state, const std::vector<std::string>& argv) {
  proc::RunOptions opts;
  opts.argv = argv;
  opts.stdout_mode = proc::Output::Null;
  opts.stderr_mode = proc::Output::Null;
  opts.timeout = std::chrono::milliseconds(10000);
  for (auto _ : state) {
    auto result = proc::run(opts);
    if (!result || !result->success()) {
      state.SkipWithError("the program could not be run or failed");
      return;
    }
  }
}

void BM_TamrowVersion(benchmark::State& state) { run_program(state, {TAMROW_PROGRAM, "--version"}); }
void BM_DaemonVersion(benchmark::State& state) { run_program(state, {TAMROW_DAEMON_PROGRAM, "--version"}); }
void BM_GitVersion(benchmark::State& state) { run_program(state, {"git", "--version"}); }

BENCHMARK(BM_TamrowVersion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DaemonVersion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamrow
