/*
 * Ranks candidate texts against a query with a cross-encoder that emits one logit per pair.
 * load_reranker() fetches the three model files and build_reranker_model() checks the
 * configuration before it assembles the tokenizer, encoder and head. rerank() runs scores() on the
 * pool; that method encodes the pairs in parallel, splits them with rerank_batches() and appends
 * the logits batch by batch in candidate order. Only then are the scores tied to candidate indices
 * and sorted.
 */
#include "ml/reranker.hpp"

#include "base/json_value.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tamrow::ml {

namespace {

constexpr std::string_view kRerankerLogTarget = "tamrow::ml::reranker";

}  // namespace

// Cuts the rows greedily into half-open ranges [start, end) without reordering them, so the ranges
// are contiguous and together cover the whole input. The cost of a batch is its row count times
// the square of its longest row, because rows are padded to the longest: counts 100 and 200
// together cost 2 * 200 * 200 = 80000.
std::vector<std::pair<std::size_t, std::size_t>> rerank_batches(std::span<const std::size_t> token_counts) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < token_counts.size(); ++i) {
    // The longest row if row i joined the current batch. It becomes longest only when the row is
    // accepted.
    const std::size_t m = std::max(longest, std::min(token_counts[i], kRerankMaxTokens));
    const std::size_t rows = i - start + 1;
    bool over = rows > kRerankMaxRows;
    // The budget applies from two rows on, so a single row that exceeds it alone still gets a
    // batch of its own.
    if (!over && rows >= 2) {
      const std::size_t sq = m * m;
      // The divisions detect wrap-around in m * m and in rows * sq before the product is compared,
      // since a wrapped product could look small enough to fit.
      over = (m != 0 && sq / m != m) || (sq != 0 && rows > std::numeric_limits<std::size_t>::max() / sq) ||
             rows * sq > kRerankBudget;
    }
    if (over) {
      // Row i is left out of the closed batch and opens the next one, so longest restarts from
      // that row alone.
      out.emplace_back(start, i);
      start = i;
      longest = std::min(token_counts[i], kRerankMaxTokens);
    } else {
      longest = m;
    }
  }
  // Emits the batch still open at the end; empty input yields no ranges.
  if (start < token_counts.size()) out.emplace_back(start, token_counts.size());
  return out;
}

// An unsigned num_labels wins. If it is absent or of another kind, such as a negative number or a
// string, the number of id2label entries counts, and without either the answer is 1. An id2label
// with three entries and no num_labels gives 3.
json::JResult<std::size_t> label_count(std::string_view config_text) {
  auto doc = json::parse(config_text);
  if (!doc) return tl::unexpected(doc.error());
  if (doc->is_object()) {
    if (doc->contains("num_labels") && (*doc)["num_labels"].is_number_unsigned())
      return (*doc)["num_labels"].get<std::size_t>();
    if (doc->contains("id2label") && (*doc)["id2label"].is_object()) return (*doc)["id2label"].size();
  }
  return std::size_t{1};
}

// NaN compares false with everything, which would break the strict ordering std::sort requires, so
// NaN scores are placed last explicitly. Equal scores fall back to the index, which makes the
// result repeatable although std::sort is not stable. Scores 0.2, NaN, 0.9, 0.2 come out as
// indices 2, 0, 3, 1.
void sort_hits(std::vector<RerankHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const RerankHit& a, const RerankHit& b) {
    const bool an = std::isnan(a.score);
    const bool bn = std::isnan(b.score);
    if (an != bn) return bn;  // a number before a NaN
    if (!an && a.score != b.score) return a.score > b.score;
    return a.index < b.index;
  });
}

MlResult<std::shared_ptr<BgeReranker>> build_reranker_model(const Path& tokenizer_json, const Path& config_json,
                                                            const Path& weights, std::string_view model_id,
                                                            const ModelOptions& options) {
  auto text = read_model_text(config_json);
  if (!text) return tl::unexpected(text.error());
  auto labels = label_count(*text);
  if (!labels) return tl::unexpected(WorkerError{worker_error::Serialisation{labels.error()}});
  // Checked before the tokenizer and weights are opened, so a model with the wrong kind of head is
  // refused early.
  if (*labels != 1)
    return tl::unexpected(
        WorkerError::protocol(fmt::format("{} has a {}-logit head; a reranker needs one", model_id, *labels)));
  auto config = parse_encoder_config(*text);
  if (!config) return tl::unexpected(WorkerError{worker_error::Serialisation{config.error()}});
  auto tok = Tokenizer::from_file(tokenizer_json);
  if (!tok) return tl::unexpected(WorkerError::protocol(fmt::format("tokenizer load: {}", tok.error().message())));
  if (auto r = tok->set_truncation(kRerankMaxTokens); !r)
    return tl::unexpected(WorkerError::protocol(fmt::format("tokenizer load: {}", r.error().message())));
  auto tensors = SafeTensors::open(weights);
  if (!tensors)
    return tl::unexpected(WorkerError::protocol(fmt::format("safetensors load: {}", tensors.error().message())));
  auto encoder = Encoder::load(std::move(*tensors), *config, EncoderFamily::XlmRoberta);
  if (!encoder)
    return tl::unexpected(WorkerError::protocol(fmt::format("xlm-roberta load: {}", encoder.error().message())));
  // The head is taken while the encoder is still a local; the return below moves the encoder away.
  auto head = encoder->classifier_head(1);
  if (!head) return tl::unexpected(WorkerError::protocol(fmt::format("xlm-roberta load: {}", head.error().message())));
  log::debug(kRerankerLogTarget, "cross-encoder reranker on CPU");
  auto pool = options.pool ? options.pool : shared_compute_pool();
  return std::shared_ptr<BgeReranker>(new BgeReranker(std::move(*tok), std::move(*encoder), *head, std::move(pool)));
}

