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
//   BM_Listing/command       `cite list` (whole, by title, by author, its
//                            first ten entries) and
//                            `cite status` on a library of 100,000 entries
//                            whose index answers for its entry directory;
//                            min_s, median_s and max_s of five runs.
//
//   BM_CheckProject/state    `cite check-project` of a paper citing 2,000
//                            works of a library of 50,000 entries (and 200
//                            keys it lacks), with the index answering for
//                            the entry directory (`current`) or behind it
//                            by one entry file replaced by hand (`stale`);
//                            min_s, median_s and max_s of five runs.
//   BM_StatusProject         `cite status --project` of that paper against
//                            that library, the index answering for it;
//                            min_s, median_s and max_s of five runs.
//
//   BM_Scale/records         a library of `records` works the size a lab's
//                            library or a bibliography export reaches, the
//                            way a user builds and keeps it: `cite init
//                            --from` a generated .bib of realistic records
//                            (several authors each, accents, braces, math,
//                            DOIs on 60 %, abstracts), `ingest` of the same
//                            file again, `ingest` of one new record, `list`
//                            and `doctor`. Each step's wall time (`*_s`) and
//                            the program's peak resident memory
//                            (`*_rss_mb`) are counters.
//
//   BM_ImportBesidePybtex/records
//                            `cite init --from` the realistic .bib of BM_Scale
//                            into a new library, and pybtex (Debian's
//                            python3-pybtex) parsing the same file, in turn,
//                            CITE_STORE_ROUNDS rounds (default 3), the one
//                            that goes first changing from round to round:
//                            min, median and max of each (`tamrow_*_s`,
//                            `pybtex_*_s`) and the ratio of the medians
//                            (`ratio`). Each round starts with nothing left
//                            to write out (the last round's library is
//                            removed and synced untimed). Without pybtex the
//                            row is skipped, saying so.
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

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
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

