// Dense top-10 over 100,000 vectors of 384 dimensions (4-bit scan against a
// plain float32 exact scan written here), and the store side of a hybrid
// query over 100,000 units: registry filter, dense search, full-text search,
// fusion and reading the rows back. Each benchmark reports the median
// (p50_ms) and the 99th percentile (p99_ms) of its iterations; "threads" is
// how many cores one query may use.
//
// The dense benchmarks run on two sets of 100,000 unit vectors: random ones
// (the easy case for a quantiser) and a clustered, anisotropic set shaped
// like sentence embeddings (tests/support/clustered_vectors.hpp: 1,000
// clusters of Zipf sizes, a decaying spectrum in a random basis, a shared
// mean direction, seed 20261217; queries alternate paraphrases of stored
// vectors and topics near a cluster's centre). Each is measured with the
// current codes, with the first file format's and with the second's (evenly
// spread levels); an index loaded from an empty file of an older format keeps
// encoding that way. BM_DenseRecall reports recall@10 against an exact float
// scan, overall and for each kind of query.
//
// BM_DenseTop10BesideFaiss runs an approximate peer on the same vectors:
// Faiss's flat scalar quantisers (4 and 8 bits) through
// bench/rag/faiss_peer.py, in rounds that alternate with tamrow's search.
//
// Run briefly on a shared machine, e.g.
//   bench_rag --benchmark_min_time=0.3 --benchmark_filter=Dense

#include "rag/fuse.hpp"
#include "rag/index.hpp"
#include "retrieval/dense.hpp"
#include "retrieval/tvim.hpp"

