// The library commands at scale, timed the way a user meets them: the built
// `tamrow` program run on a library in the system's temporary directory
// (TMPDIR; point it at a disk to count the cost of syncing).
//
//   BM_Ingest/records/held   `cite ingest --from new.bib` of generated
//                            records without DOI, ISBN or PDF (every one
//                            goes through the identity comparison) into a
//                            library already holding `held` entries.
//   BM_WholeLibrary/command  `cite doctor`, `reindex`, `list` and `status`
//                            on a library of 20,000 entries, a few of them
//                            duplicates.
//
// Counters: per_record_us is the wall time per imported record, entries the
// library's size afterwards. With CITE_STORE_COUNT_SYNCS=1 each timed
// command runs under strace, and `syncs` counts its fsync, fdatasync and
// syncfs calls (the times then include strace's overhead). TAMROW_PROGRAM in
// the environment runs another build of the program, e.g. an older one for
// before-and-after figures.

#include "base/files.hpp"
#include "base/process.hpp"
#include "cite/library/entry_store.hpp"

#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tamrow::cite {
namespace {

std::string program() {
  const char* env = std::getenv("TAMROW_PROGRAM");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(TAMROW_PROGRAM);
}

bool counting_syncs() {
  const char* env = std::getenv("CITE_STORE_COUNT_SYNCS");
  return env != nullptr && std::string(env) == "1";
}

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

struct Run {
  bool ok = false;
  double seconds = 0;
  long syncs = -1;  // counted only under strace
  std::string error;
};

// Sums the calls column of strace -c's rows for the sync calls.
long syncs_in(const std::string& summary) {
  long total = 0;
  std::size_t pos = 0;
  while (pos < summary.size()) {
    std::size_t end = summary.find('\n', pos);
    if (end == std::string::npos) end = summary.size();
    const std::string line = summary.substr(pos, end - pos);
    pos = end + 1;
    for (const char* name : {" fsync", " fdatasync", " syncfs"}) {
      if (!line.ends_with(name)) continue;
      // % time, seconds, usecs/call, calls, [errors,] syscall
      std::vector<std::string> cols;
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) cols.push_back(line.substr(i, j - i));
        i = j;
      }
      if (cols.size() >= 5) total += std::strtol(cols[3].c_str(), nullptr, 10);
    }
  }
  return total;
}

Run run_tamrow(const std::filesystem::path& library, const std::filesystem::path& home,
               std::vector<std::string> args, bool count) {
  proc::RunOptions opts;
  const std::filesystem::path summary = home / "strace.txt";
  if (count) {
    opts.argv = {"strace", "-f", "-c", "-o", summary.string(), "-e", "trace=fsync,fdatasync,syncfs"};
  }
  opts.argv.push_back(program());
  opts.argv.push_back("cite");
  opts.argv.push_back("--library");
  opts.argv.push_back(library.string());
  for (auto& a : args) opts.argv.push_back(std::move(a));
  opts.env_set = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "config").string()}};
  opts.stdout_mode = proc::Output::Null;
  opts.stderr_mode = proc::Output::Capture;
  opts.timeout = std::chrono::minutes(60);
  const auto start = std::chrono::steady_clock::now();
  auto result = proc::run(opts);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    r.error = result.error().message();
    return r;
  }
  if (!result->success()) {
    r.error = fmt::format("{} failed: {}", opts.argv[count ? 7 : 0], result->err.substr(0, 300));
    return r;
  }
  if (count) {
    auto text = fs::read_file(summary);
    if (text) r.syncs = syncs_in(*text);
  }
  r.ok = true;
  return r;
}

std::filesystem::path write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  if (auto w = fs::write_file_atomic(path, text); !w) return {};
  return path;
}