// `accepted` lists the exit codes of a run that did its work (a check whose
// verdict is not clean exits non-zero); `env` is set beside HOME.
Run run_tamrow(const std::filesystem::path& library, const std::filesystem::path& home,
               std::vector<std::string> args, bool count, const std::vector<int>& accepted = {0},
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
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
  opts.env_set.insert(opts.env_set.end(), env.begin(), env.end());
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
  const bool accepted_exit = result->exit_code && std::find(accepted.begin(), accepted.end(), *result->exit_code) != accepted.end();
  if (result->timed_out || result->output_capped || result->cancelled || !accepted_exit) {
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

// A library of `size` entries written straight through the entry store (one
// batch), every 500th a second record of the work before it so that doctor
// has groups to report; a title in 40 carries TeX accents. Made once per
// process and size.
std::filesystem::path write_library(const std::filesystem::path& library, int size);

const std::filesystem::path& whole_library() {
  static testing::TempDir dir;
  static const std::filesystem::path library = write_library(dir.path() / "lib", kWholeLibrary);
  return library;
}

std::filesystem::path write_library(const std::filesystem::path& library, int size) {
  for (const char* sub : {"entries", "pdfs", "supplements", "embeddings"})
    std::filesystem::create_directories(library / sub);
  std::vector<fs::BatchFile> files;
  const UtcTime now{1700000000, 0};
  for (int i = 0; i < size; ++i) {
    const int work = i % 500 == 499 ? i - 1 : i;
    Metadata m;
    m.type = EntryType::article;
    m.title = fmt::format("Study {} of Deep Networks in Setting {}{}", work, work % 13,
                          work % 40 == 0 ? " f{\\\"u}r Tr{\\\"a}ger" : "");
    m.authors = {fmt::format("Author{}, Ann", work % 997), fmt::format("Second{}, Bo", work % 31)};
    m.year = static_cast<std::uint32_t>(1970 + work % 50);
    m.journal = fmt::format("Journal {}", work % 50);
    if (i % 3 == 0) m.doi = fmt::format("10.5555/bench.{}", work);
    Entry e = new_entry(fmt::format("author{}-{}-stu-{}", work % 997, 1970 + work % 50, i), std::move(m),
                        AuditStatus::pending_doi, DiscoveredBy::legacy_import, MetadataSource::bib_file, now);
    auto file = entry_batch_file(library, e);
    if (!file) return {};
    files.push_back(std::move(*file));
  }
  if (auto w = fs::write_files_atomic(files); !w.status) return {};
  return library;
}

// The runs' seconds as counters: the least, the median and the most, beside
// the library's size.
void report_seconds(benchmark::State& state, std::vector<double> seconds, int entries) {
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  state.counters["entries"] = entries;
  state.counters["min_s"] = seconds.front();
  state.counters["median_s"] = seconds[seconds.size() / 2];
  state.counters["max_s"] = seconds.back();
}

constexpr int kListedLibrary = 100'000;

// `cite list` (whole, and searched by title and by author) and `cite
// status` on a library of kListedLibrary entries whose index answers for
// the entry directory: the state every command that files entries leaves,
// in which these answer from the index without a look at any entry file.
// Five runs each; the counters are their least, median and greatest wall
// time in seconds.
void BM_Listing(benchmark::State& state, std::vector<std::string> args) {
  static testing::TempDir dir;
  static const std::filesystem::path library = write_library(dir.path() / "lib", kListedLibrary);
  if (library.empty()) {
    state.SkipWithError("the library could not be written");
    return;
  }
  testing::TempDir home;
  // A reindex records the directory's stamp only once it is older than the
  // file system clock's tick: the writes above are given time to settle.
  static const bool warmed = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return run_tamrow(library, home.path(), {"reindex"}, false).ok;
  }();
  if (!warmed) {
    state.SkipWithError("the first reindex failed");
    return;
  }
  std::vector<double> seconds;
  for (auto _ : state) {
    Run r = run_tamrow(library, home.path(), args, false);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    seconds.push_back(r.seconds);
  }
  report_seconds(state, std::move(seconds), kListedLibrary);
}

constexpr int kCheckedLibrary = 50'000;
constexpr int kCitedWorks = 2'000;

// A paper citing kCitedWorks works of the library by the keys of its own
// .bib, whose records carry each work's title, names and year as the
// library's entry does (every third its DOI too), beside 100 records of
// works the library lacks and 100 keys its .bib lacks.
std::filesystem::path write_citing_project(const std::filesystem::path& project) {
  std::string bib, cites;
  std::vector<std::string> keys;
  for (int n = 0; n < kCitedWorks; ++n) {
    const int i = n * (kCheckedLibrary / kCitedWorks) + 7;
    const int work = i % 500 == 499 ? i - 1 : i;
    bib += fmt::format(
        "@article{{cited{0},\n  author = {{Author{1}, Ann and Second{2}, Bo}},\n"
        "  title = {{Study {3} of Deep Networks in Setting {4}{5}}},\n  journal = {{Journal {6}}},\n  year = {{{7}}},\n"
        "{8}}}\n\n",
        n, work % 997, work % 31, work, work % 13, work % 40 == 0 ? " f{\\\"u}r Tr{\\\"a}ger" : "", work % 50,
        1970 + work % 50, i % 3 == 0 ? fmt::format("  doi = {{10.5555/bench.{}}},\n", work) : std::string());
    keys.push_back(fmt::format("cited{}", n));
  }
  for (int n = 0; n < 100; ++n) {
    bib += fmt::format("@article{{absent{0},\n  author = {{Nobody{0}, Zed}},\n  title = {{Unheld work {0}}},\n"
                       "  year = {{2001}},\n}}\n\n",
                       n);
    keys.push_back(fmt::format("absent{}", n));
    keys.push_back(fmt::format("nobib{}", n));
  }
  for (std::size_t k = 0; k < keys.size(); k += 4) {
    std::string group;
    for (std::size_t j = k; j < std::min(keys.size(), k + 4); ++j) group += (group.empty() ? "" : ",") + keys[j];
    cites += fmt::format("Paragraph {}. Earlier work shows this~\\cite{{{}}}.\n\n", k, group);
  }
  if (write_text(project / "latex" / "refs.bib", bib).empty()) return {};
  if (write_text(project / "latex" / "main.tex",
                 "\\documentclass{article}\n\\begin{document}\n" + cites + "\\bibliography{refs}\n\\end{document}\n")
          .empty())
    return {};
  return project;
}

// `cite check-project` of that paper against a library of kCheckedLibrary
// entries, registries and the model hub at a closed port: what is timed is
// the reading of the sources and the library's look-ups (no model is
// there to score with). `current`: the index answers for the entry
// directory. `stale`: before each run one entry file is replaced by hand
// (through a temporary and a rename), so the run first brings the index in
// step. Five runs; min_s, median_s and max_s.
// That paper and that library, written once for every row that reads
// them, the index brought in step; empty paths when they could not be.
struct CheckedPaper {
  std::filesystem::path library, project;
  std::string failed;
};

const CheckedPaper& checked_paper() {
  static testing::TempDir dir;
  static const CheckedPaper paper = [] {
    CheckedPaper p{write_library(dir.path() / "lib", kCheckedLibrary), write_citing_project(dir.path() / "paper"), {}};
    if (p.library.empty() || p.project.empty()) {
      p.failed = "the library or the paper could not be written";
      return p;
    }
    testing::TempDir home;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!run_tamrow(p.library, home.path(), {"reindex"}, false).ok) p.failed = "the first reindex failed";
    return p;
  }();
  return paper;
}

