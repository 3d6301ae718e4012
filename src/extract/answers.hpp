#pragma once
// Answer ingest: the outside agent's answers to the pending requests of a
// batch, checked against the batch and the claim-type rules, written into
// the batch file in place. Any refused answer leaves the file as it was.

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "extract/batch.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::extract {

struct AnswerRecord {
  std::string request_id;
  bool checkable = false;
  std::optional<ClaimType> claim_type;
  std::optional<std::string> standalone_rewrite;
  std::vector<EmbeddedClaim> embedded;
  float confidence = 0;
};
const json::Record<AnswerRecord>& json_record(json::Tag<AnswerRecord>);

// The answers file text: one JSON array (a leading byte-order mark skipped).
json::JResult<std::vector<AnswerRecord>> parse_answers(std::string_view text);

// Checks every answer, then applies them all to `batch` in file order (a
// later answer for the same request replaces an earlier one). The first
// refused answer fails with its message and leaves `batch` unchanged.
Status apply_answers(ExtractBatch& batch, const std::vector<AnswerRecord>& answers, const time::Clock& clock);

struct AnswerReport {
  std::uint64_t applied = 0;
  std::uint64_t pending = 0;
};

// `extract answer-batch`: reads both files, applies the answers and
// rewrites the batch whole.
Res<AnswerReport> run_answer_batch(const fs::Path& batch_path, const fs::Path& responses_path,
                                   const time::Clock& clock);

}  // namespace tamrow::extract
