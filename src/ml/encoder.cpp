#include "ml/encoder.hpp"

#include "base/json_read.hpp"
#include "ml/attention.hpp"
#include "ml/gemm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

namespace tamrow::ml {

const json::Record<EncoderConfig>& json_record(json::Tag<EncoderConfig>) {
  static const auto r = json::Record<EncoderConfig>("EncoderConfig")
                            .field("hidden_size", &EncoderConfig::hidden_size)
                            .field("layer_norm_eps", &EncoderConfig::layer_norm_eps)
                            .field("attention_probs_dropout_prob", &EncoderConfig::attention_probs_dropout_prob)
                            .field("hidden_dropout_prob", &EncoderConfig::hidden_dropout_prob)
                            .field("num_attention_heads", &EncoderConfig::num_attention_heads)
                            .field("position_embedding_type", &EncoderConfig::position_embedding_type)
                            .field("intermediate_size", &EncoderConfig::intermediate_size)
                            .field("hidden_act", &EncoderConfig::hidden_act)
                            .field("num_hidden_layers", &EncoderConfig::num_hidden_layers)
                            .field("vocab_size", &EncoderConfig::vocab_size)
                            .field("max_position_embeddings", &EncoderConfig::max_position_embeddings)
                            .field("type_vocab_size", &EncoderConfig::type_vocab_size)
                            .field("pad_token_id", &EncoderConfig::pad_token_id);
  return r;
}

json::JResult<EncoderConfig> parse_encoder_config(std::string_view text) {
  return json::from_text<EncoderConfig>(text);
}

namespace {

class TensorReader {
 public:
  TensorReader(const SafeTensors& w, std::string prefix) : w_(w), prefix_(std::move(prefix)) {}

  // The tensor under its name with the model's prefix, or, failing that, the
  // name as given; its shape must be `shape`.
  Res<std::span<const float>> get(const std::string& name, std::vector<std::size_t> shape) const {
    std::string full = prefix_ + name;
    if (!w_.contains(full)) full = name;
    if (!w_.contains(full)) return fail(fmt::format("missing tensor `{}{}`", prefix_, name));
    auto t = w_.get(full);
    if (!t) return tl::unexpected(t.error());
    if (t->shape != shape)
      return fail(fmt::format("tensor `{}` has shape {}, expected {}", full, shape_text(t->shape), shape_text(shape)));
    return t->values;
  }

  // A layer norm's scale and shift, under their current or their old names.
  Res<std::pair<std::span<const float>, std::span<const float>>> norm(const std::string& base,
                                                                      std::size_t h) const {
    const bool old = !w_.contains(prefix_ + base + ".weight") && !w_.contains(base + ".weight") &&
                     (w_.contains(prefix_ + base + ".gamma") || w_.contains(base + ".gamma"));
    auto w = get(base + (old ? ".gamma" : ".weight"), {h});
    if (!w) return tl::unexpected(w.error());
    auto b = get(base + (old ? ".beta" : ".bias"), {h});
    if (!b) return tl::unexpected(b.error());
    return std::pair{*w, *b};
  }