void BM_CheckProject(benchmark::State& state, bool stale) {
  const CheckedPaper& paper = checked_paper();
  if (!paper.failed.empty()) {
    state.SkipWithError(paper.failed.c_str());
    return;
  }
  const std::filesystem::path& library = paper.library;
  const std::filesystem::path& project = paper.project;
  testing::TempDir home;
  const std::vector<std::pair<std::string, std::string>> env{
      {"TAMROW_MODEL_HUB", "http://127.0.0.1:9"}, {"TAMROW_MODEL_CACHE", (home.path() / "no-models").string()}};
  // Exit 11: nothing could be checked for want of text and models, the
  // verdict such a run gives.
  const std::vector<int> accepted{0, 1, 11};
  const std::filesystem::path replaced = library / "entries" / "author7-1977-stu-7.toml";
  std::vector<double> seconds;
  for (auto _ : state) {
    if (stale) {
      state.PauseTiming();
      auto text = fs::read_file(replaced);
      const bool rewritten = text && fs::write_file_atomic(replaced, *text).has_value();
      state.ResumeTiming();
      if (!rewritten) {
        state.SkipWithError("the entry file could not be replaced");
        return;
      }
    }
    Run r = run_tamrow(library, home.path(), {"check-project", "--format", "json", project.string()}, false, accepted,
                       env);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    seconds.push_back(r.seconds);
  }
  report_seconds(state, std::move(seconds), kCheckedLibrary);
}

