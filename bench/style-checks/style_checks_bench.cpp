// All nineteen style rules over a large generated manuscript: the example
// project's prose repeated to a given number of pages, split into chapter
// files. The time per byte should not grow with the size.
//
// One big file on one core and on four (BM_OneBigFileOnOneAndFourCores):
// the generated file of 100 MiB and the real papers joined to 100 MiB, each
// pinned with taskset, the two in turn round by round, with min, median and
// max seconds, the speed-up of four cores and the peak memory.
//
// Side by side with chktex on the same files (BM_ChktexAndTamrow):
// `tamrow check --json` and `chktex` run as programs, as a user runs them,
// on all cores and pinned to one core of the cores this process may use
// (the last of them, away from the first, which takes most interrupts),
// in turn round by round (the program that goes first alternates), so both
// see the same machine. Each row gives both wall times per run (tamrow_s,
// chktex_s, the row's own time being tamrow's), both peak memories, and
// x_chktex, chktex's time over tamrow's. Goals: x_chktex at least 5 on all
// cores, at least 3 on one core on the files of 25 and 100 MiB and at least
// 1 on one core on the small paper; tamrow's peak memory at most the size
// of the input on the files of 25 and 100 MiB (peak_x_input); on 50 files
// of 2 MB, all cores at least 4 times as fast as one core (x_one_core).
//
// Besides the example's prose repeated (which finds far more than real
// writing does), the rows real_25MiB and real_100MiB run on real papers:
// every .tex file under the folder TAMROW_BENCH_REAL_LATEX names, joined in
// path order and repeated to 25 and 100 MiB in one file. Without that
// variable those rows are skipped.
//
//   TAMROW_BENCH_REAL_LATEX=../shared/realdata/latex \
//     bench_style_checks --benchmark_filter='ChktexAndTamrow'
#include "base/process.hpp"
#include "check/run.hpp"
#include "latex-bridge/cite_context.hpp"
#include "style-checks/registry.hpp"
#include "style-checks/engine.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The core a one-core run is pinned to: the last this process may run on.
int one_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int last = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) last = c;
  return last;
}

// The manuscripts the programs are run on: a small paper, many chapters of
// about 150 kB, one file of 25 MiB and one of 100 MiB (where memory that
// follows the file rather than a window of it shows at once), 50 files of
// 2 MB (where the cores have whole files to share), and real papers joined
// to 25 and 100 MiB in one file.
struct Shape {
  const char* name;
  std::size_t pages;
  std::size_t pages_per_file;
  std::size_t real_bytes = 0;  // real papers joined to this size instead of pages
};

constexpr std::size_t kMiB = std::size_t{1} << 20;

Shape shape(std::int64_t i) {
  switch (i) {
    case 0: return {"paper", 1, kPagesPerFile};
    case 1: return {"chapters_6MB", 2000, kPagesPerFile};
    case 2: return {"chapters_20MB", 7000, kPagesPerFile};
    case 3: return {"one_file_25MiB", pages_for(25 * kMiB), pages_for(25 * kMiB)};
    case 4: return {"one_file_100MiB", pages_for(100 * kMiB), pages_for(100 * kMiB)};
    case 5: return {"files_50x2MB", 50 * pages_for(2000000), pages_for(2000000)};
    case 6: return {"real_25MiB", 0, 0, 25 * kMiB};
    default: return {"real_100MiB", 0, 0, 100 * kMiB};
  }
}
constexpr std::int64_t kShapes = 8;

// The example project with the real papers under TAMROW_BENCH_REAL_LATEX
// joined and repeated to `bytes` in one chapter file; nothing without the
// variable or without .tex files there.
Manuscript* real_manuscript(std::size_t bytes) {
  static std::map<std::size_t, std::unique_ptr<Manuscript>> cache;
  const char* root = std::getenv("TAMROW_BENCH_REAL_LATEX");
  if (root == nullptr || *root == '\0') return nullptr;
  if (auto it = cache.find(bytes); it != cache.end()) return it->second.get();
  std::vector<stdfs::path> papers;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".tex") papers.push_back(it->path());
  }
  std::sort(papers.begin(), papers.end());
  std::string joined;
  for (const auto& p : papers) joined += read_all(p) + "\n";
  if (joined.empty()) return nullptr;
  auto m = std::make_unique<Manuscript>();
  stdfs::copy(stdfs::path(TAMROW_SOURCE_DIR) / "examples/paper", m->dir.path(), stdfs::copy_options::recursive);
  std::string body;
  body.reserve(bytes + joined.size());
  while (body.size() < bytes) body += joined;
  m->dir.write("latex/generated/real.tex", body);
  m->bytes = body.size();
  m->tex_files = tamrow::style::tex_source_paths(m->dir.path() / "latex");
  for (const auto& f : m->tex_files) m->tex_bytes += stdfs::file_size(f);
  return cache.emplace(bytes, std::move(m)).first->second.get();
}

