// bench_ml_embed MODEL_DIR: embeds MODEL_DIR/sentences.txt with the model in
// MODEL_DIR (config.json, tokenizer.json, model.safetensors) in batches of
// 64, first on one core, then on all, and prints sentences per second.
// MODEL_DIR is written by tests/ml/fixtures/make_fixtures.py bench; see run.sh.

#include "ml/bge_embedder.hpp"
#include "ml/thread_pool.hpp"

#include "base/files.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ml = tamrow::ml;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_ml_embed MODEL_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  auto text = tamrow::fs::read_file(dir / "sentences.txt");
  if (!text) {
    fmt::print(stderr, "read sentences: {}\n", text.error().message());
    return 1;
  }
  std::vector<std::string> sentences;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) sentences.push_back(line);

  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned threads : {1u, all}) {
    ml::ModelOptions options;
    options.pool = std::make_shared<ml::ThreadPool>(threads);
    auto emb = ml::BgeEmbedder::build(dir / "tokenizer.json", dir / "config.json", dir / "model.safetensors", options);
    if (!emb) {
      fmt::print(stderr, "load: {}\n", emb.error().message());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < sentences.size(); b += 64) {
      const std::size_t n = std::min<std::size_t>(64, sentences.size() - b);
      auto v = (*emb)->embed(std::span(sentences).subspan(b, n));
      if (!v) {
        fmt::print(stderr, "embed: {}\n", v.error().message());
        return 1;
      }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("tamrow, {} thread{}: {} sentences in {:.2f} s, {:.1f} sentences/s\n", threads,
               threads == 1 ? "" : "s", sentences.size(), secs, sentences.size() / secs);
  }
  return 0;
}