#include "support/clustered_vectors.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamrow::rag {
namespace {

constexpr std::size_t kVectors = 100000;
constexpr std::size_t kDim = retrieval::kEmbeddingDim;
constexpr std::size_t kK = 10;

std::vector<float> random_unit_vectors(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n * kDim);
  for (std::size_t i = 0; i < n; ++i) {
    double norm = 0;
    for (std::size_t j = 0; j < kDim; ++j) {
      out[i * kDim + j] = normal(rng);
      norm += static_cast<double>(out[i * kDim + j]) * out[i * kDim + j];
    }
    for (std::size_t j = 0; j < kDim; ++j) out[i * kDim + j] /= static_cast<float>(std::sqrt(norm));
  }
  return out;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Data {
  std::vector<float> vectors = random_unit_vectors(kVectors, 1);
  std::vector<float> queries = random_unit_vectors(64, 2);
  std::unique_ptr<retrieval::DenseBackend> dense;
  double bytes_per_vector_resident = 0;
  double bytes_per_vector_file = 0;

  Data() {
    std::vector<std::uint64_t> ids(kVectors);
    for (std::size_t i = 0; i < kVectors; ++i) ids[i] = i * 2654435761u;
    const std::size_t before = resident_bytes();
    dense = retrieval::new_dense_backend();
    if (!dense->add(ids, vectors)) std::abort();
    bytes_per_vector_resident = static_cast<double>(resident_bytes() - before) / kVectors;
    bytes_per_vector_file = static_cast<double>(tvim_file_bytes()) / kVectors;
  }

  std::size_t tvim_file_bytes() const {
    const std::size_t k = dense->quantiser().centroids;
    return retrieval::tvim::kHeaderBytes + retrieval::tvim::kQuantiserHeaderBytes + retrieval::tvim::kGenerationBytes +
           k * kDim * 4 +
           kVectors * (8 + 16 + kDim / 2);
  }

  std::span<const float> query(std::size_t i) const { return {queries.data() + (i % 64) * kDim, kDim}; }
};

const Data& data() {
  static const Data d;
  return d;
}

unsigned threads_arg(const benchmark::State& state) {
  return state.range(0) == 0 ? std::max(1u, std::thread::hardware_concurrency())
                             : static_cast<unsigned>(state.range(0));
}

void report_p50(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

template <class F>
void timed(benchmark::State& state, F&& body) {
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body(i++);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report_p50(state, ms);
}

void BM_DenseTop10_4bit(benchmark::State& state) {
  const Data& d = data();
  const unsigned threads = threads_arg(state);
  d.dense->set_search_threads(threads);
  timed(state, [&](std::size_t i) {
    auto hits = d.dense->search(d.query(i), kK);
    benchmark::DoNotOptimize(hits);
  });
  state.counters["threads"] = threads;
  state.counters["bytes_per_vector_resident"] = d.bytes_per_vector_resident;
  state.counters["bytes_per_vector_file"] = d.bytes_per_vector_file;
}
BENCHMARK(BM_DenseTop10_4bit)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);

// The straightforward exact scan: one dot product per stored float vector,
// a bounded heap for the top 10, rows split over threads like the 4-bit scan.
void BM_DenseTop10_Float32(benchmark::State& state) {
  const Data& d = data();
  const unsigned threads = threads_arg(state);
  auto scan = [&](std::span<const float> q, std::size_t begin, std::size_t end,
                  std::vector<std::pair<float, std::size_t>>& top) {
    auto worse = [](const auto& a, const auto& b) { return a.first > b.first; };
    for (std::size_t r = begin; r < end; ++r) {
      const float* x = d.vectors.data() + r * kDim;
      float s = 0;
      for (std::size_t j = 0; j < kDim; ++j) s += x[j] * q[j];
      if (top.size() < kK) {
        top.emplace_back(s, r);
        std::push_heap(top.begin(), top.end(), worse);
      } else if (s > top.front().first) {
        std::pop_heap(top.begin(), top.end(), worse);
        top.back() = {s, r};
        std::push_heap(top.begin(), top.end(), worse);
      }
    }
  };
  timed(state, [&](std::size_t i) {
    const auto q = d.query(i);
    std::vector<std::vector<std::pair<float, std::size_t>>> tops(threads);
    std::vector<std::thread> pool;
    const std::size_t per = (kVectors + threads - 1) / threads;
    for (unsigned t = 1; t < threads; ++t) {
      pool.emplace_back([&, t] { scan(q, std::min(kVectors, t * per), std::min(kVectors, (t + 1) * per), tops[t]); });
    }
    scan(q, 0, std::min(kVectors, per), tops[0]);
    for (auto& th : pool) th.join();
    for (unsigned t = 1; t < threads; ++t) tops[0].insert(tops[0].end(), tops[t].begin(), tops[t].end());
    std::sort(tops[0].begin(), tops[0].end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    tops[0].resize(std::min(kK, tops[0].size()));
    benchmark::DoNotOptimize(tops);
  });
  state.counters["threads"] = threads;
  state.counters["bytes_per_vector"] = kDim * sizeof(float);
}
BENCHMARK(BM_DenseTop10_Float32)->Arg(1)->Arg(2)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond);

// ---- recall and latency on random and clustered sets ---------------------------

constexpr std::size_t kSetQueries = 1000;  // recall to about +-0.005
constexpr std::uint64_t kSetSeed = 20261217;

// An empty index of an older file format: 1 is what every store written
// before the centroids held, 2 what one written before the levels were
// shaped held, each searched as it always was.
std::unique_ptr<retrieval::DenseBackend> older_format_backend(const testing::TempDir& dir, std::uint32_t version) {
  std::string bytes = "TVIM";
  const std::uint32_t dim = kDim, bits = 4;
  const std::uint64_t count = 0;
  bytes.append(reinterpret_cast<const char*>(&version), 4);
  bytes.append(reinterpret_cast<const char*>(&dim), 4);
  bytes.append(reinterpret_cast<const char*>(&bits), 4);
  bytes.append(reinterpret_cast<const char*>(&count), 8);
  if (version >= 2) {
    const std::uint32_t centroids = 0, zero = 0;
    const std::uint64_t seed = retrieval::tvim::kRotationSeed, fitted = 0;
    bytes.append(reinterpret_cast<const char*>(&centroids), 4);
    bytes.append(reinterpret_cast<const char*>(&zero), 4);
    bytes.append(reinterpret_cast<const char*>(&seed), 8);
    bytes.append(reinterpret_cast<const char*>(&fitted), 8);
  }
  const fs::Path path = dir / fmt::format("format{}.tvim", version);
  if (!fs::write_file_atomic(path, bytes)) std::abort();
  auto backend = retrieval::load_dense_backend(path);
  if (!backend) std::abort();
  return std::move(*backend);
}

struct QuantisedSet {
  testing::VectorSet set;
  std::vector<std::vector<std::uint64_t>> exact;
  std::unique_ptr<retrieval::DenseBackend> current;
  std::unique_ptr<retrieval::DenseBackend> first;
  std::unique_ptr<retrieval::DenseBackend> second;
  double fit_seconds = 0;