Manuscript* manuscript_of_shape(std::int64_t i) {
  const Shape s = shape(i);
  if (s.real_bytes != 0) return real_manuscript(s.real_bytes);
  return &manuscript(s.pages, s.pages_per_file);
}

// Seconds per run of tamrow, by shape and cores, for the speed-up of all
// cores over one (x_one_core).
std::map<std::pair<std::int64_t, std::int64_t>, double>& tamrow_seconds() {
  static std::map<std::pair<std::int64_t, std::int64_t>, double> seconds;
  return seconds;
}

void BM_ChktexAndTamrow(benchmark::State& state) {
  ::unsetenv("TAMROW_LATEX_ROOT");
  const bool pinned = state.range(1) == kOneCore;
  state.SetLabel(shape(state.range(0)).name);
  Manuscript* m = manuscript_of_shape(state.range(0));
  if (m == nullptr) {
    state.SkipWithError("no real papers: set TAMROW_BENCH_REAL_LATEX to a folder of .tex files");
    return;
  }
  auto options = [&](std::vector<std::string> argv) {
    if (pinned) argv.insert(argv.begin(), {"taskset", "--cpu-list", std::to_string(one_core())});
    tamrow::proc::RunOptions opts;
    opts.argv = std::move(argv);
    opts.cwd = m->dir.path();
    opts.env_unset = {"TAMROW_LATEX_ROOT"};
    opts.stdout_mode = tamrow::proc::Output::Null;
    opts.stderr_mode = tamrow::proc::Output::Null;
    return opts;
  };
  // Every file is named on chktex's command line, the same files tamrow
  // reads; -I0 keeps chktex from reading an \input file a second time.
  std::vector<std::string> chktex_argv{"chktex", "-q", "-I0"};
  for (const auto& f : m->tex_files) chktex_argv.push_back(f.string());
  const auto chktex = options(std::move(chktex_argv));
  const auto tamrow = options({TAMROW_PROGRAM, "check", "--json"});
  double tamrow_total = 0, chktex_total = 0, tamrow_peak = 0, chktex_peak = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    ProgramRun t, c;
    if (round++ % 2 == 0) {
      c = run_program(chktex);
      t = run_program(tamrow);
    } else {
      t = run_program(tamrow);
      c = run_program(chktex);
    }
    if (!t.ran || !c.ran) {
      state.SkipWithError("a program could not be run (is chktex installed?)");
      return;
    }
    state.SetIterationTime(t.seconds);
    tamrow_total += t.seconds;
    chktex_total += c.seconds;
    tamrow_peak = std::max(tamrow_peak, t.peak_mb);
    chktex_peak = std::max(chktex_peak, c.peak_mb);
  }
  const double runs = static_cast<double>(state.iterations());
  tamrow_seconds()[{state.range(0), state.range(1)}] = tamrow_total / runs;
  state.counters["tamrow_s"] = tamrow_total / runs;
  state.counters["chktex_s"] = chktex_total / runs;
  state.counters["x_chktex"] = chktex_total / tamrow_total;
  if (auto it = tamrow_seconds().find({state.range(0), kOneCore}); !pinned && it != tamrow_seconds().end())
    state.counters["x_one_core"] = it->second / (tamrow_total / runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m->tex_bytes));
  state.counters["peak_MB"] = tamrow_peak;
  state.counters["chktex_peak_MB"] = chktex_peak;
  state.counters["MB"] = static_cast<double>(m->tex_bytes) / 1e6;
  // Peak memory as a multiple of the .tex the program reads.
  state.counters["peak_x_input"] =
      tamrow_peak * 1048576.0 / static_cast<double>(std::max<std::size_t>(m->tex_bytes, 1));
}