// `cite status --project` of that paper, whose keys are no entry's: each is
// looked up among the .bib keys the library's works were imported under,
// as the index holds them. Five runs; min_s, median_s and max_s.
void BM_StatusProject(benchmark::State& state) {
  const CheckedPaper& paper = checked_paper();
  if (!paper.failed.empty()) {
    state.SkipWithError(paper.failed.c_str());
    return;
  }
  testing::TempDir home;
  std::vector<double> seconds;
  for (auto _ : state) {
    Run r = run_tamrow(paper.library, home.path(), {"status", "--project", paper.project.string()}, false);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    seconds.push_back(r.seconds);
  }
  report_seconds(state, std::move(seconds), kCheckedLibrary);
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

// ---- a library at scale --------------------------------------------------

// A small deterministic generator, so every run sees the same file.
struct Draw {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  template <typename T, std::size_t N>
  const T& pick(const T (&list)[N]) {
    return list[next() % N];
  }
};

constexpr const char* kFamilies[] = {
    "M{\\\"u}ller", "Garc{\\'\\i}a", "O'Neil", "Nguyen", "Smith", "Kowalczyk", "Dvo{\\v{r}}{\\'a}k", "Chen",
    "Schr{\\\"o}dinger", "Okonkwo", "Haddad", "Ivanova", "Lef{\\`e}vre", "Tanaka", "{van der Berg}", "Rossi",
    "S{\\o}rensen", "Eriksson", "Papadopoulos", "Zhang", "Mont{\\'u}far", "Byrne", "Al-Rashid", "Novak"};
constexpr const char* kGivens[] = {"Ann", "J{\\\"u}rgen", "Mar{\\'\\i}a", "Bo", "Siobh{\\'a}n", "Wei", "Kofi", "Elena",
                                   "Pierre", "Yuki", "Lars", "Chidi", "Ana Lu{\\'\\i}sa", "Tom{\\'a}{\\v{s}}"};
constexpr const char* kSyllables[] = {"ka", "ber", "{\\\"o}", "lin", "ma", "st", "ro", "{\\'e}", "vi", "ch",
                                      "an", "dr", "so", "tu", "{\\v{z}}", "el", "ny", "ha", "gr", "om"};
constexpr const char* kTopics[] = {"Stability", "Convergence", "Sparse Recovery", "Bayesian Inference", "Graph Neural Networks",
                                   "Random Matrices", "Optimal Transport", "Mixing Times", "Tensor Decompositions",
                                   "Stochastic Gradient Descent", "Kernel Methods", "Ergodic Theory", "Compressed Sensing"};
constexpr const char* kObjects[] = {"$\\alpha$-Stable Processes", "{Hilbert} Spaces", "Deep Residual Networks",
                                    "$L^p$ Estimates", "Markov Chains", "the {Ising} Model", "{Gaussian} Processes",
                                    "Low-Rank Matrices", "Diffusion Models", "Spectral Clustering"};
constexpr const char* kVenues[] = {"Journal of Machine Learning Research", "Annals of Statistics",
                                   "Communications in Mathematical Physics", "IEEE Transactions on Information Theory",
                                   "Probability Theory and Related Fields", "SIAM Journal on Numerical Analysis"};
constexpr const char* kConferences[] = {"Proceedings of the 38th International Conference on Machine Learning",
                                        "Advances in Neural Information Processing Systems 34",
                                        "Proceedings of the {ACM} Symposium on Theory of Computing"};
constexpr const char* kWords[] = {"we",       "show",      "that",    "the",     "estimator",  "converges", "under",
                                  "mild",     "conditions", "and",    "give",    "rates",      "matching",  "lower",
                                  "bounds",   "experiments", "confirm", "theory", "$O(n^{-1/2})$", "for",  "a",
                                  "class",    "of",        "models",  "including", "{Bayesian}", "networks", "with"};

// `n` distinct works numbered from `first`, about 550 bytes each.
std::string realistic_bib(int first, int n) {
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * 600);
  for (int i = first; i < first + n; ++i) {
    Draw d{static_cast<std::uint64_t>(i) * 2654435761ULL + 7};
    const int kind = static_cast<int>(d.next() % 10);  // 0-5 article, 6-8 inproceedings, 9 book
    const char* type = kind < 6 ? "article" : kind < 9 ? "inproceedings" : "book";
    std::string authors;
    const int count = 1 + static_cast<int>(d.next() % 5);
    // First authors are many (their surname and the year group works for
    // review), co-authors a common few.
    std::string first_family = "B";
    for (int syllable = 0; syllable < 3; ++syllable) first_family += d.pick(kSyllables);
    authors += fmt::format("{}, {}", first_family, d.pick(kGivens));
    for (int a = 1; a < count; ++a) authors += fmt::format(" and {}, {}", d.pick(kFamilies), d.pick(kGivens));
    std::string abstract;
    const int words = 25 + static_cast<int>(d.next() % 30);
    for (int w = 0; w < words; ++w) {
      if (w > 0) abstract += ' ';
      abstract += d.pick(kWords);
    }
    out += fmt::format("@{}{{w{},\n  author = {{{}}},\n  title = {{On {} of {}: Case {}}},\n", type, i, authors,
                       d.pick(kTopics), d.pick(kObjects), i);
    if (kind < 6)
      out += fmt::format("  journal = {{{}}},\n  volume = {{{}}},\n  number = {{{}}},\n", d.pick(kVenues),
                         1 + d.next() % 60, 1 + d.next() % 12);
    else if (kind < 9)
      out += fmt::format("  booktitle = {{{}}},\n", d.pick(kConferences));
    else
      out += fmt::format("  publisher = {{Springer}},\n  isbn = {{978-3-{:05}-{:03}-0}},\n", i % 100000, i % 1000);
    out += fmt::format("  year = {{{}}},\n  pages = {{{}--{}}},\n", 1960 + d.next() % 64, i % 900, i % 900 + 14);
    if (d.next() % 10 < 6) out += fmt::format("  doi = {{10.5555/scale.{}}},\n", i);
    out += fmt::format("  abstract = {{{}}}\n}}\n\n", abstract);
  }
  return out;
}

