/*
 * Turns the sentences of a segmented document into requests, settles some of them locally and
 * writes the batch as JSON. run_extract_batch drives it: build_extract_batch makes the requests
 * and may answer some through the prefilter, route_with_classifier scores those left over, and the
 * file is written last. A request without a response is pending; the classifier's choice of
 * requests and the counts both rest on that test. The record functions define the one JSON form
 * shared by reading and writing.
 */
#include "extract/batch.hpp"

#include "base/files.hpp"
#include "extract/files.hpp"
#include "extract/prefilter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace tamrow::extract {

namespace {

struct TypeNames {
  ClaimType type;
  std::string_view text;
  std::string_view display;
};
// The rows must stand in the order of the enumerators, because claim_type_text and
// claim_type_display use the enumerator's value as the index. A new kind needs its row at the
// matching place.
constexpr std::array<TypeNames, 10> kTypes = {{
    {ClaimType::Statistic, "statistic", "Statistic"},
    {ClaimType::DocumentCitation, "document_citation", "DocumentCitation"},
    {ClaimType::HistoricalEvent, "historical_event", "HistoricalEvent"},
    {ClaimType::EntityFact, "entity_fact", "EntityFact"},
    {ClaimType::NormativePosition, "normative_position", "NormativePosition"},
    {ClaimType::ProposalCommitment, "proposal_commitment", "ProposalCommitment"},
    {ClaimType::VagueAssertion, "vague_assertion", "VagueAssertion"},
    {ClaimType::Speculation, "speculation", "Speculation"},
    {ClaimType::MetaDiscourse, "meta_discourse", "MetaDiscourse"},
    {ClaimType::AuthorStance, "author_stance", "AuthorStance"},
}};

}  // namespace

// Rests on the enumeration order: EntityFact has value 3 and is checkable, NormativePosition has
// value 4 and is not. A kind inserted among the first four would push EntityFact over the limit.
bool is_checkable(ClaimType t) { return static_cast<int>(t) < 4; }
std::string_view claim_type_text(ClaimType t) { return kTypes[static_cast<std::size_t>(t)].text; }
std::string_view claim_type_display(ClaimType t) { return kTypes[static_cast<std::size_t>(t)].display; }

const std::vector<std::string>& claim_type_texts() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& t : kTypes) v.emplace_back(t.text);
    return v;
  }();
  return names;
}

// Built from the same table as the display names, on the first call, and kept for the life of the
// program, so the returned reference stays valid.
const json::EnumNames<ClaimType>& json_enum(json::Tag<ClaimType>) {
  static const json::EnumNames<ClaimType> names = [] {
    json::EnumNames<ClaimType> n;
    for (const auto& t : kTypes) n.items.emplace_back(t.type, std::string(t.text));
    return n;
  }();
  return names;
}

const json::Record<EmbeddedClaim>& json_record(json::Tag<EmbeddedClaim>) {
  static const auto r = json::Record<EmbeddedClaim>("EmbeddedClaim")
                            .field("text", &EmbeddedClaim::text)
                            .field("claim_type", &EmbeddedClaim::claim_type);
  return r;
}

const json::Record<ExtractResponse>& json_record(json::Tag<ExtractResponse>) {
  // A field skipped on writing must also be accepted as missing on reading. That is why `embedded`
  // carries both flags: an empty list is left out of the file and the file still reads back.
  static const auto r = json::Record<ExtractResponse>("ExtractResponse")
                            .field("checkable", &ExtractResponse::checkable)
                            .field("claim_type", &ExtractResponse::claim_type, json::SkipIfNone)
                            .field("standalone_rewrite", &ExtractResponse::standalone_rewrite, json::SkipIfNone)
                            .field("embedded", &ExtractResponse::embedded, json::MayBeAbsent | json::SkipIfEmpty)
                            .field("confidence", &ExtractResponse::confidence)
                            .field("answered_at", &ExtractResponse::answered_at)
                            .field("decided_by", &ExtractResponse::decided_by, json::SkipIfNone);
  return r;
}

const json::Record<ExtractRequest>& json_record(json::Tag<ExtractRequest>) {
  // `response` has no skip flag, unlike the optional fields inside a response.
  static const auto r = json::Record<ExtractRequest>("ExtractRequest")
                            .field("request_id", &ExtractRequest::request_id)
                            .field("sentence_id", &ExtractRequest::sentence_id)
                            .field("sentence_text", &ExtractRequest::sentence_text)
                            .field("has_placeholder", &ExtractRequest::has_placeholder)
                            .field("context_before", &ExtractRequest::context_before)
                            .field("context_after", &ExtractRequest::context_after)
                            .field("response", &ExtractRequest::response);
  return r;
}

const json::Record<ExtractBatch>& json_record(json::Tag<ExtractBatch>) {
  static const auto r = json::Record<ExtractBatch>("ExtractBatch")
                            .field("version", &ExtractBatch::version)
                            .field("created_at", &ExtractBatch::created_at)
                            .field("source_path", &ExtractBatch::source_path)
                            .field("source_hash", &ExtractBatch::source_hash)
                            .field("segmentation_hash", &ExtractBatch::segmentation_hash)
                            .field("prompt_version", &ExtractBatch::prompt_version)
                            .field("requests", &ExtractBatch::requests);
  return r;
}

const json::Record<LogisticHead>& json_record(json::Tag<LogisticHead>) {
  static const auto r = json::Record<LogisticHead>("LogisticHead")
                            .field("feature_version", &LogisticHead::feature_version)
                            .field("dim", &LogisticHead::dim)
                            .field("weight", &LogisticHead::weight)
                            .field("bias", &LogisticHead::bias)
                            .field("mean", &LogisticHead::mean)
                            .field("std", &LogisticHead::std_dev)
                            .field("tau_low", &LogisticHead::tau_low)
                            .field("tau_high", &LogisticHead::tau_high);
  return r;
}

std::string extract_timestamp(const time::Clock& clock) {
  return time::format_rfc3339(clock.now(), time::Fraction::Auto, time::Zone::PlusZero);
}

std::string render_extract_batch(const ExtractBatch& batch) { return json::to_text(batch, json::Style::Pretty); }

json::JResult<ExtractBatch> parse_extract_batch(std::string_view text) { return json::from_text<ExtractBatch>(text); }

Res<ExtractBatch> read_extract_batch(const fs::Path& path) {
  auto text = read_utf8_file(path);
  if (!text) return tl::unexpected(std::move(text.error()).context(fmt::format("reading batch {}", fs::display(path))));
  auto batch = parse_extract_batch(*text);
  if (!batch) return tl::unexpected(json::to_error(batch.error()));
  return std::move(*batch);
}

Status write_extract_batch(const ExtractBatch& batch, const fs::Path& path) {
  auto st = write_output_file(path, render_extract_batch(batch));
  if (!st) return tl::unexpected(std::move(st.error()).context(fmt::format("writing batch {}", fs::display(path))));
  return {};
}

// The pointers lead into batch.requests, so they hold only while the batch lives and its request
// list is not resized or replaced.
std::vector<const ExtractRequest*> pending_requests(const ExtractBatch& batch) {
  std::vector<const ExtractRequest*> out;
  for (const auto& r : batch.requests)
    if (!r.response) out.push_back(&r);
  return out;
}

std::size_t pending_count(const ExtractBatch& batch) {
  return static_cast<std::size_t>(
      std::count_if(batch.requests.begin(), batch.requests.end(), [](const ExtractRequest& r) { return !r.response; }));
}

ExtractBatch build_extract_batch(const SegmentedDoc& doc, bool prefilter, const time::Clock& clock) {
  ExtractBatch batch;
  const auto& ss = doc.sentences;
  const std::size_t n = ss.size();
  batch.requests.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ExtractRequest r;
    r.request_id = fmt::format("s{}", ss[i].id);
    r.sentence_id = ss[i].id;
    r.sentence_text = ss[i].text;
    r.has_placeholder = ss[i].has_placeholder;
    // The indices are unsigned, so i - 2 is taken only from i = 2 on. For i = 5 the loop visits 3
    // and 4, for i = 1 just 0, and for i = 0 nothing.
    for (std::size_t k = i >= 2 ? i - 2 : 0; k < i; ++k) r.context_before.push_back(ss[k].text);
    // Both bounds are needed near the end: with n = 6 and i = 4 the loop takes sentence 5 and
    // stops, as 6 is out of range.
    for (std::size_t k = i + 1; k < n && k <= i + 2; ++k) r.context_after.push_back(ss[k].text);
    if (prefilter) {
      // A sentence without a prefilter reason keeps an empty response and so stays pending for the
      // classifier or the agent.
      if (auto reason = prefilter_reason(r.sentence_text)) {
        ExtractResponse resp;
        resp.checkable = false;
        resp.confidence = 1.0f;
        resp.answered_at = extract_timestamp(clock);
        resp.decided_by = fmt::format("prefilter:{}", *reason);
        r.response = std::move(resp);
      }
    }
    batch.requests.push_back(std::move(r));
  }
  batch.version = 1;
  batch.created_at = extract_timestamp(clock);
  batch.source_path = doc.source_path;
  batch.source_hash = doc.source_hash;
  batch.segmentation_hash = doc.segmentation_hash;
  batch.prompt_version = std::string(kPromptVersion);
  return batch;
}

Res<LogisticHead> read_logistic_head(const fs::Path& path) {
  auto text = read_utf8_file(path);
  if (!text)
    return tl::unexpected(std::move(text.error()).context(fmt::format("reading classifier {}", fs::display(path))));
  auto head = json::from_text<LogisticHead>(*text);
  if (!head) return tl::unexpected(json::to_error(head.error()));
  return std::move(*head);
}

// Standardises the features with the head's mean and std_dev, adds their weighted sum to the bias
// and maps the result to 0..1 with the logistic function. With bias 0.5 and one feature of value
// 3, mean 1, std_dev 2 and weight 1.5, the standardised value is 1, z is 2.0 and the score is
// about 0.88.
float logistic_score(const LogisticHead& head, const std::vector<float>& row) {
  float z = head.bias;
  // The shortest of the four lengths bounds the loop, so none of the vectors is read past its end.
  const std::size_t n = std::min({row.size(), head.weight.size(), head.mean.size(), head.std_dev.size()});
  // A feature equal to its mean with a std_dev of zero gives 0/0, which is not a number; the score
  // then is not one either, and route_with_classifier leaves the request pending.
  for (std::size_t j = 0; j < n; ++j) z = std::fma(head.weight[j], (row[j] - head.mean[j]) / head.std_dev[j], z);
  return 1.0f / (std::exp(-z) + 1.0f);
}

Res<std::size_t> route_with_classifier(ExtractBatch& batch, const LogisticHead& head, const EmbedTexts& embed,
                                       const time::Clock& clock) {
  // `pending` and `texts` grow together, so index k means the same request in both and in the
  // vectors the embedder returns. The pointers stay valid because no request is added or removed
  // here.
  std::vector<ExtractRequest*> pending;
  std::vector<std::string> texts;
  for (auto& r : batch.requests) {
    if (r.response) continue;
    pending.push_back(&r);
    texts.push_back(r.sentence_text);
  }
  auto vectors = embed(texts);
  if (!vectors) return tl::unexpected(std::move(vectors.error()));
  // If the embedder returns fewer vectors than texts, the requests at the tail are not scored and
  // stay pending.
  const std::size_t n = std::min(vectors->size(), pending.size());
  // Every row is checked before any request changes.
  std::vector<float> scores;
  scores.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // The row is made from the vector and the sentence text together; head.dim is compared with
    // the finished row, not with the length of the embedding.
    const auto row = sentence_feature_row((*vectors)[k], pending[k]->sentence_text);
    if (row.size() != head.dim)
      return failf("classifier dim {} != feature row {} (retrain or feature_version mismatch)", head.dim, row.size());
    scores.push_back(logistic_score(head, row));
  }
  std::size_t decided = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const float p = scores[k];
    // claim_type is left empty even when the sentence is found checkable, so the rule of
    // check_answer that a checkable answer names its type does not hold for these responses.
    ExtractResponse resp;
    // Both limits are inclusive. With tau_low 0.2 and tau_high 0.8, a score of 0.9 gives checkable
    // with confidence 0.9, 0.1 gives not checkable with confidence 0.9, and 0.5 is left to the
    // agent.
    if (p >= head.tau_high) {
      resp.checkable = true;
      resp.confidence = p;
    } else if (p <= head.tau_low) {
      resp.checkable = false;
      resp.confidence = 1.0f - p;
    } else {
      continue;  // the uncertain band (and a score that is not a number) stays with the agent
    }
    resp.answered_at = extract_timestamp(clock);
    resp.decided_by = "local-clf";
    pending[k]->response = std::move(resp);
    ++decided;
  }
  return decided;
}

std::string batch_file_name(const fs::Path& segments_path) {
  // A stem of `paper.segments` gives `paper.batch.json`.
  return remove_all(document_stem(segments_path), ".segments") + ".batch.json";
}

Res<BatchReport> run_extract_batch(const BatchOptions& opts, const EmbedTexts& embed, const time::Clock& clock) {
  auto doc = read_segmented_doc(opts.segments);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  ExtractBatch batch = build_extract_batch(*doc, opts.prefilter, clock);
  BatchReport report;
  // Must be taken before the classifier runs: at this point the answered requests are those of the
  // prefilter alone.
  report.prefiltered = batch.requests.size() - pending_count(batch);
  // Without a classifier path the embedder is not called at all.
  if (opts.classifier) {
    auto head = read_logistic_head(*opts.classifier);
    if (!head) return tl::unexpected(std::move(head.error()));
    auto decided = route_with_classifier(batch, *head, embed, clock);
    if (!decided) return tl::unexpected(std::move(decided.error()));
    report.classified = *decided;
  }
  // The directory is created after the steps that can refuse the input, so a refused run does not
  // leave a new empty directory behind.
  if (auto st = create_output_dir(opts.out); !st) return tl::unexpected(std::move(st.error()));
  const fs::Path path = opts.out / batch_file_name(opts.segments);
  if (auto st = write_extract_batch(batch, path); !st) return tl::unexpected(std::move(st.error()));
  report.out_path = fs::display(path);
  report.requests = batch.requests.size();
  // Counted after routing, so requests = prefiltered + classified + pending: of 10 sentences with
  // 3 prefiltered and 4 classified, 3 are pending.
  report.pending = pending_count(batch);
  report.prompt_version = batch.prompt_version;
  return report;
}

}  // namespace tamrow::extract
