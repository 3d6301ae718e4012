// bench_ml_embed MODEL_DIR: embeds MODEL_DIR/sentences.txt with the model in
// MODEL_DIR (config.json, tokenizer.json, model.safetensors) in batches of
// 64, on one core and on all, and prints sentences per second: EMBED_ROUNDS
// rounds (default 3) of each, with their min, median and max. When
// MODEL_DIR also holds model.onnx (the same weights as an ONNX graph) and
// input_ids.i64 (the sentences' token ids, 32 per sentence), ONNX Runtime
// runs the same batches beside it, and the first batch's vectors of the two
// are compared (largest difference, after scaling to unit length, at most
// 1e-5). The two take turns within each round, tamrow first in the first,
// third, ... round and ONNX Runtime first in the others. Both sides are timed from the text: ONNX Runtime's batches are
// tokenised inside its timed loop by the same tokenizer tamrow uses (their
// ids checked once against input_ids.i64), as tamrow tokenises inside its
// own. Each run is a child process pinned to that many of the processors
// this process may use (one, then all of them) before anything is loaded,
// so both sides size their threads to them.
// MODEL_DIR is written by tests/ml/fixtures/make_fixtures.py bench; see run.sh.

#include "ml/bge_embedder.hpp"
#include "ml/ort.hpp"
#include "ml/thread_pool.hpp"
#include "ml/tokenizer.hpp"

#include "base/files.hpp"

#include <fmt/core.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ml = tamrow::ml;

namespace {

constexpr std::size_t kBatch = 64;
constexpr std::size_t kTokens = 32;
constexpr double kAgreement = 1e-5;

// The processors this process may run on.
unsigned allowed_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
}

std::vector<std::string> read_sentences(const std::filesystem::path& dir) {
  std::vector<std::string> sentences;
  auto text = tamrow::fs::read_file(dir / "sentences.txt");
  if (!text) {
    fmt::print(stderr, "read sentences: {}\n", text.error().message());
    return sentences;
  }
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) sentences.push_back(line);
  return sentences;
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

void unit_rows(std::vector<float>& rows, std::size_t dim) {
  for (std::size_t r = 0; r < rows.size() / dim; ++r) {
    double sum = 0;
    for (std::size_t i = 0; i < dim; ++i) sum += static_cast<double>(rows[r * dim + i]) * rows[r * dim + i];
    const auto inv = static_cast<float>(1.0 / std::sqrt(sum));
    for (std::size_t i = 0; i < dim; ++i) rows[r * dim + i] *= inv;
  }
}

bool write_floats(const std::filesystem::path& path, const std::vector<float>& v) {
  return static_cast<bool>(tamrow::fs::write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float))));
}

std::vector<float> read_floats(const std::filesystem::path& path) {
  auto bytes = tamrow::fs::read_file(path);
  if (!bytes) return {};
  std::vector<float> v(bytes->size() / sizeof(float));
  std::memcpy(v.data(), bytes->data(), v.size() * sizeof(float));
  return v;
}

// The rate a child measured, for the parent to gather round by round.
bool write_rate(const std::filesystem::path& path, double rate) {
  return static_cast<bool>(tamrow::fs::write_file_atomic(path, fmt::format("{}", rate)));
}

double read_rate(const std::filesystem::path& path) {
  auto text = tamrow::fs::read_file(path);
  return text ? std::strtod(text->c_str(), nullptr) : 0.0;
}

int run_tamrow(const std::filesystem::path& dir, const std::filesystem::path& first_out,
               const std::filesystem::path& rate_out, unsigned cores) {
  const std::vector<std::string> sentences = read_sentences(dir);
  if (sentences.empty()) return 1;

  ml::ModelOptions options;
  options.pool = std::make_shared<ml::ThreadPool>(cores);
  const auto load_start = std::chrono::steady_clock::now();
  auto emb = ml::BgeEmbedder::build(dir / "tokenizer.json", dir / "config.json", dir / "model.safetensors", options);
  if (!emb) {
    fmt::print(stderr, "load: {}\n", emb.error().message());
    return 1;
  }
  const double load_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
  std::vector<float> first;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t b = 0; b < sentences.size(); b += kBatch) {
    const std::size_t n = std::min(kBatch, sentences.size() - b);
    auto v = (*emb)->embed(std::span(sentences).subspan(b, n));
    if (!v) {
      fmt::print(stderr, "embed: {}\n", v.error().message());
      return 1;
    }
    if (b == 0)
      for (const auto& row : *v) first.insert(first.end(), row.begin(), row.end());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("  tamrow, {} core{}: {} sentences in {:.2f} s, {:.1f} sentences/s (model loaded in {:.2f} s)\n", cores,
             cores == 1 ? "" : "s", sentences.size(), secs, sentences.size() / secs, load_secs);
  return write_floats(first_out, first) && write_rate(rate_out, sentences.size() / secs) ? 0 : 1;
}