 private:
  const SafeTensors& w_;
  std::string prefix_;
};

// The most that the encoder's buffers, kept by the pool's threads between
// batches, take together: a batch of 64 sequences of 32 tokens on a
// bge-small-sized model needs about 32 MiB.
constexpr std::size_t kKeptWorkspace = std::size_t{64} << 20;

// Runs body(first, last) over blocks of the rows [0, rows), one block per
// pool thread (no block under 16 rows), and waits for all of them.
void row_blocks(ThreadPool& pool, std::size_t rows, const std::function<void(std::size_t, std::size_t)>& body) {
  constexpr std::size_t kMinBlock = 16;
  const std::size_t blocks = std::max<std::size_t>(1, std::min(pool.size(), rows / kMinBlock));
  const std::size_t per = (rows + blocks - 1) / blocks;
  pool.parallel_for(blocks, [&](std::size_t blk) {
    const std::size_t first = blk * per;
    if (first < rows) body(first, std::min(rows, first + per));
  });
}

// y[rows × out] = x · wᵀ + bias over row blocks spread over the pool.
void linear(ThreadPool& pool, const float* x, std::size_t rows, const PackedWeights& w, const float* bias, float* y) {
  row_blocks(pool, rows, [&](std::size_t a, std::size_t b) {
    matmul(x + a * w.in(), b - a, w.in(), w, bias, y + a * w.out(), w.out());
  });
}

// The element-wise steps between the matrix products. Each loop is written
// so the compiler vectorises it (no running sum across elements, or eight of
// them, and no branches), and each is built for AVX-512 and for AVX2 with
// FMA as well, chosen at run time.
#define TAMROW_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

// e^x for float x, to about 2 ulp over the range where the result is a
// normal float (below it, 0): 2^n by the exponent bits, times e^r for
// |r| <= ln2/2 by its Taylor polynomial to the 7th power.
inline float exp_approx(float x) {
  x = x < -87.0f ? -87.0f : x;
  x = x > 88.0f ? 88.0f : x;
  // Adding and taking away 1.5 * 2^23 rounds to the nearest integer.
  const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  const float r = (x - n * 0.693145751953125f) - n * 1.42860682030941723212e-6f;
  float p = 1.0f / 5040.0f;
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

// GELU with the error function, as the checkpoints were trained:
// 0.5 z (1 + erf(z / sqrt 2)), erf by Abramowitz and Stegun 7.1.26
// (absolute error below 1.5e-7), in place over `count` values.
TAMROW_VECTOR_CLONES
void gelu(float* __restrict m, std::size_t count) {
  {
    float* row = m;
    for (std::size_t i = 0; i < count; ++i) {
      const float z = row[i];
      const float a = std::fabs(z) * static_cast<float>(M_SQRT1_2);
      const float t = 1.0f / (1.0f + 0.3275911f * a);
      const float poly =
          ((((1.061405429f * t - 1.453152027f) * t + 1.421413741f) * t - 0.284496736f) * t + 0.254829592f) * t;
      const float erf_abs = 1.0f - poly * exp_approx(-a * a);
      const float erf = std::copysign(erf_abs, z);
      row[i] = 0.5f * z * (1.0f + erf);
    }
  }
}

inline float sum8(const float* x, std::size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) acc[l] += x[i + l];
  float tail = 0;
  for (; i < n; ++i) tail += x[i];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + tail;
}

// x = LayerNorm(x + t) for each of `rows` rows of h values (t null: no
// residual): the residual sum, its mean and variance (two passes) and the
// affine map.
TAMROW_VECTOR_CLONES
void residual_layer_norm(float* __restrict x, const float* __restrict t, std::size_t rows, std::size_t h,
                         const float* __restrict w, const float* __restrict b, double eps, float* __restrict scratch) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * h;
    if (t != nullptr) {
      const float* tr = t + r * h;
      for (std::size_t i = 0; i < h; ++i) row[i] += tr[i];
    }
    const float mean = sum8(row, h) / static_cast<float>(h);
    for (std::size_t i = 0; i < h; ++i) scratch[i] = (row[i] - mean) * (row[i] - mean);
    const float var = sum8(scratch, h) / static_cast<float>(h);
    const auto inv = static_cast<float>(1.0 / std::sqrt(static_cast<double>(var) + eps));
    for (std::size_t i = 0; i < h; ++i) row[i] = (row[i] - mean) * inv * w[i] + b[i];
  }
}

// Attention of one head within one sequence of n tokens. Queries, keys and
// values are rows of d values at q + i * ldq, k + j * ldkv and v + j * ldkv;
// the context of query i goes to ctx + i * ldc. The keys are first turned
// into d rows of n values, so that every inner loop runs along a row
// (scores of one query against all keys, then the weighted sum of values)
// instead of summing across one.
TAMROW_VECTOR_CLONES
void attend(const float* __restrict q, std::size_t queries, std::size_t ldq, const float* __restrict k,
            const float* __restrict v, std::size_t ldkv, std::size_t n, std::size_t d, float scale,
            float* __restrict ctx, std::size_t ldc, float* __restrict kt, float* __restrict scores) {
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t u = 0; u < d; ++u) kt[u * n + j] = k[j * ldkv + u];
  for (std::size_t i = 0; i < queries; ++i) {
    const float* qi = q + i * ldq;
    for (std::size_t j = 0; j < n; ++j) scores[j] = 0.0f;
    for (std::size_t u = 0; u < d; ++u) {
      const float qu = qi[u] * scale;
      const float* ku = kt + u * n;
      for (std::size_t j = 0; j < n; ++j) scores[j] += qu * ku[j];
    }
    float top = scores[0];
    for (std::size_t j = 1; j < n; ++j) top = scores[j] > top ? scores[j] : top;
    for (std::size_t j = 0; j < n; ++j) scores[j] = exp_approx(scores[j] - top);
    const float inv = 1.0f / sum8(scores, n);
    float* ci = ctx + i * ldc;
    for (std::size_t u = 0; u < d; ++u) ci[u] = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      const float p = scores[j] * inv;
      const float* vj = v + j * ldkv;
      for (std::size_t u = 0; u < d; ++u) ci[u] += p * vj[u];
    }
  }
}