  explicit QuantisedSet(bool clustered) {
    set = clustered ? testing::clustered_vectors(kVectors, kSetQueries, kDim, 1000, kSetSeed)
                    : testing::random_vectors(kVectors, kSetQueries, kDim, kSetSeed);
    exact = testing::exact_top_k(set, kK);
    std::vector<std::uint64_t> ids(kVectors);
    for (std::size_t i = 0; i < kVectors; ++i) ids[i] = i;
    testing::TempDir dir;
    first = older_format_backend(dir, 1);
    if (!first->add(ids, set.vectors)) std::abort();
    second = older_format_backend(dir, 2);
    if (!second->add(ids, set.vectors)) std::abort();
    current = retrieval::new_dense_backend();
    const auto t0 = std::chrono::steady_clock::now();
    if (!current->add(ids, set.vectors)) std::abort();
    fit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  // 0 the current codes, 1 the first format's, 2 the second's.
  retrieval::DenseBackend& backend(std::int64_t codes) const {
    return codes == 1 ? *first : codes == 2 ? *second : *current;
  }
  std::span<const float> query(std::size_t i) const {
    return {set.queries.data() + (i % kSetQueries) * kDim, kDim};
  }
};

const QuantisedSet& quantised_set(bool clustered) {
  static const QuantisedSet random(false);
  if (!clustered) return random;
  static const QuantisedSet shaped(true);
  return shaped;
}

// Args: set (0 random, 1 clustered), codes (0 current, 1 first format, 2
// second format).
void BM_DenseRecall(benchmark::State& state) {
  const QuantisedSet& q = quantised_set(state.range(0) != 0);
  retrieval::DenseBackend& backend = q.backend(state.range(1));
  backend.set_search_threads(0);
  std::vector<std::vector<std::uint64_t>> found;
  for (auto _ : state) {
    found.clear();
    for (std::size_t i = 0; i < kSetQueries; ++i) {
      auto hits = backend.search(q.query(i), kK);
      if (!hits) std::abort();
      found.push_back(std::move(hits->ids));
    }
  }
  // Even queries paraphrase a stored vector, odd ones ask about a topic.
  std::vector<std::vector<std::uint64_t>> exact_even, exact_odd, found_even, found_odd;
  for (std::size_t i = 0; i < kSetQueries; ++i) {
    (i % 2 == 0 ? exact_even : exact_odd).push_back(q.exact[i]);
    (i % 2 == 0 ? found_even : found_odd).push_back(found[i]);
  }
  state.counters["recall_at_10"] = testing::recall_at_k(q.exact, found, kK);
  state.counters["recall_paraphrase"] = testing::recall_at_k(exact_even, found_even, kK);
  state.counters["recall_topic"] = testing::recall_at_k(exact_odd, found_odd, kK);
  if (state.range(1) == 0) state.counters["add_seconds"] = q.fit_seconds;
}
BENCHMARK(BM_DenseRecall)->Args({0, 0})->Args({0, 1})->Args({0, 2})->Args({1, 0})->Args({1, 1})->Args({1, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// How far any 4-bit code could take recall on the random set, measured
// rather than argued. A code's score is the exact inner product plus <q, e>,
// e the part of the reconstruction at right angles to the vector (the codes
// are scaled to be exact along it); for a query in a random direction that
// error spreads as |e| |q| / sqrt(dim). The benchmark measures the root mean
// square of |e| / |x| over 2,000 stored vectors (the codes' angle) and checks
// that exact scores blurred by Gaussian noise of that size give the codes'
// recall. Then it blurs them by the least error a code of the vectors can
// leave: random unit vectors are, coordinate by coordinate, a Gaussian
// source, and at R bits per coordinate no code of such a source gets the
// squared error below 2^(-2R) of its variance, an angle of 2^(-R). R = 4
// for the codes alone, 4 + 128 / 384 when each vector's 16 bytes of scale,
// offset, centroid and weight are counted as information too, and 5 and 6
// for comparison. Last, the share of the true top 10 among the codes' top
// 20 and 40: what re-ranking those with the vectors themselves would find,
// if the store kept them.
void BM_DenseRecallCeiling(benchmark::State& state) {
  const QuantisedSet& q = quantised_set(false);
  const std::size_t n = q.set.size();
  double angle = 0;
  {
    retrieval::tvim::QuantIndex index(kDim);
    std::vector<std::uint64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = i;
    if (!index.add(ids, q.set.vectors)) std::abort();
    constexpr std::size_t kSample = 2000;
    for (std::size_t s = 0; s < kSample; ++s) {
      const std::size_t id = s * (n / kSample);
      const float* x = q.set.vectors.data() + id * kDim;
      const std::vector<float> back = index.decode(id);
      double ex = 0, xx = 0, ee = 0;
      for (std::size_t j = 0; j < kDim; ++j) {
        const double e = back[j] - x[j];
        ex += e * x[j];
        xx += static_cast<double>(x[j]) * x[j];
        ee += e * e;
      }
      angle += (ee - ex * ex / xx) / xx;  // |e|^2 at right angles to x, over |x|^2
    }
    angle = std::sqrt(angle / kSample);
  }
  const double bits_with_record = 4.0 + 128.0 / static_cast<double>(kDim);
  const std::vector<double> angles = {angle, std::exp2(-4.0), std::exp2(-bits_with_record), std::exp2(-5.0),
                                      std::exp2(-6.0)};
  std::vector<double> found(angles.size(), 0.0);
  double in20 = 0, in40 = 0, codes = 0;
  std::mt19937_64 rng(kSetSeed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::pair<float, std::uint64_t>> scores(n), blurred(n);
  for (auto _ : state) {
    for (std::size_t qi = 0; qi < kSetQueries; ++qi) {
      const std::span<const float> y = q.query(qi);
      const std::vector<std::uint64_t>& truth = q.exact[qi];
      auto share = [&](std::span<const std::uint64_t> got) {
        double hit = 0;
        for (std::uint64_t id : truth) hit += std::find(got.begin(), got.end(), id) != got.end() ? 1 : 0;
        return hit / static_cast<double>(truth.size());
      };
      auto hits = q.current->search(y, 4 * kK);
      if (!hits) std::abort();
      codes += share(std::span<const std::uint64_t>(hits->ids).first(std::min(kK, hits->ids.size())));
      in20 += share(std::span<const std::uint64_t>(hits->ids).first(std::min(2 * kK, hits->ids.size())));
      in40 += share(hits->ids);
      for (std::size_t i = 0; i < n; ++i) {
        const float* x = q.set.vectors.data() + i * kDim;
        float s = 0;
        for (std::size_t j = 0; j < kDim; ++j) s += x[j] * y[j];
        scores[i] = {s, i};
      }
      for (std::size_t a = 0; a < angles.size(); ++a) {
        const auto spread = static_cast<float>(angles[a] / std::sqrt(static_cast<double>(kDim)));
        for (std::size_t i = 0; i < n; ++i) blurred[i] = {-(scores[i].first + spread * normal(rng)), i};
        std::partial_sort(blurred.begin(), blurred.begin() + kK, blurred.end());
        std::vector<std::uint64_t> top;
        for (std::size_t i = 0; i < kK; ++i) top.push_back(blurred[i].second);
        found[a] += share(top);
      }
    }
  }
  const auto queries = static_cast<double>(kSetQueries);
  state.counters["angle_codes"] = angle;
  state.counters["recall_codes"] = codes / queries;
  state.counters["recall_noise_codes"] = found[0] / queries;
  state.counters["recall_bound_4bit"] = found[1] / queries;
  state.counters["recall_bound_4bit_record"] = found[2] / queries;
  state.counters["recall_bound_5bit"] = found[3] / queries;
  state.counters["recall_bound_6bit"] = found[4] / queries;
  state.counters["top10_in_codes_top20"] = in20 / queries;
  state.counters["top10_in_codes_top40"] = in40 / queries;
}
BENCHMARK(BM_DenseRecallCeiling)->Iterations(1)->Unit(benchmark::kMillisecond);

// Args: set (0 random, 1 clustered), codes (0 current, 1 first format, 2
// second format), threads (0 = all cores).
void BM_DenseTop10(benchmark::State& state) {
  const QuantisedSet& q = quantised_set(state.range(0) != 0);
  retrieval::DenseBackend& backend = q.backend(state.range(1));
  const unsigned threads = state.range(2) == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                               : static_cast<unsigned>(state.range(2));
  backend.set_search_threads(threads);
  timed(state, [&](std::size_t i) {
    auto hits = backend.search(q.query(i), kK);
    benchmark::DoNotOptimize(hits);
  });
  state.counters["threads"] = threads;
}
BENCHMARK(BM_DenseTop10)
    ->Args({1, 0, 1})->Args({1, 1, 1})->Args({1, 0, 8})->Args({1, 1, 8})
    ->Args({0, 0, 1})->Args({0, 1, 1})->Args({0, 0, 8})->Args({0, 1, 8})
    ->Unit(benchmark::kMillisecond);

// The same search on the clustered set while `busy` other threads keep as
// many cores busy (what a build or another query does to a shared machine):
// p50 at 1, 2 and 8 threads asked for, the store deciding how many it uses.
// Args: threads, busy threads.
void BM_DenseTop10Loaded(benchmark::State& state) {
  const QuantisedSet& q = quantised_set(true);
  retrieval::DenseBackend& backend = q.backend(0);
  const auto threads = static_cast<unsigned>(state.range(0));
  backend.set_search_threads(threads);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (std::int64_t b = 0; b < state.range(1); ++b) {
    busy.emplace_back([&stop] {
      std::uint64_t x = 1;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 4096; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
        benchmark::DoNotOptimize(x);
      }
    });
  }
  timed(state, [&](std::size_t i) {
    auto hits = backend.search(q.query(i), kK);
    benchmark::DoNotOptimize(hits);
  });
  stop = true;
  for (std::thread& t : busy) t.join();
  state.counters["threads"] = threads;
  state.counters["busy_cores"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_DenseTop10Loaded)
    ->Args({1, 4})->Args({2, 4})->Args({8, 4})->Args({1, 0})->Args({2, 0})->Args({8, 0})
    ->Unit(benchmark::kMillisecond);

// ---- an approximate peer: Faiss's scalar quantisers ----------------------------

// Queries whose recall@10 both sides report, and the queries of one round
// of latency: the peer's flat scan is slow enough on this build that more
// would take many minutes.
constexpr std::size_t kPeerRecallQueries = 200;
constexpr std::size_t kPeerRound = 20;

// bench/rag/faiss_peer.py in a child process over the same vectors and
// queries, given to it as files: it builds its indexes once and then times
// a round of searches whenever asked.
class FaissPeer {
 public:
  struct Built {
    double build_s = 0;
    double recall = 0;
  };
  FaissPeer(const QuantisedSet& q, const testing::TempDir& dir) {
    auto write = [&](const char* name, const void* data, std::size_t bytes) {
      return static_cast<bool>(
          fs::write_file_atomic(dir / name, std::string_view(static_cast<const char*>(data), bytes)));
    };
    std::vector<std::uint64_t> exact;
    for (const auto& row : q.exact) exact.insert(exact.end(), row.begin(), row.end());
    if (!write("vectors.f32", q.set.vectors.data(), q.set.vectors.size() * 4) ||
        !write("queries.f32", q.set.queries.data(), q.set.queries.size() * 4) ||
        !write("exact.u64", exact.data(), exact.size() * 8)) {
      return;
    }
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      const std::string script = std::string(TAMROW_SOURCE_DIR) + "/bench/rag/faiss_peer.py";
      const std::string folder = dir.path().string(), dim = std::to_string(kDim),
                        recall = std::to_string(kPeerRecallQueries);
      // Debian's own Python, where python3-faiss installs, before any other
      // on the PATH.
      const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
      ::execlp(python, python, script.c_str(), folder.c_str(), dim.c_str(), recall.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    for (const char* name : {"sq4", "sq8"}) {
      const std::string line = read_line();
      Built b;
      if (!number(line, "build_s", b.build_s) || !number(line, "recall_at_10", b.recall)) return;
      built_[name] = b;
    }
  }
  ~FaissPeer() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return built_.size() == 2; }
  const Built& built(const std::string& name) const { return built_.at(name); }

  // The p50 of `count` searches from query `first`, one at a time.
  std::optional<double> round(const std::string& name, unsigned threads, std::size_t first, std::size_t count) {
    std::fprintf(in_, "%s %u %zu %zu\n", name.c_str(), threads, first, count);
    std::fflush(in_);
    double p50 = 0;
    if (!number(read_line(), "p50_ms", p50)) return std::nullopt;
    return p50;
  }

 private:
  std::string read_line() {
    std::string line;
    for (int c; out_ != nullptr && (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
  }
  static bool number(const std::string& line, const std::string& key, double& out) {
    const auto at = line.find("\"" + key + "\": ");
    if (at == std::string::npos) return false;
    out = std::strtod(line.c_str() + at + key.size() + 4, nullptr);
    return true;
  }
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  std::map<std::string, Built> built_;
};

// Top-10 latency beside Faiss's flat 4-bit and 8-bit scalar quantisers on
// the same vectors, the same queries and the same cores, in rounds of 20
// queries that alternate between tamrow and the peer (python3-faiss, run by
// a script, never linked; the row is skipped without it). Counters: p50 of
// each (p50_ms is tamrow's), each side's recall@10 against the exact scan,
// and its build time (tamrow's: adding the vectors, its centroid fit
// included; the peer's: training and adding).
// Args: set (0 random, 1 clustered), threads (0 = every core allowed).
void BM_DenseTop10BesideFaiss(benchmark::State& state) {
  const QuantisedSet& q = quantised_set(state.range(0) != 0);
  retrieval::DenseBackend& backend = q.backend(0);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  const unsigned threads = state.range(1) == 0 ? cores : static_cast<unsigned>(state.range(1));
  testing::TempDir dir;
  FaissPeer peer(q, dir);
  if (!peer.ok()) return state.SkipWithError("the Faiss peer did not start (is python3-faiss installed?)");
  backend.set_search_threads(threads);
  std::vector<double> ours, sq4, sq8;
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t i = first; i < first + kPeerRound; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto hits = backend.search(q.query(i), kK);
      ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!hits) return state.SkipWithError("search failed");
    }
    auto a = peer.round("sq4", threads, first, kPeerRound);
    auto b = peer.round("sq8", threads, first, kPeerRound);
    if (!a || !b) return state.SkipWithError("the Faiss peer stopped answering");
    sq4.push_back(*a);
    sq8.push_back(*b);
    first += kPeerRound;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  report_p50(state, ours);
  state.counters["sq4_p50_ms"] = median(sq4);
  state.counters["sq8_p50_ms"] = median(sq8);
  std::vector<std::vector<std::uint64_t>> exact, ours_found;
  for (std::size_t i = 0; i < kPeerRecallQueries; ++i) {
    auto hits = backend.search(q.query(i), kK);
    if (!hits) return state.SkipWithError("search failed");
    exact.push_back(q.exact[i]);
    ours_found.push_back(std::move(hits->ids));
  }
  state.counters["recall_at_10"] = testing::recall_at_k(exact, ours_found, kK);
  state.counters["sq4_recall_at_10"] = peer.built("sq4").recall;
  state.counters["sq8_recall_at_10"] = peer.built("sq8").recall;
  state.counters["build_s"] = q.fit_seconds;
  state.counters["sq4_build_s"] = peer.built("sq4").build_s;
  state.counters["sq8_build_s"] = peer.built("sq8").build_s;
  state.counters["threads"] = threads;
}
BENCHMARK(BM_DenseTop10BesideFaiss)
    ->Args({1, 1})->Args({1, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// ---- hybrid query over a store of 100,000 units ------------------------------

// A vocabulary of 20,000 made-up words drawn with Zipf frequencies, so that
// common words match many units and rare ones few, as in real text.
struct Vocabulary {
  std::vector<std::string> words;
  std::discrete_distribution<std::size_t> pick;
  Vocabulary() {
    std::vector<double> weights;
    for (std::size_t i = 0; i < 20000; ++i) {
      words.push_back(fmt::format("w{}", i));
      weights.push_back(1.0 / static_cast<double>(i + 1));
    }
    pick = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
};

struct Store {
  testing::TempDir dir;
  std::unique_ptr<UnifiedIndex> index;

  Store() {
    auto opened = open_unified_index(dir / "rag");
    if (!opened) std::abort();
    index = std::move(*opened);
    const Data& d = data();
    std::mt19937_64 rng(3);
    Vocabulary vocab;
    std::vector<std::uint64_t> ids(kVectors);
    if (!index->registry->db.exec("BEGIN;")) std::abort();
    for (std::size_t i = 0; i < kVectors; ++i) {
      // Four in five units are library chunks, the rest files of a project.
      const Corpus corpus = i % 5 == 4 ? Corpus::Filesystem : Corpus::Library;
      std::string text;
      for (int w = 0; w < 60; ++w) {
        text += vocab.words[vocab.pick(rng)];
        text += ' ';
      }
      text += fmt::format("item{}", i);
      const UnitDraft draft = build_unit(corpus, corpus == Corpus::Filesystem ? std::optional<std::string>("proj")
                                                                              : std::nullopt,
                                         "chunk", fmt::format("key{}", i / 8), static_cast<std::uint32_t>(i % 8),
                                         text);
      ids[i] = compute_unit_id({draft.corpus, draft.kind, draft.native_id, draft.ord});
      if (!index_lexical_unit(*index->lexical, ids[i], draft)) std::abort();
      Unit u;
      u.id = ids[i];
      u.corpus = corpus;
      u.project = draft.project;
      u.kind = draft.kind;
      u.native_id = draft.native_id;
      u.ord = draft.ord;
      u.content_sha = draft.content_sha;
      u.model = "bge-small-en-v1.5";
      u.model_dim = 384;
      u.model_ver = 1;
      u.excerpt = truncate_chars(text, kExcerptChars);
      u.rerank_text = rerank_text_of(text);
      if (!upsert_unit_row(*index->registry, u)) std::abort();
    }
    if (!index->registry->db.exec("COMMIT;")) std::abort();
    if (!commit_lexical(*index->lexical)) std::abort();
    if (!index->dense->add(ids, d.vectors)) std::abort();
  }
};

Store& store() {
  static Store s;
  return s;
}

// What the hybrid query does with the store for one query of k results.
struct PhaseTimes {
  double select_ms = 0, dense_ms = 0, lexical_ms = 0, rows_ms = 0;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<ScoredUnit> hybrid(UnifiedIndex& s, std::span<const float> query, std::string_view text,
                               std::optional<Corpus> corpus, PhaseTimes& times) {
  const std::size_t k = kK, wide = 2 * kK;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> dense_ids;
  std::vector<std::uint64_t> allowed;
  {
    std::shared_lock lock(s.backend_lock);
    if (corpus) {
      UnitFilter filter;
      filter.corpus = corpus;
      auto selected = select_unit_ids(*s.registry, filter);
      if (!selected) std::abort();
      for (std::uint64_t id : *selected) {
        if (s.dense->contains(id)) allowed.push_back(id);
      }
      std::sort(allowed.begin(), allowed.end());
      times.select_ms += ms_since(t0);
      auto hits = s.dense->search_within(query, wide, allowed);
      if (!hits) std::abort();
      dense_ids = std::move(hits->ids);
    } else {
      auto hits = s.dense->search(query, wide);
      if (!hits) std::abort();
      dense_ids = std::move(hits->ids);
    }
  }
  times.dense_ms += ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  LexicalFilter lf;
  lf.corpus = corpus;
  auto lexical = search_lexical(*s.lexical, text, wide, lf);
  if (!lexical) std::abort();
  std::vector<std::uint64_t> lexical_ids;
  for (const LexicalHit& h : *lexical) lexical_ids.push_back(h.id);
  times.lexical_ms += ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> fused;
  for (std::uint64_t id : rrf_fuse(dense_ids, lexical_ids)) {
    if (!corpus || std::binary_search(allowed.begin(), allowed.end(), id)) fused.push_back(id);
    if (fused.size() == k) break;
  }
  std::vector<float> scores;
  for (std::size_t i = 0; i < fused.size(); ++i) scores.push_back(1.0f / static_cast<float>(i + 1));
  auto rows = fetch_scored_units(*s.registry, fused, scores);
  if (!rows) std::abort();
  times.rows_ms += ms_since(t0);
  return std::move(*rows);
}

void BM_HybridQuery(benchmark::State& state) {
  Store& s = store();
  const unsigned threads = threads_arg(state);
  s.index->dense->set_search_threads(threads);
  const std::optional<Corpus> corpus = state.range(1) != 0 ? std::optional<Corpus>(Corpus::Library) : std::nullopt;
  // Content words of middling frequency (the commonest few hundred words of
  // the made-up vocabulary play the part of stop words): two words, a
  // phrase with a word, an OR, and two rarer words.
  const char* const texts[] = {"w300 w450", "\"w200 w201\" w350", "w700 OR w900 w500", "w4000 w1200"};
  PhaseTimes times;
  std::size_t runs = 0;
  timed(state, [&](std::size_t i) {
    auto rows = hybrid(*s.index, data().query(i), texts[i % 4], corpus, times);
    benchmark::DoNotOptimize(rows);
    ++runs;
  });
  state.counters["threads"] = threads;
  if (runs > 0) {
    state.counters["select_ms"] = times.select_ms / static_cast<double>(runs);
    state.counters["dense_ms"] = (times.dense_ms - times.select_ms) / static_cast<double>(runs);
    state.counters["lexical_ms"] = times.lexical_ms / static_cast<double>(runs);
    state.counters["rows_ms"] = times.rows_ms / static_cast<double>(runs);
  }
}
// Args: threads (0 = all cores), corpus filter (0 none, 1 library).
BENCHMARK(BM_HybridQuery)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrow::rag

namespace tamrow::rag {
namespace {

// The registry side of a corpus-filtered query on its own: the ids of one
// corpus (80,000 of the 100,000 units), as the allow-list is built from.
void BM_SelectCorpusIds(benchmark::State& state) {
  Store& s = store();
  UnitFilter filter;
  filter.corpus = Corpus::Library;
  timed(state, [&](std::size_t) {
    auto ids = select_unit_ids(*s.index->registry, filter);
    benchmark::DoNotOptimize(ids);
  });
}
BENCHMARK(BM_SelectCorpusIds)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrow::rag