int run_ort(const std::filesystem::path& dir, const std::filesystem::path& first_out,
            const std::filesystem::path& rate_out, unsigned cores) {
  auto bytes = tamrow::fs::read_file(dir / "input_ids.i64");
  if (!bytes) {
    fmt::print(stderr, "read token ids: {}\n", bytes.error().message());
    return 1;
  }
  std::vector<std::int64_t> expected(bytes->size() / sizeof(std::int64_t));
  std::memcpy(expected.data(), bytes->data(), expected.size() * sizeof(std::int64_t));
  const std::vector<std::string> texts = read_sentences(dir);
  const std::size_t sentences = texts.size();
  auto tokenizer = ml::Tokenizer::from_file(dir / "tokenizer.json");
  if (!tokenizer) {
    fmt::print(stderr, "load tokenizer: {}\n", tokenizer.error().message());
    return 1;
  }
  // The ids of batch `b`, tokenised now, kTokens per sentence.
  std::vector<std::int64_t> ids(kBatch * kTokens);
  auto tokenise = [&](std::size_t b) -> bool {
    const std::size_t n = std::min(kBatch, sentences - b);
    for (std::size_t i = 0; i < n; ++i) {
      auto enc = tokenizer->encode(texts[b + i]);
      if (!enc || enc->ids.size() != kTokens) {
        fmt::print(stderr, "sentence {} is not {} tokens\n", b + i, kTokens);
        return false;
      }
      for (std::size_t t = 0; t < kTokens; ++t) ids[i * kTokens + t] = enc->ids[t];
    }
    return true;
  };
  if (expected.size() != sentences * kTokens) {
    fmt::print(stderr, "input_ids.i64 holds {} ids for {} sentences\n", expected.size(), sentences);
    return 1;
  }
  for (std::size_t b = 0; b < sentences; b += kBatch) {
    if (!tokenise(b)) return 1;
    const std::size_t n = std::min(kBatch, sentences - b);
    if (!std::equal(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n * kTokens),
                    expected.begin() + static_cast<std::ptrdiff_t>(b * kTokens))) {
      fmt::print(stderr, "the tokenizer's ids of batch {} differ from input_ids.i64\n", b / kBatch);
      return 1;
    }
  }

  auto rt = ml::load_ort_runtime(ml::ort_library_path());
  if (!rt) {
    fmt::print(stderr, "load ONNX Runtime: {}\n", rt.error().message());
    return 1;
  }
  // The runtime is told its thread count: left to itself it may size its pool
  // to other than the processors this child is pinned to, and the comparison
  // would not be like for like.
  auto session = ml::OrtSession::open(*rt, dir / "model.onnx", 99, static_cast<int>(cores));
  if (!session) {
    fmt::print(stderr, "open model.onnx: {}\n", session.error().error.message());
    return 1;
  }
  const char* const names[] = {"input_ids"};
  auto run_batch = [&](std::size_t b, std::vector<float>* keep) -> bool {
    const std::size_t n = std::min(kBatch, sentences - b);
    if (!tokenise(b)) return false;
    std::span<std::int64_t> data(ids.data(), n * kTokens);
    const std::array<std::int64_t, 2> shape = {static_cast<std::int64_t>(n), static_cast<std::int64_t>(kTokens)};
    auto input = session->i64_tensor(data, shape);
    if (!input) return false;
    const ml::OrtTensor* inputs[] = {&*input};
    auto output = session->run_first_output(names, inputs);
    if (!output) {
      fmt::print(stderr, "run: {}\n", output.error().message());
      return false;
    }
    if (keep != nullptr) {
      auto floats = session->read_floats(*output);
      if (!floats) return false;
      *keep = std::move(floats->values);
    }
    return true;
  };
  // One warm-up batch: the first run of a session pays for its set-up.
  std::vector<float> first;
  if (!run_batch(0, &first)) return 1;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t b = 0; b < sentences; b += kBatch)
    if (!run_batch(b, nullptr)) return 1;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("  ONNX Runtime {}, {} core{}: {} sentences in {:.2f} s, {:.1f} sentences/s\n", ml::ort_version(**rt),
             cores, cores == 1 ? "" : "s", sentences, secs, sentences / secs);
  unit_rows(first, first.size() / std::min(kBatch, sentences));
  return write_floats(first_out, first) && write_rate(rate_out, sentences / secs) ? 0 : 1;
}