struct Measured {
  bool ok = false;
  double seconds = 0;
  double peak_mb = 0;
  std::string error;
};

// One run of the program as its own child, timed, with the child's peak
// resident memory as the kernel counted it.
Measured run_measured(const std::filesystem::path& library, const std::filesystem::path& home,
                      const std::vector<std::string>& args) {
  std::vector<std::string> argv{program(), "cite", "--library", library.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string home_env = "HOME=" + home.string();
  const std::string config_env = "XDG_CONFIG_HOME=" + (home / "config").string();
  const std::filesystem::path err_path = home / "stderr.txt";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::putenv(const_cast<char*>(home_env.c_str()));
    ::putenv(const_cast<char*>(config_env.c_str()));
    const int null = ::open("/dev/null", O_WRONLY);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null >= 0) ::dup2(null, 1);
    if (err >= 0) ::dup2(err, 2);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  Measured m;
  if (pid < 0) {
    m.error = "fork failed";
    return m;
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    m.error = "wait4 failed";
    return m;
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    auto err = fs::read_file(err_path);
    m.error = fmt::format("{} failed (status {}): {}", args.front(), status, err ? err->substr(0, 300) : "");
    return m;
  }
  m.ok = true;
  return m;
}

void BM_Scale(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  for (auto _ : state) {
    testing::TempDir dir;
    const auto root = dir.path();
    const auto library = root / "lib";
    const auto bib = write_text(root / "export" / "export.bib", realistic_bib(0, records));
    const auto one = write_text(root / "one" / "one.bib", realistic_bib(records, 1));
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"init", {"init", "--from", bib.string()}},
        {"reimport", {"ingest", "--from", bib.string()}},
        {"one", {"ingest", "--from", one.string()}},
        {"list", {"list"}},
        {"doctor", {"doctor"}},
    };
    for (const auto& [name, args] : steps) {
      const Measured m = run_measured(library, root, args);
      if (!m.ok) {
        state.SkipWithError(m.error.c_str());
        return;
      }
      state.counters[name + "_s"] = m.seconds;
      state.counters[name + "_rss_mb"] = m.peak_mb;
    }
    state.PauseTiming();
    auto keys = list_entry_keys(library);
    if (!keys || keys->size() != static_cast<std::size_t>(records + 1)) {
      state.SkipWithError(fmt::format("library holds {} entries, not {}", keys ? keys->size() : 0, records + 1).c_str());
      return;
    }
    state.counters["bib_mb"] = static_cast<double>(std::filesystem::file_size(bib)) / (1024.0 * 1024.0);
    state.ResumeTiming();
  }
}

// Whether Debian's pybtex is there to parse beside the import.
bool pybtex_present() {
  proc::RunOptions opts;
  opts.argv = {"/usr/bin/python3", "-c", "import pybtex.database"};
  opts.stdout_mode = proc::Output::Null;
  opts.stderr_mode = proc::Output::Null;
  auto r = proc::run(opts);
  return r && r->success();
}

