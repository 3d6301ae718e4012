// bench_ml_nli FIXTURE_DIR [PAIRS] [BATCH]: entailment pairs per second of the
// ONNX scorer on the quantised fixture graph (FIXTURE_DIR/int8.onnx with
// FIXTURE_DIR/tokenizer.json, i.e. tests/ml/fixtures/nli-tiny), first on one
// core, then on all. Each run is a child process pinned to that many
// processors before the runtime is loaded, so the runtime sizes its own
// threads to them; as many callers as cores score batches of BATCH pairs at
// once, as concurrent claims of a manuscript check would. The pairs are
// made up from the fixture's words: a premise of 30 to 90 words and a
// hypothesis of 5 to 14.

#include "ml/nli_scorer.hpp"
#include "ml/ort.hpp"
#include "ml/thread_pool.hpp"

#include <fmt/core.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ml = tamrow::ml;

namespace {

std::vector<ml::NliPair> make_pairs(std::size_t n) {
  static constexpr std::array<const char*, 24> kWords = {
      "the",     "cat",  "sat",     "on",     "mat",  "a",     "dog",     "runs",
      "in",      "park", "library", "ranker", "rain", "and",   "sunshine", "weather",
      "machine", "book", "quote",   "house",  "for",  "with",  "relevant", "store"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const auto sentence = [&](std::size_t lo, std::size_t hi) {
    const std::size_t words = lo + next() % (hi - lo + 1);
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += kWords[next() % kWords.size()];
    }
    return s;
  };
  std::vector<ml::NliPair> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string premise = sentence(30, 90);
    out.push_back({std::move(premise), sentence(5, 14)});
  }
  return out;
}

// The first `cores` processors this process may run on.
bool pin_to(unsigned cores) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  unsigned taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  return taken == cores && sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

int run(const std::filesystem::path& dir, unsigned cores, std::size_t n, std::size_t batch) {
  if (!pin_to(cores)) {
    fmt::print(stderr, "cannot pin to {} processors\n", cores);
    return 1;
  }
  const auto pairs = make_pairs(n);
  ml::NliOptions options;
  options.pool = std::make_shared<ml::ThreadPool>(cores);
  auto scorer = ml::build_onnx_nli_scorer(dir / "tokenizer.json", dir / "int8.onnx", options);
  if (!scorer) {
    fmt::print(stderr, "load: {}\n", scorer.error().message());
    return 1;
  }
  // One warm-up call: the first run of a session pays for its set-up.
  if (auto w = (*scorer)->score(std::span(pairs).subspan(0, std::min(batch, n))); !w) {
    fmt::print(stderr, "score: {}\n", w.error().message());
    return 1;
  }

  std::atomic<std::size_t> next_batch{0};
  std::atomic<bool> failed{false};
  const std::size_t batches = (n + batch - 1) / batch;
  const auto caller = [&] {
    for (std::size_t b = next_batch++; b < batches && !failed; b = next_batch++) {
      const std::size_t from = b * batch;
      auto r = (*scorer)->score(std::span(pairs).subspan(from, std::min(batch, n - from)));
      if (!r) {
        fmt::print(stderr, "score: {}\n", r.error().message());
        failed = true;
      }
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (unsigned i = 0; i < cores; ++i) callers.emplace_back(caller);
  for (auto& t : callers) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return 1;
  fmt::print("tamrow nli (int8 fixture), {} core{}: {} pairs in batches of {} in {:.2f} s, {:.0f} pairs/s\n", cores,
             cores == 1 ? "" : "s", n, batch, secs, n / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: bench_ml_nli FIXTURE_DIR [PAIRS] [BATCH]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  const std::size_t batch = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 16;
  if (n == 0 || batch == 0) {
    std::fprintf(stderr, "PAIRS and BATCH must be positive\n");
    return 2;
  }
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned cores : {1u, all}) {
    // A process of its own for each setting: the runtime is loaded once per
    // process and keeps the thread count it started with.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
      std::perror("fork");
      return 1;
    }
    if (child == 0) {
      const int rc = run(dir, cores, n, batch);
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(rc);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