#undef TAMROW_VECTOR_CLONES

}  // namespace

Res<Encoder> Encoder::load(SafeTensors weights, const EncoderConfig& c, EncoderFamily family) {
  if (c.hidden_act != "gelu")
    return fail(fmt::format("hidden_act `{}` is not supported; expected gelu", c.hidden_act));
  if (c.position_embedding_type != "absolute")
    return fail(fmt::format("position_embedding_type `{}` is not supported; expected absolute",
                            c.position_embedding_type));
  if (c.hidden_size == 0 || c.num_attention_heads == 0 || c.hidden_size % c.num_attention_heads != 0)
    return fail(fmt::format("hidden_size {} does not divide into {} attention heads", c.hidden_size,
                            c.num_attention_heads));
  if (c.vocab_size == 0 || c.intermediate_size == 0 || c.max_position_embeddings == 0 || c.type_vocab_size == 0)
    return fail("config.json gives an empty vocabulary, position, type or intermediate size");
  if (c.hidden_size > 1u << 16 || c.intermediate_size > 1u << 18)
    return fail("config.json gives layer sizes beyond what this encoder runs");

  Encoder e;
  e.config_ = c;
  e.family_ = family;
  const std::string own = family == EncoderFamily::Bert ? "bert." : "roberta.";
  e.prefix_ = weights.contains(own + "embeddings.word_embeddings.weight") ? own : "";
  const TensorReader r(weights, e.prefix_);
  const std::size_t h = c.hidden_size;
  const std::size_t inter = c.intermediate_size;

#define TAMROW_TRY_SET(dst, expr)                  \
  do {                                             \
    auto v_ = (expr);                              \
    if (!v_) return tl::unexpected(v_.error());    \
    dst = *v_;                                     \
  } while (0)

  TAMROW_TRY_SET(e.word_, r.get("embeddings.word_embeddings.weight", {c.vocab_size, h}));
  TAMROW_TRY_SET(e.position_, r.get("embeddings.position_embeddings.weight", {c.max_position_embeddings, h}));
  TAMROW_TRY_SET(e.type_, r.get("embeddings.token_type_embeddings.weight", {c.type_vocab_size, h}));
  std::pair<std::span<const float>, std::span<const float>> ln;
  TAMROW_TRY_SET(ln, r.norm("embeddings.LayerNorm", h));
  e.emb_ln_w_ = ln.first;
  e.emb_ln_b_ = ln.second;
  for (std::size_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = fmt::format("encoder.layer.{}.", i);
    Layer l;
    TAMROW_TRY_SET(l.q_w, r.get(p + "attention.self.query.weight", {h, h}));
    TAMROW_TRY_SET(l.q_b, r.get(p + "attention.self.query.bias", {h}));
    TAMROW_TRY_SET(l.k_w, r.get(p + "attention.self.key.weight", {h, h}));
    TAMROW_TRY_SET(l.k_b, r.get(p + "attention.self.key.bias", {h}));
    TAMROW_TRY_SET(l.v_w, r.get(p + "attention.self.value.weight", {h, h}));
    TAMROW_TRY_SET(l.v_b, r.get(p + "attention.self.value.bias", {h}));
    TAMROW_TRY_SET(l.ao_w, r.get(p + "attention.output.dense.weight", {h, h}));
    TAMROW_TRY_SET(l.ao_b, r.get(p + "attention.output.dense.bias", {h}));
    TAMROW_TRY_SET(ln, r.norm(p + "attention.output.LayerNorm", h));
    l.ln1_w = ln.first;
    l.ln1_b = ln.second;
    TAMROW_TRY_SET(l.i_w, r.get(p + "intermediate.dense.weight", {inter, h}));
    TAMROW_TRY_SET(l.i_b, r.get(p + "intermediate.dense.bias", {inter}));
    TAMROW_TRY_SET(l.o_w, r.get(p + "output.dense.weight", {h, inter}));
    TAMROW_TRY_SET(l.o_b, r.get(p + "output.dense.bias", {h}));
    TAMROW_TRY_SET(ln, r.norm(p + "output.LayerNorm", h));
    l.ln2_w = ln.first;
    l.ln2_b = ln.second;
    // Query, key and value weights joined, so one product gives all three;
    // the last layer needs queries only for first tokens, so there the
    // queries are a product of their own beside keys and values joined.
    std::vector<float> joined;
    joined.reserve(3 * h * h);
    l.qkv_b.reserve(3 * h);
    for (const auto& [w, b] : {std::pair{l.q_w, l.q_b}, std::pair{l.k_w, l.k_b}, std::pair{l.v_w, l.v_b}}) {
      joined.insert(joined.end(), w.begin(), w.end());
      l.qkv_b.insert(l.qkv_b.end(), b.begin(), b.end());
    }
    if (i + 1 < c.num_hidden_layers) {
      l.qkv = PackedWeights::pack(joined, 3 * h, h);
    } else {
      l.q = PackedWeights::pack(l.q_w, h, h);
      l.kv = PackedWeights::pack(std::span(joined).subspan(h * h), 2 * h, h);
    }
    l.ao = PackedWeights::pack(l.ao_w, h, h);
    l.inter = PackedWeights::pack(l.i_w, inter, h);
    l.out = PackedWeights::pack(l.o_w, h, inter);
    e.layers_.push_back(std::move(l));
  }
  // One layer past the configured count would be silently ignored: refuse it.
  if (weights.contains(e.prefix_ + fmt::format("encoder.layer.{}.attention.self.query.weight", c.num_hidden_layers)))
    return fail(fmt::format("the weights hold more than the {} layers of config.json", c.num_hidden_layers));
#undef TAMROW_TRY_SET
  e.weights_ = std::move(weights);
  return e;
}