// pybtex's parse of `bib`, timed as a user would start it.
Measured run_pybtex(const std::filesystem::path& bib) {
  proc::RunOptions opts;
  opts.argv = {"/usr/bin/python3", "-c",
               "import sys\nfrom pybtex.database import parse_file\nprint(len(parse_file(sys.argv[1]).entries))",
               bib.string()};
  opts.stdout_mode = proc::Output::Capture;
  opts.stderr_mode = proc::Output::Capture;
  opts.timeout = std::chrono::minutes(30);
  const auto start = std::chrono::steady_clock::now();
  auto r = proc::run(opts);
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r || !r->success()) {
    m.error = fmt::format("pybtex failed: {}", r ? r->err.substr(0, 300) : r.error().message());
    return m;
  }
  m.ok = true;
  return m;
}

int rounds_setting() {
  const char* env = std::getenv("CITE_STORE_ROUNDS");
  return std::max(1, env != nullptr ? std::atoi(env) : 3);
}

void BM_ImportBesidePybtex(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  if (!pybtex_present()) {
    state.SkipWithError("pybtex is not installed (Debian package python3-pybtex): the peer rows are skipped");
    return;
  }
  testing::TempDir dir;
  const auto bib = write_text(dir.path() / "export" / "export.bib", realistic_bib(0, records));
  ::sync();  // the file written above, as the removals below
  const int rounds = rounds_setting();
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      const auto library = dir.path() / fmt::format("lib{}", round);
      auto tamrow_turn = [&] {
        const Measured m = run_measured(library, dir.path(), {"init", "--from", bib.string()});
        if (!m.ok) return m.error;
        ours.push_back(m.seconds);
        return std::string();
      };
      auto pybtex_turn = [&] {
        const Measured m = run_pybtex(bib);
        if (!m.ok) return m.error;
        theirs.push_back(m.seconds);
        return std::string();
      };
      std::string failed = round % 2 == 0 ? tamrow_turn() : pybtex_turn();
      if (failed.empty()) failed = round % 2 == 0 ? pybtex_turn() : tamrow_turn();
      if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
      }
      state.PauseTiming();
      auto keys = list_entry_keys(library);
      if (!keys || keys->size() != static_cast<std::size_t>(records)) {
        state.SkipWithError(
            fmt::format("library holds {} entries, not {}", keys ? keys->size() : 0, records).c_str());
        return;
      }
      std::filesystem::remove_all(library);
      // Flushed here, outside the timing: the import syncs its file system
      // once, and would otherwise pay for writing out this removal of the
      // last turn's thousands of files.
      ::sync();
      state.ResumeTiming();
    }
  }
  auto put = [&](const std::string& name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    state.counters[name + "_min_s"] = v.front();
    state.counters[name + "_median_s"] = v[v.size() / 2];
    state.counters[name + "_max_s"] = v.back();
    return v[v.size() / 2];
  };
  const double a = put("tamrow", ours);
  const double b = put("pybtex", theirs);
  state.counters["ratio"] = a / b;
  state.counters["rounds"] = rounds;
}

BENCHMARK(BM_ImportBesidePybtex)
    ->ArgNames({"records"})
    ->Arg(5'000)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_Scale)->ArgNames({"records"})->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_WholeLibrary, doctor, std::vector<std::string>{"doctor"})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeLibrary, reindex, std::vector<std::string>{"reindex"})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeLibrary, list, std::vector<std::string>{"list"})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeLibrary, status, std::vector<std::string>{"status"})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_Listing, list, std::vector<std::string>{"list"})
    ->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Listing, list_title, std::vector<std::string>{"list", "--title", "fur trager"})
    ->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Listing, list_author, std::vector<std::string>{"list", "--author", "author996"})
    ->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Listing, list_limit, std::vector<std::string>{"list", "--limit", "10"})
    ->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Listing, status, std::vector<std::string>{"status"})
    ->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_CheckProject, current, false)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CheckProject, stale, true)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusProject)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamrow::cite