void BM_Ingest(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const int held = static_cast<int>(state.range(1));
  const bool count = counting_syncs();
  // Removed after timing ends, so deleting the files is not measured.
  std::vector<std::unique_ptr<testing::TempDir>> dirs;
  double seconds = 0;
  long syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dirs.push_back(std::make_unique<testing::TempDir>());
    const auto root = dirs.back()->path();
    const auto library = root / "lib";
    if (held > 0) {
      const auto old = write_text(root / "old" / "old.bib", generated_bib(1'000'000, held));
      Run setup = run_tamrow(library, root, {"ingest", "--from", old.string()}, false);
      if (!setup.ok) {
        state.SkipWithError(setup.error.c_str());
        return;
      }
    }
    const auto bib = write_text(root / "new" / "new.bib", generated_bib(0, records));
    state.ResumeTiming();
    Run timed = run_tamrow(library, root, {"ingest", "--from", bib.string()}, count);
    if (!timed.ok) {
      state.SkipWithError(timed.error.c_str());
      return;
    }
    seconds += timed.seconds;
    syncs += timed.syncs;
    state.PauseTiming();
    auto keys = list_entry_keys(library);
    if (!keys || keys->size() != static_cast<std::size_t>(records + held)) {
      state.SkipWithError(fmt::format("library holds {} entries, not {}", keys ? keys->size() : 0, records + held).c_str());
      return;
    }
    state.ResumeTiming();
  }
  state.counters["per_record_us"] =
      benchmark::Counter(seconds * 1e6 / (static_cast<double>(records) * static_cast<double>(state.iterations())));
  state.counters["entries"] = static_cast<double>(records + held);
  if (count) state.counters["syncs"] = static_cast<double>(syncs) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Ingest)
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

constexpr int kWholeLibrary = 20'000;

// A library of kWholeLibrary entries written straight through the entry
// store (one batch), every 500th a second record of the work before it so
// that doctor has groups to report. Made once per process.
const std::filesystem::path& whole_library() {
  static testing::TempDir dir;
  static std::filesystem::path library;
  if (!library.empty()) return library;
  library = dir.path() / "lib";
  for (const char* sub : {"entries", "pdfs", "supplements", "embeddings"})
    std::filesystem::create_directories(library / sub);
  std::vector<fs::BatchFile> files;
  const UtcTime now{1700000000, 0};
  for (int i = 0; i < kWholeLibrary; ++i) {
    const int work = i % 500 == 499 ? i - 1 : i;
    Metadata m;
    m.type = EntryType::article;
    m.title = fmt::format("Study {} of Deep Networks in Setting {}", work, work % 13);
    m.authors = {fmt::format("Author{}, Ann", work % 997), fmt::format("Second{}, Bo", work % 31)};
    m.year = static_cast<std::uint32_t>(1970 + work % 50);
    m.journal = fmt::format("Journal {}", work % 50);
    if (i % 3 == 0) m.doi = fmt::format("10.5555/bench.{}", work);
    Entry e = new_entry(fmt::format("author{}-{}-stu-{}", work % 997, 1970 + work % 50, i), std::move(m),
                        AuditStatus::pending_doi, DiscoveredBy::legacy_import, MetadataSource::bib_file, now);
    auto file = entry_batch_file(library, e);
    if (!file) return library = std::filesystem::path();
    files.push_back(std::move(*file));
  }
  if (auto w = fs::write_files_atomic(files); !w.status) library = std::filesystem::path();
  return library;
}

void BM_WholeLibrary(benchmark::State& state, std::vector<std::string> args) {
  const auto& library = whole_library();
  if (library.empty()) {
    state.SkipWithError("the library could not be written");
    return;
  }
  testing::TempDir home;
  const bool count = counting_syncs();
  // The index is built once before timing, as any earlier command leaves it.
  if (Run warm = run_tamrow(library, home.path(), {"reindex"}, false); !warm.ok) {
    state.SkipWithError(warm.error.c_str());
    return;
  }
  long syncs = 0;
  for (auto _ : state) {
    Run r = run_tamrow(library, home.path(), args, count);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    syncs += r.syncs;
  }
  state.counters["entries"] = kWholeLibrary;
  if (count) state.counters["syncs"] = static_cast<double>(syncs) / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_WholeLibrary, doctor, std::vector<std::string>{"doctor"})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeLibrary, reindex, std::vector<std::string>{"reindex"})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeLibrary, list, std::vector<std::string>{"list"})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeLibrary, status, std::vector<std::string>{"status"})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamrow::cite