Res<ClassifierHead> Encoder::classifier_head(std::size_t labels) const {
  const TensorReader r(weights_, "");
  const std::size_t h = config_.hidden_size;
  ClassifierHead head;
  head.labels = labels;
  auto dw = r.get("classifier.dense.weight", {h, h});
  if (!dw) return tl::unexpected(dw.error());
  auto db = r.get("classifier.dense.bias", {h});
  if (!db) return tl::unexpected(db.error());
  auto ow = r.get("classifier.out_proj.weight", {labels, h});
  if (!ow) return tl::unexpected(ow.error());
  auto ob = r.get("classifier.out_proj.bias", {labels});
  if (!ob) return tl::unexpected(ob.error());
  head.dense_w = *dw;
  head.dense_b = *db;
  head.out_w = *ow;
  head.out_b = *ob;
  return head;
}

std::vector<float> Encoder::classify(const ClassifierHead& head, std::span<const float> states,
                                     ThreadPool& pool) const {
  const std::size_t h = config_.hidden_size;
  const std::size_t rows = states.size() / h;
  std::vector<float> dense(rows * h);
  if (rows == 0) return {};
  linear(pool, states.data(), rows, PackedWeights::pack(head.dense_w, h, h), head.dense_b.data(), dense.data());
  for (float& v : dense) v = std::tanh(v);
  std::vector<float> logits(rows * head.labels);
  linear(pool, dense.data(), rows, PackedWeights::pack(head.out_w, head.labels, h), head.out_b.data(),
         logits.data());
  return logits;
}

