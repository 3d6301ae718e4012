// `tamrow numerics` on a project whose .aux declares 200 checks, each a
// trivial Python script run through the fallback interpreter (no `uv` on
// PATH), against a shell loop running the same 200 scripts with the same
// interpreter: the floor no runner can beat. Goal: at most 1.3 times the
// floor. The four launcher versions are probed once per run and the
// workspace is opened once, so what is left above the floor is the
// recording of 200 runs and tamrow's own start.
//
//   bench_numerics --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include "base/files.hpp"
#include "base/process.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tamrow {
namespace {

constexpr int kChecks = 200;
constexpr const char* kPython = "/usr/bin/python3";

struct Project {
  std::filesystem::path root;
  Project() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamrow-bench-numerics-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    std::filesystem::create_directories(root / "latex");
    std::filesystem::create_directories(root / "checks");
    std::string aux;
    for (int i = 0; i < kChecks; ++i) {
      const std::string script = fmt::format("checks/c{:03}.py", i);
      (void)fs::write_file_atomic(root / script, fmt::format("print({})\n", i));
      aux += fmt::format("\\tamrow@numverify{{thm:{}}}{{{}}}{{Check {}}}\n", i, script, i);
    }
    (void)fs::write_file_atomic(root / "latex/main.aux", aux);
    run({TAMROW_PROGRAM, "init", "bench"});
  }
  ~Project() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  bool run(std::vector<std::string> argv) const {
    proc::RunOptions o;
    o.argv = std::move(argv);
    o.cwd = root;
    o.env_set = {{"PATH", "/usr/bin:/bin"}, {"TAMROW_PYTHON", kPython}, {"NO_COLOR", "1"}};
    o.stdout_mode = proc::Output::Null;
    o.stderr_mode = proc::Output::Null;
    o.timeout = std::chrono::minutes(5);
    auto r = proc::run(o);
    return r && r->success();
  }
};

void BM_TamrowNumerics(benchmark::State& state) {
  Project p;
  for (auto _ : state) {
    if (!p.run({TAMROW_PROGRAM, "numerics"})) {
      state.SkipWithError("tamrow numerics failed");
      return;
    }
  }
  state.counters["checks"] = kChecks;
}

void BM_ShellLoopFloor(benchmark::State& state) {
  Project p;
  const std::string loop = fmt::format("for f in checks/*.py; do {} \"$f\" > /dev/null || exit 1; done", kPython);
  for (auto _ : state) {
    if (!p.run({"/bin/sh", "-c", loop})) {
      state.SkipWithError("the shell loop failed");
      return;
    }
  }
  state.counters["checks"] = kChecks;
}

BENCHMARK(BM_TamrowNumerics)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ShellLoopFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tamrow
