/*
 * Turns premise and hypothesis pairs into entailment probabilities and a label with an ONNX model.
 * The loading functions pick the scorer and model variant, obtain the files and build a scorer
 * that holds the tokenizer, the session and a share of the pool. score() moves a call onto that
 * pool, where score_batch() encodes the pairs in parallel, pads them into one batch, runs the
 * session under its mutex and applies the softmax after unlocking. Results keep the order of the
 * input pairs, and an exception inside a batch reaches the caller as an error value.
 */
#include "ml/nli_scorer.hpp"

#include "base/log.hpp"
#include "paths/paths.hpp"

#include <bit>
#include <cmath>
#include <exception>
#include <limits>

namespace tamrow::ml {

namespace {

constexpr std::string_view kNliLogTarget = "tamrow::ml::nli";
// Indexed by logit position, so the order must match the c0, c1, c2 arguments of
// nli_score_from_logits().
constexpr const char* kClassNames[3] = {"contradiction", "entailment", "neutral"};

// A key whose integer order is the IEEE 754 total order of the floats
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // Negative floats grow in magnitude as their bits grow, so the lower 31 bits are flipped to
  // reverse their order while the sign bit stays set. For example -0 (0x80000000) becomes
  // 0xFFFFFFFF, which is -1 and sorts just below +0 with key 0.
  return bits < 0 ? static_cast<std::int32_t>(bits ^ std::numeric_limits<std::int32_t>::max()) : bits;
}

WorkerError step_error(std::string_view step, std::string_view cause) {
  return WorkerError::protocol(fmt::format("{}: {}", step, cause));
}

}  // namespace

NliScore nli_score_from_logits(float c0, float c1, float c2) {
  const float c[3] = {c0, c1, c2};
  // Subtracting the largest logit leaves the ratios unchanged but makes the largest finite
  // exponent exp(0) = 1, so large logits cannot overflow and the sum is at least 1. Logits 1000,
  // 1000, 1000 give 1 each, a sum of 3 and probabilities of one third.
  const float m = std::max({c0, c1, c2});
  float e[3];
  float s = 0;
  for (int k = 0; k < 3; ++k) {
    e[k] = std::exp(c[k] - m);
    s += e[k];
  }
  float p[3];
  for (int k = 0; k < 3; ++k) p[k] = e[k] / s;
  int best = 0;
  // The >= lets a later class replace an equal earlier one: with three equal probabilities best
  // moves from 0 to 1 to 2, which is neutral.
  for (int k = 1; k < 3; ++k)
    if (total_order_key(p[k]) >= total_order_key(p[best])) best = k;
  // The result lists entailment, neutral, contradiction, which differs from the logit order, hence
  // the indices 1, 2, 0.
  return NliScore{p[1], p[2], p[0], kClassNames[best]};
}

MlResult<std::shared_ptr<OnnxNliScorer>> build_onnx_nli_scorer(const Path& tokenizer_json, const Path& model_file,
                                                               const NliOptions& options) {
  auto tok = Tokenizer::from_file(tokenizer_json);
  if (!tok) return tl::unexpected(step_error("tokenizer load", tok.error().message()));
  // The limit has to be set before the tokenizer is moved into the scorer, whose const methods
  // only read it.
  if (auto r = tok->set_truncation(kNliMaxTokens); !r)
    return tl::unexpected(step_error("tokenizer truncation", r.error().message()));

  auto rt = load_ort_runtime(options.ort_library ? *options.ort_library : ort_library_path());
  if (!rt) return tl::unexpected(step_error("ort session builder", rt.error().message()));
  // The runtime pointer is passed by copy because its version is still read for the log line
  // below.
  auto session = OrtSession::open(*rt, model_file, kNliOptimisationLevel);
  if (!session) {
    const auto& e = session.error();
    switch (e.stage) {
      case OrtSession::Stage::Options:
        return tl::unexpected(step_error("ort session builder", e.error.message()));
      case OrtSession::Stage::OptimisationLevel:
        return tl::unexpected(step_error("ort opt level", e.error.message()));
      // Only a load failure leaves the switch; its message, built below, also carries the model
      // path.
      case OrtSession::Stage::Load:
        break;
    }
    return tl::unexpected(
        WorkerError::protocol(fmt::format("ort load {}: {}", model_file.native(), e.error.message())));
  }
  log::debug(kNliLogTarget, fmt::format("entailment scorer on ONNX Runtime {}", ort_version(**rt)));
  auto pool = options.pool ? options.pool : shared_compute_pool();
  // The constructor is private and open to this friend function only, so std::make_shared could
  // not call it.
  return std::shared_ptr<OnnxNliScorer>(new OnnxNliScorer(std::move(*tok), std::move(*session), std::move(pool)));
}

MlResult<std::vector<NliScore>> OnnxNliScorer::score(std::span<const NliPair> pairs) const {
  if (pairs.empty()) return std::vector<NliScore>{};
  // Starting from an error means that a run which never reaches the lambda's assignment cannot
  // pass for an empty success.
  MlResult<std::vector<NliScore>> out = tl::unexpected(WorkerError::protocol("nli join: the batch did not run"));
  // Exceptions are caught inside the task and turned into error values there, including the one
  // score_batch() rethrows after poisoning the session.
  pool_->run([&] {
    try {
      out = score_batch(pairs);
    } catch (const std::exception& e) {
      out = tl::unexpected(step_error("nli join", e.what()));
    } catch (...) {
      out = tl::unexpected(step_error("nli join", "unknown exception"));
    }
  });
  return out;
}