Res<std::vector<float>> Encoder::first_token_states(std::span<const Encoding> batch, ThreadPool& pool) const {
  const auto& c = config_;
  const std::size_t h = c.hidden_size;
  // XLM-RoBERTa counts positions from just after its padding index.
  const std::size_t first_position = family_ == EncoderFamily::XlmRoberta ? c.pad_token_id + 1 : 0;
  const std::size_t max_len =
      c.max_position_embeddings > first_position ? c.max_position_embeddings - first_position : 0;

  std::size_t total = 0;
  for (const auto& e : batch) {
    if (e.ids.size() > max_len)
      return fail(fmt::format("sequence of {} tokens exceeds the {} positions of the model", e.ids.size(), max_len));
    if (e.type_ids.size() != e.ids.size()) return fail("token and type id counts differ");
    for (std::size_t i = 0; i < e.ids.size(); ++i) {
      if (e.ids[i] >= c.vocab_size)
        return fail(fmt::format("token id {} is outside the vocabulary of {}", e.ids[i], c.vocab_size));
      if (e.type_ids[i] >= c.type_vocab_size)
        return fail(fmt::format("token type id {} is outside the {} token types", e.type_ids[i], c.type_vocab_size));
    }
    total += e.ids.size();
  }
  std::vector<float> out(batch.size() * h, 0.0f);
  if (total == 0) return out;

  // Runs of whole sequences with about equal token counts, one per thread.
  const std::size_t runs = std::max<std::size_t>(1, std::min(pool.size(), batch.size()));
  std::vector<std::size_t> bounds{0};
  std::size_t seen = 0;
  for (std::size_t s = 0; s < batch.size(); ++s) {
    seen += batch[s].ids.size();
    if (bounds.size() < runs && seen * runs >= total * bounds.size() && s + 1 < batch.size()) bounds.push_back(s + 1);
  }
  bounds.push_back(batch.size());
  // The buffers the pool's threads keep between batches come to at most
  // kKeptWorkspace together.
  const std::size_t keep = kKeptWorkspace / std::max<std::size_t>(1, pool.size());
  pool.parallel_for(bounds.size() - 1, [&](std::size_t r) {
    if (bounds[r] < bounds[r + 1]) forward_run(batch, bounds[r], bounds[r + 1], out.data(), keep);
  });
  return out;
}

