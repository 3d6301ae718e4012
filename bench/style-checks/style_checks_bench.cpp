// All nineteen style rules over a large generated manuscript: the example
// project's prose repeated to a given number of pages, split into chapter
// files. The time per byte should not grow with the size.
//
// Side by side with chktex on the same files: `tamrow check --json` and
// `chktex` run as programs, as a user runs them, on all cores and pinned to
// one core, each with its wall time and its peak memory (peak_MB). The
// tamrow rows also give their speed as a multiple of chktex's measured
// earlier in the same run (x_chktex), which stays meaningful on a machine
// that other work slows down. Goals: x_chktex at least 5 on all cores, at
// least 3 on one core on the files of 25 and 100 MiB and at least 1 on one
// core on the small paper; peak memory at most the size of the input on
// the files of 25 and 100 MiB (peak_x_input); on 50 files of 2 MB, all
// cores at least 4 times as fast as one core (x_one_core).
//
//   bench_style_checks --benchmark_filter='Program'
#include "base/process.hpp"
#include "check/run.hpp"
#include "latex-bridge/cite_context.hpp"
#include "style-checks/registry.hpp"
#include "style-checks/style_check.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>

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
  std::size_t bytes = 0;      // the generated chapters
  std::size_t tex_bytes = 0;  // every .tex file the checks read, the example's own included
  std::vector<stdfs::path> tex_files;
};

// The example project's prose, repeated to about one page.
const std::string& example_page() {
  static const std::string page = [] {
    const stdfs::path example = stdfs::path(TAMROW_SOURCE_DIR) / "examples/paper";
    const std::string prose = read_all(example / "latex/sections/introduction.tex") + "\n" +
                              read_all(example / "latex/sections/model.tex") + "\n";
    std::string p;
    while (p.size() < kBytesPerPage) p += prose;
    return p;
  }();
  return page;
}

// The pages that hold at least `bytes`.
std::size_t pages_for(std::size_t bytes) { return (bytes + example_page().size() - 1) / example_page().size(); }

// The example project with `pages` more pages of its prose in chapter files
// of `pages_per_file` pages each. Built once per shape and kept for the
// whole run.
Manuscript& manuscript(std::size_t pages, std::size_t pages_per_file = kPagesPerFile) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Manuscript>> cache;
  auto& slot = cache[{pages, pages_per_file}];
  if (slot) return *slot;
  slot = std::make_unique<Manuscript>();
  const stdfs::path example = stdfs::path(TAMROW_SOURCE_DIR) / "examples/paper";
  stdfs::copy(example, slot->dir.path(), stdfs::copy_options::recursive);
  const std::string& page = example_page();
  for (std::size_t first = 0; first < pages; first += pages_per_file) {
    std::string body;
    const std::size_t n = std::min(pages, first + pages_per_file) - first;
    body.reserve(n * page.size());
    for (std::size_t p = 0; p < n; ++p) body += page;
    slot->dir.write("latex/generated/part" + std::to_string(first / pages_per_file) + ".tex", body);
    slot->bytes += body.size();
  }
  slot->tex_files = tamrow::style::tex_source_paths(slot->dir.path() / "latex");
  for (const auto& f : slot->tex_files) slot->tex_bytes += stdfs::file_size(f);
  return *slot;
}

void BM_AllStyleChecks(benchmark::State& state) {
  ::unsetenv("TAMROW_LATEX_ROOT");
  auto& m = manuscript(static_cast<std::size_t>(state.range(0)));
  std::size_t findings = 0;
  for (auto _ : state) {
    auto all = tamrow::check::check_all_styles(m.dir.path());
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

// The rules that read each source on its own (the line rules), through the
// engine on one thread: all of them together (-1), then each alone.
void BM_LineRulesOneThread(benchmark::State& state) {
  ::unsetenv("TAMROW_LATEX_ROOT");
  auto& m = manuscript(2000);
  const auto all = tamrow::style::all_style_checks();
  std::vector<const tamrow::style::StyleCheck*> checks;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i]->scope() != tamrow::style::CheckScope::EachFile) continue;
    if (state.range(0) < 0 || static_cast<std::size_t>(state.range(0)) == i)
      checks.push_back(all[i].get());
  }
  state.SetLabel(state.range(0) < 0 ? std::string("all") : std::string(checks.front()->name()));
  for (auto _ : state)
    benchmark::DoNotOptimize(tamrow::style::check_style(checks, m.dir.path(), 1));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes));
}
void line_rules(benchmark::internal::Benchmark* b) {
  b->Arg(-1);
  const auto all = tamrow::style::all_style_checks();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i]->scope() == tamrow::style::CheckScope::EachFile) b->Arg(static_cast<std::int64_t>(i));
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_LineRulesOneThread)->Apply(line_rules);