MlResult<std::vector<RerankHit>> BgeReranker::rerank(std::string_view query,
                                                     std::span<const std::string> candidates) const {
  if (candidates.empty()) return std::vector<RerankHit>{};
  MlResult<std::vector<float>> s = std::vector<float>{};
  // The lambda writes to the local s by reference, and s is read on the next line, so this relies
  // on run() returning only after the task has finished.
  pool_->run([&] { s = scores(query, candidates); });
  if (!s) return tl::unexpected(s.error());
  std::vector<RerankHit> hits;
  hits.reserve(s->size());
  // The position in s is the candidate's position in the caller's list, and it must be recorded
  // before sorting loses that order.
  for (std::size_t i = 0; i < s->size(); ++i) hits.push_back(RerankHit{i, (*s)[i]});
  sort_hits(hits);
  return hits;
}

MlResult<std::vector<float>> BgeReranker::scores(std::string_view query, std::span<const std::string> candidates) const {
  const std::size_t n = candidates.size();
  std::vector<Encoding> encodings(n);
  std::vector<std::string> errors(n);
  pool_->parallel_for(n, [&](std::size_t i) {
    auto e = tokenizer_.encode_pair(query, candidates[i]);
    if (e)
      encodings[i] = std::move(*e);
    else
      errors[i] = e.error().message();
  });
  for (const auto& e : errors)
    if (!e.empty()) return tl::unexpected(WorkerError::protocol(fmt::format("tokenize batch: {}", e)));
  std::vector<std::size_t> counts(n);
  for (std::size_t i = 0; i < n; ++i) counts[i] = encodings[i].ids.size();
  std::vector<float> out;
  out.reserve(n);
  // Ranges arrive in order without gaps, so appending keeps out[i] matched to candidates[i].
  for (const auto& [first, last] : rerank_batches(counts)) {
    const std::size_t rows = last - first;
    const std::size_t longest = *std::max_element(counts.begin() + static_cast<std::ptrdiff_t>(first),
                                                  counts.begin() + static_cast<std::ptrdiff_t>(last));
    // No row in this batch has a token, so each gets a score of 0 without a model pass, which
    // keeps the later scores aligned.
    if (longest == 0) {
      out.insert(out.end(), rows, 0.0f);
      continue;
    }
    passes_.fetch_add(1);
    auto states = encoder_.first_token_states(std::span(encodings).subspan(first, rows), *pool_);
    if (!states)
      return tl::unexpected(WorkerError::protocol(fmt::format("reranker forward: {}", states.error().message())));
    const auto logits = encoder_.classify(head_, *states, *pool_);
    // A different number of logits would shift the following scores onto the wrong candidates.
    if (logits.size() != rows)
      return tl::unexpected(
          WorkerError::protocol(fmt::format("head emitted {} logits for {} rows", logits.size(), rows)));
    out.insert(out.end(), logits.begin(), logits.end());
  }
  return out;
}

MlResult<std::shared_ptr<BgeReranker>> load_reranker(const ModelOptions& options) {
  auto dir = model_dir(kRerankerModelId);
  if (!dir) return tl::unexpected(dir.error());
  const auto hub = hub_settings_from_env();
  std::vector<Path> files;
  // The order of these names matters: files[0], files[1] and files[2] are passed on below as
  // tokenizer, configuration and weights.
  for (const char* name : {"tokenizer.json", "config.json", "model.safetensors"}) {
    auto p = fetch_model_file(kRerankerModelId, name, *dir, hub);
    if (!p) return tl::unexpected(p.error());
    files.push_back(std::move(*p));
  }
  return build_reranker_model(files[0], files[1], files[2], kRerankerModelId, options);
}

}  // namespace tamrow::ml
