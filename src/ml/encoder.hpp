#pragma once
// One transformer encoder for the BERT and XLM-RoBERTa families, on the
// weights of a safetensors file: embeddings and norms are used in place, the
// dense layers' weights are packed once at load for the product kernel of
// gemm.hpp. All parallel work runs on the model's own pool, so a pool of one
// thread uses one core.
//
// The encoder takes a batch of unpadded token sequences. The batch is cut
// into as many runs of whole sequences as the pool has threads (balanced by
// token count), and each thread takes one run through every layer on its
// own, with no waits between layers. Within a run the tokens are packed
// into one matrix for the dense layers, with the query, key and value
// projections as one product over weights joined once at load, and
// attention runs within each sequence, so padding is never computed and a
// text gives the same vector alone or beside a longer one.

#include "base/result.hpp"
#include "base/json.hpp"
#include "ml/gemm.hpp"
#include "ml/safetensors.hpp"
#include "ml/thread_pool.hpp"
#include "ml/tokenizer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::ml {

// The encoder configuration of config.json: all thirteen members required.
struct EncoderConfig {
  std::size_t hidden_size = 0;
  double layer_norm_eps = 0;
  double attention_probs_dropout_prob = 0;
  double hidden_dropout_prob = 0;
  std::size_t num_attention_heads = 0;
  std::string position_embedding_type;
  std::size_t intermediate_size = 0;
  std::string hidden_act;
  std::size_t num_hidden_layers = 0;
  std::size_t vocab_size = 0;
  std::size_t max_position_embeddings = 0;
  std::size_t type_vocab_size = 0;
  std::uint32_t pad_token_id = 0;
};

// Reads the configuration from config.json's text (unknown keys skipped).
json::JResult<EncoderConfig> parse_encoder_config(std::string_view text);

enum class EncoderFamily {
  Bert,        // positions 0, 1, 2, ...; tensors may carry the prefix "bert."
  XlmRoberta,  // positions after the padding index; prefix "roberta."
};

// A sequence-classification head on the first token: dense + tanh, then the
// output projection (XLM-RoBERTa's `classifier.dense` / `classifier.out_proj`).
struct ClassifierHead {
  std::span<const float> dense_w, dense_b, out_w, out_b;
  std::size_t labels = 0;
};

class Encoder {
 public:
  // Checks every tensor against the configuration; a missing tensor or a
  // shape that differs is an error naming the tensor.
  static Res<Encoder> load(SafeTensors weights, const EncoderConfig& config, EncoderFamily family);

  const EncoderConfig& config() const { return config_; }

  // The last hidden state of each sequence's first token, `hidden_size`
  // values per sequence, in order. Fails for a token id outside the
  // vocabulary, a type id outside the type table, or a sequence longer than
  // the position table. Work is spread over `pool` (the caller runs on it).
  Res<std::vector<float>> first_token_states(std::span<const Encoding> batch, ThreadPool& pool) const;

  // The classifier head of the weights (`classifier.*`) with `labels`
  // outputs, its shapes checked.
  Res<ClassifierHead> classifier_head(std::size_t labels) const;
  // Logits of the head over first-token states: labels values per row.
  std::vector<float> classify(const ClassifierHead& head, std::span<const float> states, ThreadPool& pool) const;

 private:
  struct Layer {
    std::span<const float> q_w, q_b, k_w, k_b, v_w, v_b, ao_w, ao_b, ln1_w, ln1_b, i_w, i_b, o_w, o_b, ln2_w, ln2_b;
    // The query, key and value biases one after the other.
    std::vector<float> qkv_b;
    // The weights packed for the products: query, key and value joined
    // (every layer but the last), or the queries apart from keys and values
    // joined (the last, which needs queries of first tokens only); attention
    // output; feed-forward in and out.
    PackedWeights qkv, q, kv, ao, inter, out;
  };
  // The first-token states of sequences [first, last) of a checked batch,
  // on the calling thread, into out (hidden_size values per sequence). The
  // thread keeps its buffers for the next call up to `keep_bytes`.
  void forward_run(std::span<const Encoding> batch, std::size_t first, std::size_t last, float* out,
                   std::size_t keep_bytes) const;
  SafeTensors weights_;
  EncoderConfig config_;
  EncoderFamily family_ = EncoderFamily::Bert;
  std::span<const float> word_, position_, type_, emb_ln_w_, emb_ln_b_;
  std::vector<Layer> layers_;
  std::string prefix_;
};

}  // namespace tamrow::ml
