#include "ml/encoder.hpp"

#include "base/json_read.hpp"

// Only the declarations: OpenBLAS is opened with dlopen when a model first
// loads, because linking it runs its thread start-up in every process,
// commands that never embed included.
#include <cblas.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

struct Blas {
  decltype(&::cblas_sgemm) sgemm = nullptr;
  decltype(&::openblas_set_num_threads) set_num_threads = nullptr;
};

// The BLAS functions, loaded once per process; an error says why not.
const Result<Blas, std::string>& blas() {
  static const Result<Blas, std::string> loaded = []() -> Result<Blas, std::string> {
    void* lib = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return tl::unexpected(fmt::format("cannot load OpenBLAS (libopenblas.so.0): {}", why ? why : "unknown error"));
    }
    Blas b;
    b.sgemm = reinterpret_cast<decltype(b.sgemm)>(::dlsym(lib, "cblas_sgemm"));
    b.set_num_threads = reinterpret_cast<decltype(b.set_num_threads)>(::dlsym(lib, "openblas_set_num_threads"));
    if (b.sgemm == nullptr) return tl::unexpected(std::string("OpenBLAS (libopenblas.so.0) has no cblas_sgemm"));
    // Our own pool splits the rows; each call stays on its thread.
    if (b.set_num_threads != nullptr) b.set_num_threads(1);
    return b;
  }();
  return loaded;
}

// y[rows × out] = x[rows × in] · wᵀ, w being [out × in] as the checkpoints
// store it; one single-threaded BLAS call on the calling thread. Encoder::load
// has made sure the library is there.
void gemm(const float* x, std::size_t rows, std::size_t in, std::span<const float> w, std::size_t out, float* y) {
  if (rows == 0) return;
  blas()->sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(out),
                static_cast<int>(in), 1.0f, x, static_cast<int>(in), w.data(), static_cast<int>(in), 0.0f, y,
                static_cast<int>(out));
}

// Runs body(first, last) over blocks of the rows [0, rows), one block per
// pool thread (no block under 16 rows), and waits for all of them. Each
// phase of a layer that works row by row is one such call, so a layer has
// three waits, not one per step.
void row_blocks(ThreadPool& pool, std::size_t rows, const std::function<void(std::size_t, std::size_t)>& body) {
  constexpr std::size_t kMinBlock = 16;
  const std::size_t blocks = std::max<std::size_t>(1, std::min(pool.size(), rows / kMinBlock));
  const std::size_t per = (rows + blocks - 1) / blocks;
  pool.parallel_for(blocks, [&](std::size_t blk) {
    const std::size_t first = blk * per;
    if (first < rows) body(first, std::min(rows, first + per));
  });
}

// y[rows × out] = x · wᵀ over row blocks spread over the pool.
void linear(ThreadPool& pool, const float* x, std::size_t rows, std::size_t in, std::span<const float> w,
            std::size_t out, float* y) {
  row_blocks(pool, rows, [&](std::size_t a, std::size_t b) { gemm(x + a * in, b - a, in, w, out, y + a * out); });
}

void add_bias(float* y, std::size_t rows, std::span<const float> bias) {
  const std::size_t n = bias.size();
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < n; ++i) y[r * n + i] += bias[i];
}

void layer_norm_row(float* x, std::size_t h, std::span<const float> w, std::span<const float> b, double eps) {
  double mean = 0;
  for (std::size_t i = 0; i < h; ++i) mean += x[i];
  mean /= static_cast<double>(h);
  double var = 0;
  for (std::size_t i = 0; i < h; ++i) var += (x[i] - mean) * (x[i] - mean);
  var /= static_cast<double>(h);
  const double inv = 1.0 / std::sqrt(var + eps);
  for (std::size_t i = 0; i < h; ++i) x[i] = static_cast<float>((x[i] - mean) * inv) * w[i] + b[i];
}

}  // namespace