// Runs body in a child process pinned to `cores` processors.
bool in_child(unsigned cores, const std::function<int()>& body) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return false;
  }
  if (child == 0) {
    int rc = 1;
    if (!pin_to(cores)) {
      fmt::print(stderr, "cannot pin to {} processors\n", cores);
    } else {
      rc = body();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "min / median / max" of the rates.
std::string spread(std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  return fmt::format("{:.1f} / {:.1f} / {:.1f}", rates.front(), rates[rates.size() / 2], rates.back());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_ml_embed MODEL_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const bool with_ort = std::filesystem::exists(dir / "model.onnx") && std::filesystem::exists(dir / "input_ids.i64");
  const unsigned all = allowed_cores();
  const std::filesystem::path ours = dir / "tamrow_first_batch.f32";
  const std::filesystem::path theirs = dir / "ort_first_batch.f32";
  const std::filesystem::path our_rate = dir / "tamrow_rate.txt";
  const std::filesystem::path their_rate = dir / "ort_rate.txt";
  // The two take turns, the one that goes first changing round by round, so
  // neither always runs on a machine the other has just warmed or heated.
  const char* rounds_env = std::getenv("EMBED_ROUNDS");
  const int rounds = std::max(1, rounds_env != nullptr ? std::atoi(rounds_env) : 3);
  std::vector<unsigned> runs = {1u};
  if (all > 1) runs.push_back(all);
  for (unsigned cores : runs) {
    fmt::print("== {} core{}, {} rounds\n", cores, cores == 1 ? "" : "s", rounds);
    std::vector<double> tamrow_rates, ort_rates;
    for (int round = 0; round < rounds; ++round) {
      auto ours_run = [&] {
        if (!in_child(cores, [&] { return run_tamrow(dir, ours, our_rate, cores); })) return false;
        tamrow_rates.push_back(read_rate(our_rate));
        return true;
      };
      auto theirs_run = [&] {
        if (!with_ort) return true;
        if (!in_child(cores, [&] { return run_ort(dir, theirs, their_rate, cores); })) return false;
        ort_rates.push_back(read_rate(their_rate));
        return true;
      };
      const bool ok = round % 2 == 0 ? ours_run() && theirs_run() : theirs_run() && ours_run();
      if (!ok) return 1;
    }
    fmt::print("tamrow, {} core{}: min / median / max {} sentences/s\n", cores, cores == 1 ? "" : "s",
               spread(tamrow_rates));
    if (with_ort)
      fmt::print("ONNX Runtime, {} core{}: min / median / max {} sentences/s; tamrow's median {:.2f}x its median\n",
                 cores, cores == 1 ? "" : "s", spread(ort_rates), median(tamrow_rates) / median(ort_rates));
  }
  if (!with_ort) return 0;
  const std::vector<float> a = read_floats(ours), b = read_floats(theirs);
  if (a.empty() || a.size() != b.size()) {
    fmt::print(stderr, "the first batches differ in size: {} and {} values\n", a.size(), b.size());
    return 1;
  }
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
  fmt::print("first batch, tamrow against ONNX Runtime: largest difference {:.2e} ({} {:.0e})\n", worst,
             worst <= kAgreement ? "within" : "OVER", kAgreement);
  return worst <= kAgreement ? 0 : 1;
}
