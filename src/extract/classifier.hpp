#pragma once
// The training data of the local claim classifier: gold sentences turned
// into feature rows (embedding + eight hand-made features) with their label
// and a domain tag naming the annotation set they came from, written as a
// little-endian binary feature file ("TCLF") for a trainer outside the
// program.

#include "base/files.hpp"
#include "base/result.hpp"
#include "extract/batch.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tamrow::extract {

struct FeatureSet {
  std::vector<std::vector<float>> rows;
  std::vector<bool> labels;  // true: checkable
  std::vector<std::uint8_t> domains;
};

// "TCLF", N, D (length of the first row), the rows, N label bytes, N
// domain bytes. More than 4294967295 rows or values per row is a broken
// invariant that stops the process.
std::string encode_feature_file(const FeatureSet& set);

// Writes the file through the atomic writer; the system error on failure.
Status write_feature_file(const fs::Path& path, const FeatureSet& set);

struct EmbedGoldReport {
  std::string out_path;
  std::uint64_t rows = 0;
  std::uint64_t checkable = 0;
  std::uint64_t dim = 0;
  std::uint64_t domains = 0;
};

// `extract embed-gold`: every checkable or not-checkable sentence of the
// gold files in each directory (domain tag = the directory's position,
// capped at 255) becomes one row. Nothing is written unless every step
// before the write succeeded.
Res<EmbedGoldReport> run_embed_gold(const std::vector<fs::Path>& gold_dirs, const fs::Path& out,
                                    const EmbedTexts& embed);

}  // namespace tamrow::extract