Res<Encoder> Encoder::load(SafeTensors weights, const EncoderConfig& c, EncoderFamily family) {
  if (const auto& b = blas(); !b) return fail(b.error());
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
    e.layers_.push_back(l);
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
  linear(pool, states.data(), rows, h, head.dense_w, h, dense.data());
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < h; ++i) dense[r * h + i] = std::tanh(dense[r * h + i] + head.dense_b[i]);
  std::vector<float> logits(rows * head.labels);
  linear(pool, dense.data(), rows, h, head.out_w, head.labels, logits.data());
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < head.labels; ++k) logits[r * head.labels + k] += head.out_b[k];
  return logits;
}

Res<std::vector<float>> Encoder::first_token_states(std::span<const Encoding> batch, ThreadPool& pool) const {
  const auto& c = config_;
  const std::size_t h = c.hidden_size;
  const std::size_t heads = c.num_attention_heads;
  const std::size_t d = h / heads;
  const std::size_t inter = c.intermediate_size;
  // XLM-RoBERTa counts positions from just after its padding index.
  const std::size_t first_position = family_ == EncoderFamily::XlmRoberta ? c.pad_token_id + 1 : 0;
  const std::size_t max_len =
      c.max_position_embeddings > first_position ? c.max_position_embeddings - first_position : 0;

  std::vector<std::size_t> offset(batch.size() + 1, 0);
  for (std::size_t s = 0; s < batch.size(); ++s) {
    const auto& e = batch[s];
    if (e.ids.size() > max_len)
      return fail(fmt::format("sequence of {} tokens exceeds the {} positions of the model", e.ids.size(), max_len));
    if (e.type_ids.size() != e.ids.size()) return fail("token and type id counts differ");
    for (std::size_t i = 0; i < e.ids.size(); ++i) {
      if (e.ids[i] >= c.vocab_size)
        return fail(fmt::format("token id {} is outside the vocabulary of {}", e.ids[i], c.vocab_size));
      if (e.type_ids[i] >= c.type_vocab_size)
        return fail(fmt::format("token type id {} is outside the {} token types", e.type_ids[i], c.type_vocab_size));
    }
    offset[s + 1] = offset[s] + e.ids.size();
  }
  const std::size_t total = offset.back();
  std::vector<float> out(batch.size() * h, 0.0f);
  if (total == 0) return out;

  std::vector<std::pair<std::size_t, std::size_t>> token_at(total);  // sequence, position
  for (std::size_t s = 0; s < batch.size(); ++s)
    for (std::size_t i = offset[s]; i < offset[s + 1]; ++i) token_at[i] = {s, i - offset[s]};

  std::vector<float> x(total * h);
  row_blocks(pool, total, [&](std::size_t a, std::size_t b) {
    for (std::size_t t = a; t < b; ++t) {
      const auto [s, pos] = token_at[t];
      const float* w = word_.data() + batch[s].ids[pos] * h;
      const float* p = position_.data() + (first_position + pos) * h;
      const float* ty = type_.data() + batch[s].type_ids[pos] * h;
      float* row = x.data() + t * h;
      for (std::size_t i = 0; i < h; ++i) row[i] = w[i] + p[i] + ty[i];
      layer_norm_row(row, h, emb_ln_w_, emb_ln_b_, c.layer_norm_eps);
    }
  });

  std::vector<float> q(total * h), k(total * h), v(total * h), ctx(total * h), tmp(total * h);
  std::vector<float> mid(total * inter);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));

  // Only the first token's state leaves the encoder, so the last layer
  // computes queries, attention output and feed-forward for those rows
  // alone (keys and values still come from every token).
  std::vector<std::size_t> first_row(batch.size(), 0);  // row of each sequence's first token
  std::vector<std::size_t> firsts;                      // those rows that exist
  for (std::size_t s = 0; s < batch.size(); ++s)
    if (offset[s + 1] > offset[s]) {
      first_row[s] = firsts.size();
      firsts.push_back(offset[s]);
    }
  std::vector<float> xf;

  for (std::size_t li = 0; li < layers_.size(); ++li) {
    const auto& l = layers_[li];
    const bool last = li + 1 == layers_.size();
    if (last) {
      xf.resize(firsts.size() * h);
      for (std::size_t r = 0; r < firsts.size(); ++r) std::copy_n(x.data() + firsts[r] * h, h, xf.data() + r * h);
    }
    float* xq = last ? xf.data() : x.data();  // the rows that get queries
    const std::size_t rows = last ? firsts.size() : total;

    // Queries, keys and values.
    row_blocks(pool, total, [&](std::size_t a, std::size_t b) {
      gemm(x.data() + a * h, b - a, h, l.k_w, h, k.data() + a * h);
      add_bias(k.data() + a * h, b - a, l.k_b);
      gemm(x.data() + a * h, b - a, h, l.v_w, h, v.data() + a * h);
      add_bias(v.data() + a * h, b - a, l.v_b);
      if (!last) {
        gemm(x.data() + a * h, b - a, h, l.q_w, h, q.data() + a * h);
        add_bias(q.data() + a * h, b - a, l.q_b);
      }
    });
    if (last) {
      gemm(xq, rows, h, l.q_w, h, q.data());
      add_bias(q.data(), rows, l.q_b);
    }
    // Attention, one (sequence, head) at a time.
    pool.parallel_for(batch.size() * heads, [&](std::size_t job) {
      const std::size_t s = job / heads;
      const std::size_t hd = job % heads;
      const std::size_t n = offset[s + 1] - offset[s];
      std::vector<float> scores(n);
      for (std::size_t i = 0; i < (last ? std::min<std::size_t>(n, 1) : n); ++i) {
        const std::size_t row = last ? first_row[s] : offset[s] + i;
        const float* qi = q.data() + row * h + hd * d;
        float top = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < n; ++j) {
          const float* kj = k.data() + (offset[s] + j) * h + hd * d;
          float dot = 0;
          for (std::size_t u = 0; u < d; ++u) dot += qi[u] * kj[u];
          scores[j] = dot * scale;
          top = std::max(top, scores[j]);
        }
        float sum = 0;
        for (std::size_t j = 0; j < n; ++j) {
          scores[j] = std::exp(scores[j] - top);
          sum += scores[j];
        }
        float* ci = ctx.data() + row * h + hd * d;
        std::fill(ci, ci + d, 0.0f);
        for (std::size_t j = 0; j < n; ++j) {
          const float wgt = scores[j] / sum;
          const float* vj = v.data() + (offset[s] + j) * h + hd * d;
          for (std::size_t u = 0; u < d; ++u) ci[u] += wgt * vj[u];
        }
      }
    });
    // Attention output, feed-forward and both norms: row by row from here.
    row_blocks(pool, rows, [&](std::size_t a, std::size_t b) {
      const std::size_t n = b - a;
      float* xr = xq + a * h;
      float* t = tmp.data() + a * h;
      float* m = mid.data() + a * inter;
      gemm(ctx.data() + a * h, n, h, l.ao_w, h, t);
      for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t i = 0; i < h; ++i) xr[r * h + i] += t[r * h + i] + l.ao_b[i];
        layer_norm_row(xr + r * h, h, l.ln1_w, l.ln1_b, c.layer_norm_eps);
      }
      gemm(xr, n, h, l.i_w, inter, m);
      for (std::size_t i = 0; i < n * inter; ++i) {
        const float z = m[i] + l.i_b[i % inter];
        // GELU with the exact error function, as the checkpoints were trained.
        m[i] = 0.5f * z * (1.0f + std::erf(z * static_cast<float>(M_SQRT1_2)));
      }
      gemm(m, n, inter, l.o_w, h, t);
      for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t i = 0; i < h; ++i) xr[r * h + i] += t[r * h + i] + l.o_b[i];
        layer_norm_row(xr + r * h, h, l.ln2_w, l.ln2_b, c.layer_norm_eps);
      }
    });
  }
  if (layers_.empty()) {
    for (std::size_t s = 0; s < batch.size(); ++s)
      if (offset[s + 1] > offset[s]) std::copy_n(x.data() + offset[s] * h, h, out.data() + s * h);
  } else {
    for (std::size_t s = 0; s < batch.size(); ++s)
      if (offset[s + 1] > offset[s]) std::copy_n(xf.data() + first_row[s] * h, h, out.data() + s * h);
  }
  return out;
}

}  // namespace tamrow::ml
