// bench_ml_embed MODEL_DIR: embeds sentences with the model in MODEL_DIR
// (config.json, tokenizer.json, model.safetensors) in batches of 64, on one
// core and on all, and prints sentences per second: EMBED_ROUNDS rounds
// (default 3) of each, with their min, median and max. Three sets of
// sentences, each a row of its own: MODEL_DIR/sentences.txt, all of 32
// tokens; MODEL_DIR/sentences_mixed.txt, of 4 to 128 tokens, in the file's
// order; and the same sorted by length, so that a batch holds sentences of
// about one length (what a caller of a padding engine does to waste less).
// When MODEL_DIR also holds model.onnx (the same weights as an ONNX graph,
// with an attention mask) and each set's token ids (input_ids.i64, 32 per
// sentence; input_ids_mixed.i64, 128 per sentence padded with [PAD]), ONNX
// Runtime runs the same batches beside it, each padded with [PAD] to its
// longest sentence and masked, and the first batch's vectors of the two are
// compared in every set (largest difference, after scaling to unit length,
// at most 1e-5). tamrow's encoder computes no padding: it runs each
// sentence at its own length. The two take turns within each round, tamrow
// first in the first, third, ... round and ONNX Runtime first in the
// others. Both sides are timed from the text: ONNX Runtime's batches are
// tokenised and padded inside its timed loop by the same tokenizer tamrow
// uses (their ids checked once against the set's ids file), as tamrow
// tokenises inside its own. Each run is a child process pinned to that many
// of the processors this process may use (one, then all of them) before
// anything is loaded, so both sides size their threads to them.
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ml = tamrow::ml;

namespace {

constexpr std::size_t kBatch = 64;
constexpr double kAgreement = 1e-5;

// One set of sentences: its files, the width of a row of its ids file, and
// whether its sentences are taken shortest first.
struct SentenceSet {
  const char* title;
  const char* tag;
  const char* sentences_file;
  const char* ids_file;
  std::size_t width;
  bool by_length;
};

constexpr std::array<SentenceSet, 3> kSets = {{
    {"32 tokens each", "equal", "sentences.txt", "input_ids.i64", 32, false},
    {"4 to 128 tokens, in the file's order", "mixed", "sentences_mixed.txt", "input_ids_mixed.i64", 128, false},
    {"4 to 128 tokens, sorted by length", "sorted", "sentences_mixed.txt", "input_ids_mixed.i64", 128, true},
}};

// A set read for a run: the sentences in the order they are embedded, and
// the token ids each must have.
struct Workload {
  std::vector<std::string> sentences;
  std::vector<std::vector<std::int64_t>> ids;
};

// The processors this process may run on.
unsigned allowed_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
}

std::vector<std::string> read_sentences(const std::filesystem::path& path) {
  std::vector<std::string> sentences;
  auto text = tamrow::fs::read_file(path);
  if (!text) {
    fmt::print(stderr, "read sentences: {}\n", text.error().message());
    return sentences;
  }
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) sentences.push_back(line);
  return sentences;
}

// The set's sentences and, when its ids file is there, their ids (each row
// up to its first [PAD]), shortest first when the set asks for it. No
// sentences when a file cannot be read or the two disagree in number.
Workload read_workload(const std::filesystem::path& dir, const SentenceSet& set, std::int64_t pad_id) {
  Workload w;
  w.sentences = read_sentences(dir / set.sentences_file);
  auto bytes = tamrow::fs::read_file(dir / set.ids_file);
  if (bytes) {
    std::vector<std::int64_t> flat(bytes->size() / sizeof(std::int64_t));
    std::memcpy(flat.data(), bytes->data(), flat.size() * sizeof(std::int64_t));
    if (flat.size() != w.sentences.size() * set.width) {
      fmt::print(stderr, "{} holds {} ids for {} sentences of at most {} tokens\n", set.ids_file, flat.size(),
                 w.sentences.size(), set.width);
      return {};
    }
    for (std::size_t r = 0; r < w.sentences.size(); ++r) {
      auto row = flat.begin() + static_cast<std::ptrdiff_t>(r * set.width);
      w.ids.emplace_back(row, std::find(row, row + static_cast<std::ptrdiff_t>(set.width), pad_id));
    }
  }
  if (set.by_length && !w.ids.empty()) {
    std::vector<std::size_t> order(w.sentences.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return w.ids[a].size() < w.ids[b].size(); });
    Workload sorted;
    for (std::size_t i : order) {
      sorted.sentences.push_back(std::move(w.sentences[i]));
      sorted.ids.push_back(std::move(w.ids[i]));
    }
    return sorted;
  }
  return w;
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

