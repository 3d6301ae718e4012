#pragma once
// Gold evaluation: answered batches scored against gold files of the same
// documents. Every gold file in GOLD is paired with BATCHES/<name>.batch.json;
// both must come from the same source text and segmentation. Reads only.

#include "base/files.hpp"
#include "base/result.hpp"
#include "extract/batch.hpp"
#include "extract/gold.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tamrow::extract {

struct EvalCounts {
  std::uint32_t tp = 0;
  std::uint32_t fp = 0;
  std::uint32_t fn_ = 0;
  std::uint32_t tn = 0;
  std::uint32_t type_match = 0;
  std::uint32_t type_total = 0;
  std::uint32_t opinion_total = 0;
  std::uint32_t opinion_fp = 0;
  std::uint32_t excluded = 0;
  EvalCounts& operator+=(const EvalCounts& o);
  friend bool operator==(const EvalCounts&, const EvalCounts&) = default;
};

struct FalsePositive {
  std::string source_path;
  std::uint32_t sentence_id = 0;
  std::string text;
  bool opinion = false;
  friend bool operator==(const FalsePositive&, const FalsePositive&) = default;
};

struct EvalReport {
  std::uint64_t docs = 0;
  double precision = 0;
  double recall = 0;
  double f1 = 0;
  double type_accuracy = 0;
  double opinion_fp_rate = 0;
  EvalCounts total;
  std::vector<FalsePositive> false_positives;
};

// Whether a gold claim type counts as an opinion (normative position,
// proposal or author stance).
bool is_opinion(ClaimType t);

// Scores one gold document against its batch, adding false positives to
// `fps`. Fails on differing hashes or on a scored sentence whose texts
// differ.
Res<EvalCounts> score_document(const GoldDoc& gold, const ExtractBatch& batch, std::vector<FalsePositive>& fps);

// Precision, recall, F1, type accuracy and opinion false-positive rate
// from summed counts (0 wherever a divisor is 0).
void compute_metrics(EvalReport& r);

// `extract eval`.
Res<EvalReport> run_eval(const fs::Path& gold_dir, const fs::Path& batches_dir);

}  // namespace tamrow::extract