// Hostile shapes: a manuscript of nothing but line feeds (every rule pays
// per line, so time and memory must stay linear in the number of lines),
// and one paragraph holding thousands of citations (each citation's
// context must not re-read the paragraph).
void BM_BlankLines(benchmark::State& state) {
  ::unsetenv("TAMROW_LATEX_ROOT");
  tamrow::testing::TempDir dir;
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  dir.write("latex/main.tex", std::string(bytes, '\n'));
  for (auto _ : state) benchmark::DoNotOptimize(tamrow::check::check_all_styles(dir.path()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BlankLines)->UseRealTime()->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

std::string cited_paragraph(std::size_t cites) {
  std::string text = "\\section{Results}\n";
  for (std::size_t i = 0; i < cites; ++i)
    text += "Prior work agrees with this estimate~\\cite{key" + std::to_string(i) + "}; ";
  return text + "and so on.\n";
}

void BM_CiteContextsOneParagraph(benchmark::State& state) {
  const auto text = cited_paragraph(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(tamrow::latex_bridge::extract_cite_contexts(text, "p.tex"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CiteContextsOneParagraph)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_CiteKeysOneParagraph(benchmark::State& state) {
  const auto text = cited_paragraph(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(tamrow::latex_bridge::scan_cite_keys(text, "p.tex"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CiteKeysOneParagraph)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// One run of a program as a child: its wall time and its peak resident
// memory. The run happens in a forked copy of this process so that the
// children's peak memory the kernel reports is this program's alone.
struct ProgramRun {
  bool ran = false;
  double seconds = 0;
  double peak_mb = 0;
};

ProgramRun run_program(const tamrow::proc::RunOptions& opts) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    ProgramRun r;
    const auto start = std::chrono::steady_clock::now();
    auto result = tamrow::proc::run(opts);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Findings make both programs exit non-zero; only a crash or a program
    // that could not start spoils the figure.
    r.ran = result && result->exit_code.has_value() && *result->exit_code < 126;
    struct rusage ru {};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
    const bool sent = ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  ProgramRun r;
  if (::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

enum Cores : std::int64_t { kAllCores = 0, kOneCore = 1 };

// The manuscripts the programs are run on: a small paper, many chapters of
// about 150 kB, one file of 25 MiB and one of 100 MiB (where memory that
// follows the file rather than a window of it shows at once), and 50 files
// of 2 MB (where the cores have whole files to share).
struct Shape {
  const char* name;
  std::size_t pages;
  std::size_t pages_per_file;
};

Shape shape(std::int64_t i) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  switch (i) {
    case 0: return {"paper", 1, kPagesPerFile};
    case 1: return {"chapters_6MB", 2000, kPagesPerFile};
    case 2: return {"chapters_20MB", 7000, kPagesPerFile};
    case 3: return {"one_file_25MiB", pages_for(25 * kMiB), pages_for(25 * kMiB)};
    case 4: return {"one_file_100MiB", pages_for(100 * kMiB), pages_for(100 * kMiB)};
    default: return {"files_50x2MB", 50 * pages_for(2000000), pages_for(2000000)};
  }
}
constexpr std::int64_t kShapes = 6;

// Seconds per run, by program, shape and cores, for the ratios of the rows
// that follow: chktex's for x_chktex, tamrow's on one core for the speed-up
// of tamrow on all cores (x_one_core).
std::map<std::tuple<bool, std::int64_t, std::int64_t>, double>& seconds_per_run() {
  static std::map<std::tuple<bool, std::int64_t, std::int64_t>, double> seconds;
  return seconds;
}

void measure_program(benchmark::State& state, const Manuscript& m, std::vector<std::string> argv, bool is_chktex) {
  ::unsetenv("TAMROW_LATEX_ROOT");
  const bool one_core = state.range(1) == kOneCore;
  state.SetLabel(shape(state.range(0)).name);
  tamrow::proc::RunOptions opts;
  if (one_core) argv.insert(argv.begin(), {"taskset", "--cpu-list", "0"});
  opts.argv = std::move(argv);
  opts.cwd = m.dir.path();
  opts.env_unset = {"TAMROW_LATEX_ROOT"};
  opts.stdout_mode = tamrow::proc::Output::Null;
  opts.stderr_mode = tamrow::proc::Output::Null;
  double total = 0, peak = 0;
  for (auto _ : state) {
    auto r = run_program(opts);
    if (!r.ran) {
      state.SkipWithError("the program could not be run (is chktex installed?)");
      return;
    }
    state.SetIterationTime(r.seconds);
    total += r.seconds;
    peak = std::max(peak, r.peak_mb);
  }
  const double per_run = total / static_cast<double>(state.iterations());
  auto& seconds = seconds_per_run();
  seconds[{is_chktex, state.range(0), state.range(1)}] = per_run;
  if (!is_chktex) {
    if (auto it = seconds.find({true, state.range(0), state.range(1)}); it != seconds.end())
      state.counters["x_chktex"] = it->second / per_run;
    if (auto it = seconds.find({false, state.range(0), kOneCore}); !one_core && it != seconds.end())
      state.counters["x_one_core"] = it->second / per_run;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.tex_bytes));
  state.counters["peak_MB"] = peak;
  state.counters["MB"] = static_cast<double>(m.tex_bytes) / 1e6;
  // Peak memory as a multiple of the .tex the program reads.
  state.counters["peak_x_input"] = peak * 1048576.0 / static_cast<double>(std::max<std::size_t>(m.tex_bytes, 1));
}

Manuscript& manuscript_of_shape(std::int64_t i) {
  const Shape s = shape(i);
  return manuscript(s.pages, s.pages_per_file);
}

void BM_ChktexProgram(benchmark::State& state) {
  auto& m = manuscript_of_shape(state.range(0));
  // Every file is named on the command line, the same files tamrow reads;
  // -I0 keeps chktex from reading an \input file a second time.
  std::vector<std::string> argv{"chktex", "-q", "-I0"};
  for (const auto& f : m.tex_files) argv.push_back(f.string());
  measure_program(state, m, std::move(argv), true);
}

void BM_TamrowCheckProgram(benchmark::State& state) {
  measure_program(state, manuscript_of_shape(state.range(0)), {TAMROW_PROGRAM, "check", "--json"}, false);
}

// One core first, so that the all-core row can give its speed-up.
void program_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t s = 0; s < kShapes; ++s)
    for (std::int64_t cores : {kOneCore, kAllCores}) b->Args({s, cores});
  b->ArgNames({"shape", "one_core"})->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ChktexProgram)->Apply(program_sizes);
BENCHMARK(BM_TamrowCheckProgram)->Apply(program_sizes);

}  // namespace
