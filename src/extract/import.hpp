#pragma once
// Labelled dataset import: an external claim-detection dataset in CSV (the
// `claimbuster` and `claimify` layouts) becomes a segmentation, one sentence
// per row, and a `binary_only` gold file with each row's verdict reduced to
// checkable or not checkable, side by side in the output directory.

#include "base/files.hpp"
#include "base/result.hpp"
#include "extract/gold.hpp"
#include "extract/preprocess/segment.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrow::extract {

struct ImportedDataset {
  std::string format;  // the normalised layout name
  SegmentedDoc segments;
  GoldDoc gold;
  std::uint64_t checkable = 0;
};

// Builds both documents from the CSV bytes; `source_path` is recorded as
// given. Fails with the messages of the layout checks, "reading CSV
// headers: {}" or "reading CSV row {}: {}".
Res<ImportedDataset> import_dataset_bytes(std::string_view bytes, std::string_view dataset, std::string source_path);

struct ImportReport {
  std::string format;
  std::uint64_t rows = 0;
  std::uint64_t checkable = 0;
  std::uint64_t not_checkable = 0;
  std::string segments_path;
  std::string gold_path;
};

// `extract import`. All rows are read and checked before anything is
// written; an existing gold file of the same name is kept unless `force`
// (it may hold hand annotations), and then nothing is written at all.
Res<ImportReport> import_labelled_dataset(const fs::Path& csv_path, std::string_view dataset, const fs::Path& out,
                                          bool force);

}  // namespace tamrow::extract