MlResult<std::vector<NliScore>> OnnxNliScorer::score_batch(std::span<const NliPair> pairs) const {
  const std::size_t n = pairs.size();
  std::vector<Encoding> encodings(n);
  // Each task writes only to the slots of its own index, so the parallel loop needs no lock, and
  // the scan afterwards reports the first failing pair in input order rather than the first to
  // fail in time.
  std::vector<std::string> errors(n);
  pool_->parallel_for(n, [&](std::size_t i) {
    auto e = tokenizer_.encode_pair(pairs[i].premise, pairs[i].hypothesis);
    if (e)
      encodings[i] = std::move(*e);
    else
      errors[i] = e.error().message();
  });
  for (const auto& e : errors)
    if (!e.empty()) return tl::unexpected(step_error("tokenize batch", e));
  const PaddedBatch batch = pad_batch(encodings, kNliPadId, 0);
  // A width of 0 means that no pair produced a token. There is nothing to run, so each pair is
  // reported as fully neutral and the run counter stays unchanged.
  if (batch.width == 0) return std::vector<NliScore>(n, NliScore{0, 1, 0, "neutral"});

  if (n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
    return tl::unexpected(step_error("batch too large", std::to_string(n)));
  const std::int64_t shape[2] = {static_cast<std::int64_t>(n), static_cast<std::int64_t>(batch.width)};
  // The input tensors borrow these widened copies, so both vectors are declared outside the locked
  // block and outlive the tensors.
  std::vector<std::int64_t> ids(batch.ids.begin(), batch.ids.end());
  std::vector<std::int64_t> mask(batch.mask.begin(), batch.mask.end());

  std::vector<float> logits;
  {
    // The lock covers tensor creation, the run and the copying of the output. It is declared
    // outside the try block, so it is still held when the handler sets poisoned_.
    std::unique_lock lock(session_mutex_);
    if (poisoned_)
      return tl::unexpected(step_error("session lock poisoned", "an earlier run failed inside the session"));
    try {
      auto ids_t = session_.i64_tensor(ids, shape);
      if (!ids_t) return tl::unexpected(step_error("ids tensor", ids_t.error().message()));
      auto mask_t = session_.i64_tensor(mask, shape);
      if (!mask_t) return tl::unexpected(step_error("attn tensor", mask_t.error().message()));
      const char* names[] = {"input_ids", "attention_mask"};
      const OrtTensor* inputs[] = {&*ids_t, &*mask_t};
      runs_.fetch_add(1);
      auto output = session_.run_first_output(names, inputs);
      if (!output) return tl::unexpected(step_error("ort run", output.error().message()));
      auto floats = session_.read_floats(*output);
      if (!floats) return tl::unexpected(step_error("extract logits", floats.error().message()));
      // Each pair must yield exactly three logits, so 5 pairs need 15 values; any other count
      // would make the indexing below read the wrong numbers.
      if (floats->values.size() != 3 * n)
        return tl::unexpected(WorkerError::protocol(fmt::format("unexpected logits len {} for {} pairs (shape {})",
                                                                floats->values.size(), n,
                                                                format_shape(floats->shape))));
      logits = std::move(floats->values);
    } catch (...) {
      // Only exceptions poison the session. The error returns above leave it usable for later
      // calls.
      poisoned_ = true;
      throw;
    }
  }

  std::vector<NliScore> out;
  out.reserve(n);
  // Pair i owns the logits from 3 * i to 3 * i + 2, so pair 2 reads positions 6, 7 and 8.
  for (std::size_t i = 0; i < n; ++i) out.push_back(nli_score_from_logits(logits[3 * i], logits[3 * i + 1], logits[3 * i + 2]));
  return out;
}

MlResult<std::shared_ptr<OnnxNliScorer>> load_onnx_nli_scorer(const NliOptions& options) {
  auto variant = paths::env_var_with_legacy("TAMROW_NLI_ONNX_VARIANT", "VORLANE_NLI_ONNX_VARIANT");
  const std::string file = variant && !variant->empty() ? *variant : std::string(kNliDefaultVariant);
  auto dir = model_dir(kNliModelId);
  if (!dir) return tl::unexpected(dir.error());
  const auto hub = hub_settings_from_env();
  auto tokenizer = download_model_files(kNliModelId, "tokenizer.json", *dir, hub);
  if (!tokenizer) return tl::unexpected(tokenizer.error());
  // The tokenizer is obtained first, so a failure there returns before the model file is
  // requested.
  auto model = download_model_files(kNliModelId, file, *dir, hub);
  if (!model) return tl::unexpected(model.error());
  return build_onnx_nli_scorer(*tokenizer, *model, options);
}

MlResult<std::shared_ptr<NliScorer>> nli_scorer_from_env(const NliOptions& options) {
  const auto name = paths::env_var_with_legacy("TAMROW_NLI_SCORER", "VORLANE_NLI_SCORER");
  if (name && !name->empty() && *name != "onnx")
    return tl::unexpected(WorkerError::protocol(fmt::format("unknown nli scorer `{}`; expected onnx", *name)));
  auto s = load_onnx_nli_scorer(options);
  if (!s) return tl::unexpected(s.error());
  return std::shared_ptr<NliScorer>(std::move(*s));
}

}  // namespace tamrow::ml
