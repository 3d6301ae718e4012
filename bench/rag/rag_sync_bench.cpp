// The retrieval index end to end, with a word-bag embedder standing in for
// the model so that what is measured is everything but the model:
//
// - BM_LibrarySync10k: the in-process library sync of 10,000 entries into a
//   fresh store (read every entry, plan, embed, write registry, full-text and
//   dense index, persist), with the share of each phase;
// - BM_LibraryResync10k: the same library synced again with nothing changed;
// - BM_RagQuery100k: one `rag query --hybrid --k 5` over 100,000 units:
//   open the store read-only, embed the query, check the stored models,
//   rank (dense, full text, fusion, rows) and format the rows, with the
//   share of each.
//
// - BM_RagQueryCommand100k: the built program's `rag query` over 100,000
//   units, process start to exit, with the tiny fixture model.
//
// Each reports p50_ms over its iterations and *_share counters (fractions of
// the summed phase time). Run briefly, e.g.
//   bench_rag_sync --benchmark_min_time=1x --benchmark_repetitions=1

#include "cite/library/entry_store.hpp"
#include "rag/fake_models.hpp"
#include "rag/index.hpp"
#include "rag/query.hpp"
#include "rag/registry.hpp"
#include "rag/sync.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace tamrow::rag {
namespace {

using Clock = std::chrono::steady_clock;
namespace sfs = std::filesystem;

constexpr std::size_t kEntries = 10000;
constexpr std::size_t kUnits = 100000;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The embedder's own time, kept apart from the engine's.
class TimedEmbedder final : public ml::Embedder {
 public:
  explicit TimedEmbedder(std::size_t dim) : inner_("bench-model", dim) {}
  ml::MlResult<std::vector<ml::Vector>> embed(std::span<const std::string> texts) const override {
    const auto t0 = Clock::now();
    auto out = inner_.embed(texts);
    spent_ms += ms_between(t0, Clock::now());
    return out;
  }
  std::size_t dim() const override { return inner_.dim(); }
  std::string_view model_name() const override { return inner_.model_name(); }
  mutable double spent_ms = 0;

 private:
  testing::BagEmbedder inner_;
};

const std::string kVocabulary[] = {"kernel", "graph",    "spectral", "bound",   "manifold", "operator", "wave",
                                   "energy", "estimate", "lattice",  "measure", "entropy",  "flow",     "curvature"};

std::string title_of(std::size_t i) {
  return fmt::format("{} {} {} number {}", kVocabulary[i % 14], kVocabulary[(i / 14) % 14], kVocabulary[(i / 196) % 14],
                     i);
}

struct Library {
  testing::TempDir dir;
  Library() {
    sfs::create_directories(dir / "entries");
    for (std::size_t i = 0; i < kEntries; ++i) {
      cite::Entry e;
      e.key = fmt::format("key{:05}", i);
      e.metadata.title = title_of(i);
      e.metadata.authors = {fmt::format("Author{}, A.", i % 97), "Second, S."};
      if (!cite::write_entry(dir.path(), e)) std::abort();
    }
  }
};

const Library& library() {
  static const Library lib;
  return lib;
}

void report(benchmark::State& state, std::vector<double>& totals, const std::vector<std::pair<const char*, double>>& phases) {
  std::sort(totals.begin(), totals.end());
  if (!totals.empty()) state.counters["p50_ms"] = totals[totals.size() / 2];
  double sum = 0;
  for (const auto& [name, ms] : phases) sum += ms;
  for (const auto& [name, ms] : phases) state.counters[std::string(name) + "_share"] = sum > 0 ? ms / sum : 0;
}

void BM_LibrarySync10k(benchmark::State& state) {
  const Library& lib = library();
  TimedEmbedder emb(retrieval::kEmbeddingDim);
  testing::TempDir work;
  std::vector<double> totals;
  double scan = 0, reconcile = 0, persist = 0, embed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sfs::remove_all(work / "rag");
    emb.spent_ms = 0;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto r = sync_library_corpus(emb, work / "rag", lib.dir.path(), true, false, {}, false);
    totals.push_back(ms_between(t0, Clock::now()));
    if (!r || r->added != kEntries) {
      state.SkipWithError(r ? "wrong count" : r.error().message().c_str());
      return;
    }
    scan += static_cast<double>(r->phase_ms->scan);
    reconcile += static_cast<double>(r->phase_ms->reconcile) - emb.spent_ms;
    embed += emb.spent_ms;
    persist += static_cast<double>(r->phase_ms->persist);
  }
  report(state, totals, {{"scan", scan}, {"reconcile_writes", reconcile}, {"embed", embed}, {"persist", persist}});
  state.counters["units"] = static_cast<double>(kEntries);
}

void BM_LibraryResync10k(benchmark::State& state) {
  const Library& lib = library();
  TimedEmbedder emb(retrieval::kEmbeddingDim);
  testing::TempDir work;
  if (!sync_library_corpus(emb, work / "rag", lib.dir.path(), true, false, {}, false)) std::abort();
  std::vector<double> totals;
  double scan = 0, reconcile = 0, persist = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = sync_library_corpus(emb, work / "rag", lib.dir.path(), true, false, {}, false);
    totals.push_back(ms_between(t0, Clock::now()));
    if (!r || r->unchanged != kEntries) {
      state.SkipWithError("resync changed something");
      return;
    }
    scan += static_cast<double>(r->phase_ms->scan);
    reconcile += static_cast<double>(r->phase_ms->reconcile);
    persist += static_cast<double>(r->phase_ms->persist);
  }
  report(state, totals, {{"scan", scan}, {"reconcile", reconcile}, {"persist", persist}});
}