// The model's tokenizer and the id it pads with, or none after saying why.
struct PaddingTokenizer {
  ml::Tokenizer tokens;
  std::uint32_t pad = 0;
};

std::optional<PaddingTokenizer> padding_tokenizer(const std::filesystem::path& dir) {
  auto tokenizer = ml::Tokenizer::from_file(dir / "tokenizer.json");
  if (!tokenizer) {
    fmt::print(stderr, "load tokenizer: {}\n", tokenizer.error().message());
    return std::nullopt;
  }
  const auto pad = tokenizer->token_to_id("[PAD]");
  if (!pad) {
    fmt::print(stderr, "the tokenizer has no [PAD]\n");
    return std::nullopt;
  }
  return PaddingTokenizer{std::move(*tokenizer), *pad};
}

int run_tamrow(const std::filesystem::path& dir, const Workload& work, const std::filesystem::path& first_out,
               const std::filesystem::path& rate_out, unsigned cores) {
  const std::vector<std::string>& sentences = work.sentences;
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
    auto v = (*emb)->embed(std::span(sentences.data() + b, n));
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

int run_ort(const std::filesystem::path& dir, const Workload& work, const std::filesystem::path& first_out,
            const std::filesystem::path& rate_out, unsigned cores) {
  const std::vector<std::string>& texts = work.sentences;
  const std::size_t sentences = texts.size();
  if (sentences == 0 || work.ids.size() != sentences) {
    fmt::print(stderr, "no token ids for the {} sentences\n", sentences);
    return 1;
  }
  auto loaded = padding_tokenizer(dir);
  if (!loaded) return 1;
  const ml::Tokenizer* tokenizer = &loaded->tokens;
  const std::uint32_t* pad = &loaded->pad;
  // Batch `b`, tokenised now and padded to its longest sentence: its ids,
  // mask and [rows, width] shape.
  std::vector<ml::Encoding> encodings(kBatch);
  std::vector<std::int64_t> ids, mask;
  std::array<std::int64_t, 2> shape{};
  auto tokenise = [&](std::size_t b) -> bool {
    const std::size_t n = std::min(kBatch, sentences - b);
    for (std::size_t i = 0; i < n; ++i) {
      auto enc = tokenizer->encode(texts[b + i]);
      if (!enc) {
        fmt::print(stderr, "tokenise sentence {}: {}\n", b + i, enc.error().message());
        return false;
      }
      encodings[i] = std::move(*enc);
    }
    const ml::PaddedBatch batch = ml::pad_batch(std::span(encodings.data(), n), *pad);
    ids.assign(batch.ids.begin(), batch.ids.end());
    mask.assign(batch.mask.begin(), batch.mask.end());
    shape = {static_cast<std::int64_t>(n), static_cast<std::int64_t>(batch.width)};
    return true;
  };
  for (std::size_t b = 0; b < sentences; b += kBatch) {
    if (!tokenise(b)) return 1;
    for (std::size_t i = 0; i < static_cast<std::size_t>(shape[0]); ++i) {
      const auto& want = work.ids[b + i];
      const auto row = ids.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(shape[1]));
      const bool same = want.size() == encodings[i].ids.size() && std::equal(want.begin(), want.end(), row) &&
                        std::all_of(row + static_cast<std::ptrdiff_t>(want.size()), row + shape[1],
                                    [&](std::int64_t id) { return id == *pad; });
      if (!same) {
        fmt::print(stderr, "the tokenizer's ids of sentence {} differ from the ids file's\n", b + i);
        return 1;
      }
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
  const char* const names[] = {"input_ids", "attention_mask"};
  auto run_batch = [&](std::size_t b, std::vector<float>* keep) -> bool {
    if (!tokenise(b)) return false;
    auto input = session->i64_tensor(ids, shape);
    if (!input) return false;
    auto attention = session->i64_tensor(mask, shape);
    if (!attention) return false;
    const ml::OrtTensor* inputs[] = {&*input, &*attention};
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
  const bool with_ort = std::filesystem::exists(dir / "model.onnx");
  const unsigned all = allowed_cores();
  const std::filesystem::path ours = dir / "tamrow_first_batch.f32";
  const std::filesystem::path theirs = dir / "ort_first_batch.f32";
  const std::filesystem::path our_rate = dir / "tamrow_rate.txt";
  const std::filesystem::path their_rate = dir / "ort_rate.txt";
  auto loaded = padding_tokenizer(dir);
  if (!loaded) return 1;
  const ml::Tokenizer* tokenizer = &loaded->tokens;
  const std::uint32_t* pad = &loaded->pad;
  // The two take turns, the one that goes first changing round by round, so
  // neither always runs on a machine the other has just warmed or heated.
  const char* rounds_env = std::getenv("EMBED_ROUNDS");
  const int rounds = std::max(1, rounds_env != nullptr ? std::atoi(rounds_env) : 3);
  std::vector<unsigned> runs = {1u};
  if (all > 1) runs.push_back(all);
  bool agreed = true;
  for (const SentenceSet& set : kSets) {
    if (!std::filesystem::exists(dir / set.sentences_file)) {
      fmt::print(stderr, "no {} in {}\n", set.sentences_file, dir.string());
      return 1;
    }
    const Workload work = read_workload(dir, set, *pad);
    if (work.sentences.empty()) return 1;
    if (with_ort && work.ids.empty()) {
      fmt::print(stderr, "no {} in {} for ONNX Runtime\n", set.ids_file, dir.string());
      return 1;
    }
    for (unsigned cores : runs) {
      fmt::print("== {}: {} core{}, {} rounds\n", set.title, cores, cores == 1 ? "" : "s", rounds);
      std::vector<double> tamrow_rates, ort_rates;
      for (int round = 0; round < rounds; ++round) {
        auto ours_run = [&] {
          if (!in_child(cores, [&] { return run_tamrow(dir, work, ours, our_rate, cores); })) return false;
          tamrow_rates.push_back(read_rate(our_rate));
          return true;
        };
        auto theirs_run = [&] {
          if (!with_ort) return true;
          if (!in_child(cores, [&] { return run_ort(dir, work, theirs, their_rate, cores); })) return false;
          ort_rates.push_back(read_rate(their_rate));
          return true;
        };
        const bool ok = round % 2 == 0 ? ours_run() && theirs_run() : theirs_run() && ours_run();
        if (!ok) return 1;
      }
      fmt::print("{}: tamrow, {} core{}: min / median / max {} sentences/s\n", set.tag, cores,
                 cores == 1 ? "" : "s", spread(tamrow_rates));
      if (with_ort)
        fmt::print("{}: ONNX Runtime, {} core{}: min / median / max {} sentences/s; tamrow's median {:.2f}x its "
                   "median\n",
                   set.tag, cores, cores == 1 ? "" : "s", spread(ort_rates),
                   median(tamrow_rates) / median(ort_rates));
    }
    if (!with_ort) continue;
    const std::vector<float> a = read_floats(ours), b = read_floats(theirs);
    if (a.empty() || a.size() != b.size()) {
      fmt::print(stderr, "{}: the first batches differ in size: {} and {} values\n", set.tag, a.size(), b.size());
      return 1;
    }
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
    fmt::print("{}: first batch, tamrow against ONNX Runtime: largest difference {:.2e} ({} {:.0e})\n", set.tag,
               worst, worst <= kAgreement ? "within" : "OVER", kAgreement);
    agreed = agreed && worst <= kAgreement;
  }
  return agreed ? 0 : 1;
}
