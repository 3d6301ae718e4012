// How long a run of a program takes from start to exit when it does almost
// nothing: `tamrow --version`, `tamrow cite list` on an empty library and
// `tamrow-daemon --help` (the daemon has no version option; its help is the
// least it answers and exits 0), beside `git --version` as the yardstick of a
// small native program on the same machine. Every run is pinned to one
// core (the same one for all). Goal: x_git at most 1.5 for `--version` and
// for `cite list`. What a program links and builds before it answers is
// paid at every start, so a library linked without need, or a table built
// whole for one command, shows here first.
//
// The rows give each program's own time. The ratios come from the last row,
// which runs the four programs in turn, round after round, and divides the
// median of each by git's median of the same rounds: on a machine that other
// work slows down, and slows down unevenly over a minute, runs taken side by
// side see the same load, where rows taken one after the other may not.
//
//   bench_startup --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "base/process.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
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
    opts.env_set = env();
    opts.stdout_mode = proc::Output::Null;
    opts.stderr_mode = proc::Output::Null;
    auto r = proc::run(opts);
    ready = r && r->success();
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", dir.path().string()}, {"TAMROW_ROOT", (dir.path() / ".tamrow").string()}};
  }
};

EmptyLibrary& empty_library() {
  static EmptyLibrary lib;
  return lib;
}

proc::RunOptions run_options(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  proc::RunOptions opts;
  opts.argv = std::move(argv);
  opts.env_set = std::move(env);
  opts.stdout_mode = proc::Output::Null;
  opts.stderr_mode = proc::Output::Null;
  opts.timeout = std::chrono::milliseconds(10000);
  return opts;
}

// Seconds of one run, or a negative number when it could not be run or failed.
double timed_run(const proc::RunOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  auto result = proc::run(opts);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result && result->success() ? seconds : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void run_program(benchmark::State& state, const proc::RunOptions& opts) {
  pin_to_one_core();
  for (auto _ : state) {
    if (timed_run(opts) < 0) {
      state.SkipWithError("the program could not be run or failed");
      return;
    }
  }
}

void BM_GitVersion(benchmark::State& state) { run_program(state, run_options({"git", "--version"})); }
void BM_TamrowVersion(benchmark::State& state) { run_program(state, run_options({TAMROW_PROGRAM, "--version"})); }
void BM_TamrowCiteListEmpty(benchmark::State& state) {
  auto& lib = empty_library();
  if (!lib.ready) {
    state.SkipWithError("could not make an empty library (tamrow cite init failed)");
    return;
  }
  run_program(state, run_options({TAMROW_PROGRAM, "cite", "list"}, lib.env()));
}
void BM_DaemonHelp(benchmark::State& state) { run_program(state, run_options({TAMROW_DAEMON_PROGRAM, "--help"})); }

// One round runs git, `tamrow --version`, `tamrow cite list` and the
// daemon's help once each; the counters are each program's median over the
// rounds (ms) and its ratio to git's (x_git).
void BM_SideBySide(benchmark::State& state) {
  auto& lib = empty_library();
  if (!lib.ready) {
    state.SkipWithError("could not make an empty library (tamrow cite init failed)");
    return;
  }
  pin_to_one_core();
  struct Row {
    const char* name;
    proc::RunOptions opts;
    std::vector<double> seconds;
  };
  std::vector<Row> rows;
  rows.push_back({"git", run_options({"git", "--version"}), {}});
  rows.push_back({"version", run_options({TAMROW_PROGRAM, "--version"}), {}});
  rows.push_back({"cite_list", run_options({TAMROW_PROGRAM, "cite", "list"}, lib.env()), {}});
  rows.push_back({"daemon_help", run_options({TAMROW_DAEMON_PROGRAM, "--help"}), {}});
  for (auto _ : state) {
    for (Row& row : rows) {
      const double s = timed_run(row.opts);
      if (s < 0) {
        state.SkipWithError("a program could not be run or failed");
        return;
      }
      row.seconds.push_back(s);
    }
  }
  const double git = median(rows[0].seconds);
  for (const Row& row : rows) {
    const double m = median(row.seconds);
    state.counters[std::string(row.name) + "_ms"] = m * 1e3;
    if (&row != &rows[0]) state.counters[std::string("x_git_") + row.name] = m / git;
  }
}

BENCHMARK(BM_GitVersion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TamrowVersion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TamrowCiteListEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DaemonHelp)->Unit(benchmark::kMillisecond)->UseRealTime();
// 25 rounds, so each median stands on enough runs.
BENCHMARK(BM_SideBySide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(25);

}  // namespace
}  // namespace tamrow