struct BigStore {
  testing::TempDir dir;
  TimedEmbedder emb{retrieval::kEmbeddingDim};
  BigStore() {
    auto index = open_unified_index(dir / "rag");
    if (!index) std::abort();
    std::vector<UnitDraft> units;
    units.reserve(kUnits);
    for (std::size_t i = 0; i < kUnits; ++i) {
      units.push_back(build_unit(Corpus::Library, std::nullopt, "pdf_chunk", fmt::format("key{:05}", i / 10),
                                 static_cast<std::uint32_t>(i % 10), title_of(i) + " passage text of a chunk"));
    }
    if (!sync_corpus(**index, std::move(units), Corpus::Library, emb)) std::abort();
    if (!persist_unified_index(**index)) std::abort();
  }
};

UnitQuery query_of(const std::string& text) {
  UnitQuery q;
  q.text = text;
  q.top_k = 5;
  q.hybrid = true;
  return q;
}

void BM_RagQuery100k(benchmark::State& state) {
  static const BigStore store;
  std::vector<double> totals;
  double open = 0, embed = 0, model_check = 0, rank = 0, format = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto index = open_unified_index(store.dir / "rag", StoreAccess::ReadOnly);
    if (!index) {
      state.SkipWithError(index.error().message().c_str());
      return;
    }
    const auto t1 = Clock::now();
    // The query's embedding, timed on its own as the command's embedder
    // call would be; hybrid_query embeds again through the same model.
    const std::string text = fmt::format("{} {} bound", kVocabulary[i % 14], kVocabulary[(i + 3) % 14]);
    const std::string texts[] = {text};
    auto v = store.emb.embed_queries(texts);
    benchmark::DoNotOptimize(v);
    // The model check alone (hybrid_query runs it again; its time is taken
    // out of the ranking's below).
    const auto tc = Clock::now();
    if (!check_embedding_model(*(*index)->registry, store.emb.model_name(), std::nullopt)) {
      state.SkipWithError("model check failed");
      return;
    }
    const double check_ms = ms_between(tc, Clock::now());
    const auto t2 = Clock::now();
    const double before = store.emb.spent_ms;
    auto hits = hybrid_query(**index, store.emb, query_of(text));
    const double inner_embed = store.emb.spent_ms - before;
    const auto t3 = Clock::now();
    if (!hits || hits->size() != 5) {
      state.SkipWithError("query failed");
      return;
    }
    std::string out;
    for (const auto& h : *hits) {
      out += fmt::format("[{:.4f}] {}/{}  {}#{}\n    {}\n", h.score, corpus_name(h.corpus), h.kind, h.native_id, h.ord,
                         truncate_chars(h.excerpt, 120));
    }
    benchmark::DoNotOptimize(out);
    index->reset();
    const auto t4 = Clock::now();
    totals.push_back(ms_between(t0, t1) + ms_between(t2, t4) - inner_embed + ms_between(t1, tc));
    open += ms_between(t0, t1);
    embed += ms_between(t1, tc);
    model_check += check_ms;
    rank += ms_between(t2, t3) - inner_embed - check_ms;
    format += ms_between(t3, t4);
    ++i;
  }
  report(state, totals, {{"open", open}, {"embed", embed}, {"model_check", model_check}, {"rank", rank}, {"format_close", format}});
  state.counters["units"] = static_cast<double>(kUnits);
}

// The built `tamrow rag query --hybrid --k 5` as a user runs it, process
// start to exit, over 100,000 units, with the tiny real-format model of the
// test fixtures in the model cache (its vectors have 16 values, so the store
// is built at that size under the model's name).
void BM_RagQueryCommand100k(benchmark::State& state) {
  static testing::TempDir work;
  static const bool built = [] {
    const sfs::path model = work / "models" / "BAAI--bge-small-en-v1.5";
    sfs::create_directories(model);
    for (const char* f : {"tokenizer.json", "config.json", "model.safetensors"}) {
      sfs::copy_file(sfs::path(TAMROW_SOURCE_DIR) / "tests/ml/fixtures/bert-tiny" / f, model / f);
    }
    testing::BagEmbedder emb("bge-small-en-v1.5", 16);
    auto index = open_unified_index(work / "rag");
    if (!index) return false;
    std::vector<UnitDraft> units;
    units.reserve(kUnits);
    for (std::size_t i = 0; i < kUnits; ++i) {
      units.push_back(build_unit(Corpus::Library, std::nullopt, "pdf_chunk", fmt::format("key{:05}", i / 10),
                                 static_cast<std::uint32_t>(i % 10), title_of(i) + " passage text of a chunk"));
    }
    return sync_corpus(**index, std::move(units), Corpus::Library, emb).has_value() &&
           persist_unified_index(**index).has_value();
  }();
  if (!built) {
    state.SkipWithError("could not build the store");
    return;
  }
  testing::Harness h;
  h.set_env("TAMROW_MODEL_CACHE", (work / "models").string());
  h.set_env("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
  std::vector<double> totals;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string text = fmt::format("{} {} bound", kVocabulary[i % 14], kVocabulary[(i + 3) % 14]);
    const auto t0 = Clock::now();
    auto r = h.run({{"--format", "json", "rag", "--rag-dir", (work / "rag").string(), "query", text, "--hybrid", "--k",
                     "5"}});
    totals.push_back(ms_between(t0, Clock::now()));
    if (r.exit_code != 0) {
      state.SkipWithError(r.err.c_str());
      return;
    }
    ++i;
  }
  report(state, totals, {});
  state.counters["units"] = static_cast<double>(kUnits);
}

BENCHMARK(BM_LibrarySync10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LibraryResync10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RagQuery100k)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_RagQueryCommand100k)->Unit(benchmark::kMillisecond)->Iterations(11);

}  // namespace
}  // namespace tamrow::rag
