/*
 * Turns texts into vectors with an in-process BERT encoder on the CPU. load_bge_embedder fetches
 * the model files and hands them to build; embed then moves onto the thread pool, where run
 * tokenises in parallel, splits the batch into forward passes and normalises the first-token
 * states. Vectors come back in input order, and a failure ends the call without partial results.
 * Embedding changes no member but the atomic pass counter.
 */
#include "ml/bge_embedder.hpp"

#include "base/log.hpp"

#include <array>
#include <cmath>
#include <filesystem>

namespace tamrow::ml {

namespace {

constexpr std::string_view kLogTarget = "tamrow::ml::bge";

}  // namespace

// Attention cost grows with the square of the length, so the budget is divided by it: 100 texts of
// 512 tokens cost 262144 a row and get 15 rows a pass, while at 32 tokens all 100 fit in one. The
// result is at least 1, as run uses it as its loop step.
std::size_t embed_pass_rows(std::size_t n, std::size_t padded_len) {
  const std::size_t cost = padded_len * padded_len;
  if (cost == 0) return std::max<std::size_t>(n, 1);
  if (cost > EMBED_ROWS_BUDGET) return 1;
  return std::max<std::size_t>(1, std::min(n, EMBED_ROWS_BUDGET / cost));
}

MlResult<std::shared_ptr<BgeEmbedder>> BgeEmbedder::build(const Path& tokenizer_json, const Path& config_json,
                                                          const Path& weights, const ModelOptions& options) {
  auto tok = Tokenizer::from_file(tokenizer_json);
  if (!tok) return tl::unexpected(WorkerError::protocol(fmt::format("tokenizer load: {}", tok.error().message())));
  // Truncating here makes a long text lose its end instead of failing later: the encoder refuses a
  // sequence with more tokens than it has positions.
  if (auto r = tok->set_truncation(kBgeMaxTokens); !r)
    return tl::unexpected(WorkerError::protocol(fmt::format("tokenizer truncation: {}", r.error().message())));
  auto text = read_model_text(config_json);
  if (!text) return tl::unexpected(text.error());
  auto config = parse_encoder_config(*text);
  if (!config) return tl::unexpected(WorkerError{worker_error::Serialisation{config.error()}});
  log::debug(kLogTarget, "BGE embedder on CPU");
  auto tensors = SafeTensors::open(weights);
  if (!tensors) return tl::unexpected(WorkerError::protocol(fmt::format("safetensors load: {}", tensors.error().message())));
  auto encoder = Encoder::load(std::move(*tensors), *config, EncoderFamily::Bert);
  if (!encoder) return tl::unexpected(WorkerError::protocol(fmt::format("bert load: {}", encoder.error().message())));
  auto pool = options.pool ? options.pool : shared_compute_pool();
  return std::shared_ptr<BgeEmbedder>(new BgeEmbedder(std::move(*tok), std::move(*encoder), std::move(pool)));
}

MlResult<std::vector<Vector>> BgeEmbedder::embed(std::span<const std::string> texts) const {
  if (texts.empty()) return std::vector<Vector>{};
  MlResult<std::vector<Vector>> result = std::vector<Vector>{};
  // The body writes to a local by reference, so the pool's run must not return before the body has
  // finished.
  pool_->run([&] { result = run(texts); });
  return result;
}

// The instruction counts towards the token limit, leaving less room for the query itself.
MlResult<std::vector<Vector>> BgeEmbedder::embed_queries(std::span<const std::string> texts) const {
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  for (const auto& t : texts) prefixed.push_back(std::string(QUERY_INSTRUCTION) + t);
  return embed(prefixed);
}

MlResult<std::vector<Vector>> BgeEmbedder::run(std::span<const std::string> texts) const {
  const std::size_t n = texts.size();
  std::vector<Encoding> encodings(n);
  std::vector<std::string> errors(n);
  // Each index writes only its own slots, so no lock is needed, and scanning the errors afterwards
  // reports the earliest failing text whichever thread finishes first.
  pool_->parallel_for(n, [&](std::size_t i) {
    auto e = tokenizer_.encode(texts[i]);
    if (e)
      encodings[i] = std::move(*e);
    else
      errors[i] = e.error().message();
  });
  for (const auto& e : errors)
    if (!e.empty()) return tl::unexpected(WorkerError::protocol(fmt::format("tokenize batch: {}", e)));
  std::size_t padded = 0;
  for (const auto& e : encodings) padded = std::max(padded, e.ids.size());
  std::vector<Vector> out;
  out.reserve(n);
  if (padded == 0) {
    // No text gave a token, so there is no state to normalise and each text gets a zero vector.
    out.assign(n, Vector(dim_, 0.0f));
    return out;
  }
  const std::size_t rows = embed_pass_rows(n, padded);
  const std::size_t h = dim_;
  for (std::size_t start = 0; start < n; start += rows) {
    const std::size_t m = std::min(rows, n - start);
    passes_.fetch_add(1);
    auto states = encoder_.first_token_states(std::span(encodings).subspan(start, m), *pool_);
    if (!states) return tl::unexpected(WorkerError::protocol(fmt::format("bert forward: {}", states.error().message())));
    for (std::size_t r = 0; r < m; ++r) {
      const float* row = states->data() + r * h;
      double sum = 0;
      for (std::size_t i = 0; i < h; ++i) sum += static_cast<double>(row[i]) * row[i];
      const auto norm = static_cast<float>(std::sqrt(sum));
      Vector v(h);
      for (std::size_t i = 0; i < h; ++i) v[i] = row[i] / norm;
      out.push_back(std::move(v));
    }
  }
  return out;
}

namespace {
// load_bge_embedder passes these to build by index, so the order must stay tokenizer, config,
// weights.
constexpr std::array<const char*, 3> kBgeFiles = {"tokenizer.json", "config.json", "model.safetensors"};
}  // namespace

std::optional<std::string> bge_missing_model_text() {
  auto dir = model_dir(kBgeModelId);
  // A directory that can't be resolved is not reported here; load_bge_embedder returns that error.
  if (!dir) return std::nullopt;
  for (const char* name : kBgeFiles) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*dir / name, ec)) return missing_model_text(kBgeModelId, *dir, name);
  }
  return std::nullopt;
}

MlResult<std::shared_ptr<BgeEmbedder>> load_bge_embedder(const ModelOptions& options) {
  auto dir = model_dir(kBgeModelId);
  if (!dir) return tl::unexpected(dir.error());
  const auto hub = hub_settings_from_env();
  std::vector<Path> files;
  for (const char* name : kBgeFiles) {
    auto p = fetch_model_file(kBgeModelId, name, *dir, hub);
    if (!p) return tl::unexpected(p.error());
    files.push_back(std::move(*p));
  }
  return BgeEmbedder::build(files[0], files[1], files[2], options);
}

}  // namespace tamrow::ml