void Encoder::forward_run(std::span<const Encoding> batch, std::size_t first, std::size_t last, float* out,
                          std::size_t keep_bytes) const {
  const auto& c = config_;
  const std::size_t h = c.hidden_size;
  const std::size_t heads = c.num_attention_heads;
  const std::size_t d = h / heads;
  const std::size_t inter = c.intermediate_size;
  const std::size_t first_position = family_ == EncoderFamily::XlmRoberta ? c.pad_token_id + 1 : 0;

  // offset[s]: the row of sequence first + s's first token in this run.
  const std::size_t seqs = last - first;
  std::vector<std::size_t> offset(seqs + 1, 0);
  std::size_t longest = 0;
  for (std::size_t s = 0; s < seqs; ++s) {
    offset[s + 1] = offset[s] + batch[first + s].ids.size();
    longest = std::max(longest, batch[first + s].ids.size());
  }
  const std::size_t total = offset.back();
  if (total == 0) return;

  // Only the first token's state leaves the encoder, so the last layer
  // computes queries, attention output and feed-forward for those rows
  // alone (keys and values still come from every token). Sequences without
  // tokens have no row and keep a zero state.
  std::vector<std::size_t> first_row(seqs, 0);  // row of each sequence's first token among `firsts`
  std::vector<std::size_t> firsts;
  for (std::size_t s = 0; s < seqs; ++s)
    if (offset[s + 1] > offset[s]) {
      first_row[s] = firsts.size();
      firsts.push_back(offset[s]);
    }

  // The buffers of a run, carved from one block that each thread keeps
  // between calls (up to keep_bytes), so that the pages of a batch's tens of
  // megabytes are not taken from the system afresh on every call. Every
  // buffer is written before it is read.
  thread_local std::vector<float> workspace;
  const std::size_t sizes[] = {std::max(h, longest), total * h,    total * 3 * h,         total * h,
                               total * h,            total * inter, firsts.size() * h, d * longest};
  std::size_t need = 0;
  for (std::size_t n : sizes) need += (n + 15) / 16 * 16;
  if (workspace.size() < need) {
    workspace.clear();
    workspace.shrink_to_fit();
    workspace.resize(need);
  }
  float* carve[std::size(sizes)];
  for (std::size_t i = 0, at = 0; i < std::size(sizes); at += (sizes[i] + 15) / 16 * 16, ++i)
    carve[i] = workspace.data() + at;
  float* const scratch = carve[0];
  float* const x = carve[1];
  float* const qkv = carve[2];
  float* const ctx = carve[3];
  float* const tmp = carve[4];
  float* const mid = carve[5];
  float* const xf = carve[6];
  float* const kt = carve[7];
  struct Release {
    std::size_t keep;
    ~Release() {
      if (workspace.capacity() * sizeof(float) > keep) {
        workspace.clear();
        workspace.shrink_to_fit();
      }
    }
  } release{keep_bytes};
  for (std::size_t s = 0; s < seqs; ++s) {
    const Encoding& e = batch[first + s];
    for (std::size_t pos = 0; pos < e.ids.size(); ++pos) {
      const float* w = word_.data() + e.ids[pos] * h;
      const float* p = position_.data() + (first_position + pos) * h;
      const float* ty = type_.data() + e.type_ids[pos] * h;
      float* row = x + (offset[s] + pos) * h;
      for (std::size_t i = 0; i < h; ++i) row[i] = w[i] + p[i] + ty[i];
    }
  }
  residual_layer_norm(x, nullptr, total, h, emb_ln_w_.data(), emb_ln_b_.data(), c.layer_norm_eps,
                      scratch);

  const float scale = 1.0f / std::sqrt(static_cast<float>(d));

  for (std::size_t li = 0; li < layers_.size(); ++li) {
    const auto& l = layers_[li];
    const bool final_layer = li + 1 == layers_.size();
    // Queries at column 0 of qkv (in the last layer, the first rows'
    // queries in tmp), keys at column h, values at column 2h.
    const float* q = qkv;
    std::size_t ldq = 3 * h;
    if (!final_layer) {
      matmul(x, total, h, l.qkv, l.qkv_b.data(), qkv, 3 * h);
    } else {
      matmul(x, total, h, l.kv, l.qkv_b.data() + h, qkv + h, 3 * h);
      for (std::size_t r = 0; r < firsts.size(); ++r) std::copy_n(x + firsts[r] * h, h, xf + r * h);
      // The queries of the first rows wait in tmp, which the attention
      // output overwrites only once every head has used them.
      matmul(xf, firsts.size(), h, l.q, l.qkv_b.data(), tmp, h);
      q = tmp;
      ldq = h;
    }
    for (std::size_t s = 0; s < seqs; ++s) {
      const std::size_t n = offset[s + 1] - offset[s];
      if (n == 0) continue;
      const float* kv = qkv + offset[s] * 3 * h;
      const std::size_t qrow = final_layer ? first_row[s] : offset[s];
      const std::size_t queries = final_layer ? 1 : n;
      const bool short_heads = attend_short_fits(n, d);
      for (std::size_t hd = 0; hd < heads; ++hd) {
        if (short_heads)
          attend_short(q + qrow * ldq + hd * d, queries, ldq, kv + h + hd * d, kv + 2 * h + hd * d, 3 * h, n, d,
                       scale, ctx + qrow * h + hd * d, h);
        else
          attend(q + qrow * ldq + hd * d, queries, ldq, kv + h + hd * d, kv + 2 * h + hd * d, 3 * h, n, d, scale,
               ctx + qrow * h + hd * d, h, kt, scratch);
      }
    }
    // Attention output, feed-forward and both norms over the rows that go on.
    float* xr = final_layer ? xf : x;
    const std::size_t rows = final_layer ? firsts.size() : total;
    // Each block of rows goes on as soon as the product has finished it,
    // while it is still in cache: the attention output's rows to the
    // residual sum and norm; the feed-forward's inner rows through GELU and
    // straight into the outer product, whose rows go to the second norm.
    const std::function<void(std::size_t, std::size_t)> norm1 = [&](std::size_t a, std::size_t b) {
      residual_layer_norm(xr + a * h, tmp + a * h, b - a, h, l.ln1_w.data(), l.ln1_b.data(),
                          c.layer_norm_eps, scratch);
    };
    matmul(ctx, rows, h, l.ao, l.ao_b.data(), tmp, h, &norm1);
    const std::function<void(std::size_t, std::size_t)> feed_out = [&](std::size_t a, std::size_t b) {
      gelu(mid + a * inter, (b - a) * inter);
      const std::function<void(std::size_t, std::size_t)> norm2 = [&](std::size_t a2, std::size_t b2) {
        residual_layer_norm(xr + (a + a2) * h, tmp + (a + a2) * h, b2 - a2, h, l.ln2_w.data(),
                            l.ln2_b.data(), c.layer_norm_eps, scratch);
      };
      matmul(mid + a * inter, b - a, inter, l.out, l.o_b.data(), tmp + a * h, h, &norm2);
    };
    matmul(xr, rows, h, l.inter, l.i_b.data(), mid, inter, &feed_out);
  }
  const float* states = layers_.empty() ? x : xf;
  for (std::size_t s = 0; s < seqs; ++s) {
    if (offset[s + 1] == offset[s]) continue;
    const std::size_t row = layers_.empty() ? offset[s] : first_row[s];
    std::copy_n(states + row * h, h, out + (first + s) * h);
  }
}

}  // namespace tamrow::ml