// The cores a run of `n` cores is pinned to: the last `n` this process may
// run on, as a list for taskset; empty when there are fewer.
std::string last_cores(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cores;
  for (int c = CPU_SETSIZE - 1; c >= 0 && static_cast<int>(cores.size()) < n; --c)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  if (static_cast<int>(cores.size()) < n) return {};
  std::string list;
  for (auto it = cores.rbegin(); it != cores.rend(); ++it) list += (list.empty() ? "" : ",") + std::to_string(*it);
  return list;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  const std::size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

// `tamrow check --json` on one big file, pinned to one core and to four,
// the two in turn round by round (the one that goes first alternates):
// the file is cut into pieces for the workers, so four cores should check
// it at least 2.5 times as fast as one (x_four_cores, of the medians), and
// its peak memory stays within the file's size (peak_x_input, the highest
// of all runs). Each count of cores gives the min, median and max seconds.
void BM_OneBigFileOnOneAndFourCores(benchmark::State& state) {
  ::unsetenv("TAMROW_LATEX_ROOT");
  state.SetLabel(shape(state.range(0)).name);
  Manuscript* m = manuscript_of_shape(state.range(0));
  if (m == nullptr) {
    state.SkipWithError("no real papers: set TAMROW_BENCH_REAL_LATEX to a folder of .tex files");
    return;
  }
  const std::string one = last_cores(1), four = last_cores(4);
  if (four.empty()) {
    state.SkipWithError("fewer than four cores to pin to");
    return;
  }
  auto options = [&](const std::string& cores) {
    tamrow::proc::RunOptions opts;
    opts.argv = {"taskset", "--cpu-list", cores, TAMROW_PROGRAM, "check", "--json"};
    opts.cwd = m->dir.path();
    opts.env_unset = {"TAMROW_LATEX_ROOT"};
    opts.stdout_mode = tamrow::proc::Output::Null;
    opts.stderr_mode = tamrow::proc::Output::Null;
    return opts;
  };
  const auto on_one = options(one), on_four = options(four);
  constexpr int kRounds = 5;
  std::vector<double> one_s, four_s;
  double peak = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      ProgramRun a, b;
      if (round % 2 == 0) {
        a = run_program(on_one);
        b = run_program(on_four);
      } else {
        b = run_program(on_four);
        a = run_program(on_one);
      }
      if (!a.ran || !b.ran) {
        state.SkipWithError("tamrow could not be run");
        return;
      }
      one_s.push_back(a.seconds);
      four_s.push_back(b.seconds);
      peak = std::max({peak, a.peak_mb, b.peak_mb});
    }
    state.SetIterationTime(spread_of(four_s).median);
  }
  const Spread s1 = spread_of(one_s), s4 = spread_of(four_s);
  state.counters["one_core_min_s"] = s1.min;
  state.counters["one_core_median_s"] = s1.median;
  state.counters["one_core_max_s"] = s1.max;
  state.counters["four_cores_min_s"] = s4.min;
  state.counters["four_cores_median_s"] = s4.median;
  state.counters["four_cores_max_s"] = s4.max;
  state.counters["x_four_cores"] = s4.median > 0 ? s1.median / s4.median : 0;
  state.counters["peak_MB"] = peak;
  state.counters["MB"] = static_cast<double>(m->tex_bytes) / 1e6;
  state.counters["peak_x_input"] = peak * 1048576.0 / static_cast<double>(std::max<std::size_t>(m->tex_bytes, 1));
}
// The generated file of 100 MiB and the real papers joined to 100 MiB.
BENCHMARK(BM_OneBigFileOnOneAndFourCores)
    ->Arg(4)
    ->Arg(7)
    ->ArgName("shape")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One core first, so that the all-core row can give its speed-up.
void program_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t s = 0; s < kShapes; ++s)
    for (std::int64_t cores : {kOneCore, kAllCores}) b->Args({s, cores});
  // Two rounds: each program once first.
  b->ArgNames({"shape", "one_core"})->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ChktexAndTamrow)->Apply(program_sizes);

}  // namespace
