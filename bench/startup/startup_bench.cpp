// How long a run of a program takes from start to exit when it does almost
// nothing: `tamrow --version`, `tamrow cite list` on an empty library and
// `tamrow-daemon --help` (the daemon has no version option; its help is the
// least it answers and exits 0), beside `git --version` as the yardstick of a
// small native program on the same machine. Every run is pinned to one
// core (the same one for all), and each tamrow row gives its time as a
// multiple of git's measured earlier in the same run (x_git), which stays
// meaningful on a machine that other work slows down. Goal: x_git at most
// 1.5 for `--version` and for `cite list`. What a program links and builds
// before it answers is paid at every start, so a library linked without
// need, or a table built whole for one command, shows here first.
//
//   bench_startup --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "base/process.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <sched.h>

#include <chrono>
#include <string>
#include <vector>

namespace tamrow {
namespace {

// The first core this process may run on, for every run of the bench.
void pin_to_one_core() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

// An empty citation library under a data root of the bench's own.
struct EmptyLibrary {
  testing::TempDir dir;
  bool ready = false;
  EmptyLibrary() {
    proc::RunOptions opts;
    opts.argv = {TAMROW_PROGRAM, "cite", "init"};
    opts.env_set = {{"HOME", dir.path().string()}, {"TAMROW_ROOT", (dir.path() / ".tamrow").string()}};
    opts.stdout_mode = proc::Output::Null;
    opts.stderr_mode = proc::Output::Null;
    auto r = proc::run(opts);
    ready = r && r->success();
  }
};

EmptyLibrary& empty_library() {
  static EmptyLibrary lib;
  return lib;
}

double& git_seconds() {
  static double seconds = 0;
  return seconds;
}

void run_program(benchmark::State& state, const std::vector<std::string>& argv, bool is_git,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
  pin_to_one_core();
  proc::RunOptions opts;
  opts.argv = argv;
  opts.env_set = std::move(env);
  opts.stdout_mode = proc::Output::Null;
  opts.stderr_mode = proc::Output::Null;
  opts.timeout = std::chrono::milliseconds(10000);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = proc::run(opts);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || !result->success()) {
      state.SkipWithError("the program could not be run or failed");
      return;
    }
  }
  const double per_run = total / static_cast<double>(state.iterations());
  if (is_git) {
    git_seconds() = per_run;
  } else if (git_seconds() > 0) {
    state.counters["x_git"] = per_run / git_seconds();
  }
}

void BM_GitVersion(benchmark::State& state) { run_program(state, {"git", "--version"}, true); }
void BM_TamrowVersion(benchmark::State& state) { run_program(state, {TAMROW_PROGRAM, "--version"}, false); }
void BM_TamrowCiteListEmpty(benchmark::State& state) {
  auto& lib = empty_library();
  if (!lib.ready) {
    state.SkipWithError("could not make an empty library (tamrow cite init failed)");
    return;
  }
  run_program(state, {TAMROW_PROGRAM, "cite", "list"}, false,
              {{"HOME", lib.dir.path().string()}, {"TAMROW_ROOT", (lib.dir.path() / ".tamrow").string()}});
}
void BM_DaemonHelp(benchmark::State& state) { run_program(state, {TAMROW_DAEMON_PROGRAM, "--help"}, false); }

// git first: the rows after it give their ratio to it.
BENCHMARK(BM_GitVersion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TamrowVersion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TamrowCiteListEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DaemonHelp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamrow
