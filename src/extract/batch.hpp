#pragma once
// The extraction batch: one request per sentence of a segmented document,
// exchanged with the outside agent that decides which sentences are
// checkable factual claims. Requests the prefilter or the local classifier
// can decide are answered at build time; the rest stay pending for the
// agent. The file is always rewritten whole.

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "extract/preprocess/segment.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::extract {

inline constexpr std::string_view kPromptVersion = "extract-v1";

// The first four kinds are checkable claims, the other six non-claims.
enum class ClaimType : std::uint8_t {
  Statistic,
  DocumentCitation,
  HistoricalEvent,
  EntityFact,
  NormativePosition,
  ProposalCommitment,
  VagueAssertion,
  Speculation,
  MetaDiscourse,
  AuthorStance,
};

bool is_checkable(ClaimType t);
// "statistic", "document_citation", ...
std::string_view claim_type_text(ClaimType t);
// The enumerator name used in messages: "Statistic", "VagueAssertion", ...
std::string_view claim_type_display(ClaimType t);
// The ten texts in enumeration order.
const std::vector<std::string>& claim_type_texts();

struct EmbeddedClaim {
  std::string text;
  ClaimType claim_type = ClaimType::Statistic;
  friend bool operator==(const EmbeddedClaim&, const EmbeddedClaim&) = default;
};

struct ExtractResponse {
  bool checkable = false;
  std::optional<ClaimType> claim_type;
  std::optional<std::string> standalone_rewrite;
  std::vector<EmbeddedClaim> embedded;
  float confidence = 0;
  std::string answered_at;
  std::optional<std::string> decided_by;  // "prefilter:<reason>", "local-clf", or none for the agent
  friend bool operator==(const ExtractResponse&, const ExtractResponse&) = default;
};

struct ExtractRequest {
  std::string request_id;  // "s" + sentence id
  std::uint32_t sentence_id = 0;
  std::string sentence_text;
  bool has_placeholder = false;
  std::vector<std::string> context_before;  // up to two sentences, in order
  std::vector<std::string> context_after;
  std::optional<ExtractResponse> response;  // none while pending
  friend bool operator==(const ExtractRequest&, const ExtractRequest&) = default;
};

struct ExtractBatch {
  std::uint32_t version = 1;
  std::string created_at;
  std::string source_path;
  std::string source_hash;
  std::string segmentation_hash;
  std::string prompt_version{kPromptVersion};
  std::vector<ExtractRequest> requests;
  friend bool operator==(const ExtractBatch&, const ExtractBatch&) = default;
};

const json::EnumNames<ClaimType>& json_enum(json::Tag<ClaimType>);
const json::Record<EmbeddedClaim>& json_record(json::Tag<EmbeddedClaim>);
const json::Record<ExtractResponse>& json_record(json::Tag<ExtractResponse>);
const json::Record<ExtractRequest>& json_record(json::Tag<ExtractRequest>);
const json::Record<ExtractBatch>& json_record(json::Tag<ExtractBatch>);

// The current time as the extract files write it: RFC 3339 in UTC with the
// offset "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits.
std::string extract_timestamp(const time::Clock& clock);

// The file text: 2-space pretty JSON, no line feed at the end.
std::string render_extract_batch(const ExtractBatch& batch);
json::JResult<ExtractBatch> parse_extract_batch(std::string_view text);

// "reading batch {}" over the system error, or the JSON reader's message.
Res<ExtractBatch> read_extract_batch(const fs::Path& path);
// Replaces the file whole; "writing batch {}" over the system error.
Status write_extract_batch(const ExtractBatch& batch, const fs::Path& path);

// The requests still without a response, in batch order.
std::vector<const ExtractRequest*> pending_requests(const ExtractBatch& batch);
std::size_t pending_count(const ExtractBatch& batch);

// One request per sentence with two sentences of context on each side;
// with `prefilter`, sentences that have a prefilter reason are answered
// not checkable with confidence 1.0 and decided_by "prefilter:<reason>".
ExtractBatch build_extract_batch(const SegmentedDoc& doc, bool prefilter, const time::Clock& clock);

// The trained local classifier (a logistic regression over feature rows).
struct LogisticHead {
  std::uint32_t feature_version = 0;
  std::uint64_t dim = 0;
  std::vector<float> weight;
  float bias = 0;
  std::vector<float> mean;
  std::vector<float> std_dev;  // "std" in the file
  float tau_low = 0;
  float tau_high = 0;
};
const json::Record<LogisticHead>& json_record(json::Tag<LogisticHead>);

// "reading classifier {}" over the system error, or the JSON reader's message.
Res<LogisticHead> read_logistic_head(const fs::Path& path);

// The probability that a feature row is a checkable claim.
float logistic_score(const LogisticHead& head, const std::vector<float>& row);

// One embedding vector per text, in order; failures read "load bge
// embedder: {}" or "embed: {}".
using EmbedTexts = std::function<Res<std::vector<std::vector<float>>>(const std::vector<std::string>&)>;

// Scores every pending request and decides those at or above tau_high
// (checkable, confidence p) or at or below tau_low (not checkable,
// confidence 1 - p), decided_by "local-clf". Returns how many it decided.
// The embedder runs even when nothing is pending. A row whose length is not
// the head's dim fails before any request is changed.
Res<std::size_t> route_with_classifier(ExtractBatch& batch, const LogisticHead& head, const EmbedTexts& embed,
                                       const time::Clock& clock);

// The batch file name for a segmentation path: its stem without
// ".segments", + ".batch.json".
std::string batch_file_name(const fs::Path& segments_path);

struct BatchOptions {
  fs::Path segments;
  fs::Path out;
  bool prefilter = false;
  std::optional<fs::Path> classifier;
};

struct BatchReport {
  std::string out_path;
  std::uint64_t requests = 0;
  std::uint64_t prefiltered = 0;
  std::uint64_t classified = 0;
  std::uint64_t pending = 0;
  std::string prompt_version;
};

// `extract batch`: reads the segmentation, builds and pre-answers the
// batch, and writes it to OUT/<name>.batch.json. Nothing is written when
// any step before the write fails.
Res<BatchReport> run_extract_batch(const BatchOptions& opts, const EmbedTexts& embed, const time::Clock& clock);

}  // namespace tamrow::extract
