#pragma once
// Gold annotations: a person's verdict, sentence by sentence, on one
// segmented document, kept as `<stem>.gold.toml` for hand editing. A
// skeleton comes from `gold-init` (every sentence `todo`) or from a
// labelled dataset import; evaluation and the feature file read them.

#include "base/files.hpp"
#include "base/result.hpp"
#include "extract/batch.hpp"
#include "extract/preprocess/segment.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::extract {

enum class GoldLabel : std::uint8_t { Todo, Checkable, NotCheckable, Skip };

// "todo", "checkable", "not-checkable", "skip".
std::string_view gold_label_text(GoldLabel l);

struct GoldSentence {
  std::uint32_t id = 0;
  std::string text;
  GoldLabel label = GoldLabel::Todo;
  std::optional<ClaimType> claim_type;
  std::optional<std::string> note;
  friend bool operator==(const GoldSentence&, const GoldSentence&) = default;
};

struct GoldDoc {
  std::uint32_t schema = 1;
  std::string source_path;
  std::string source_hash;
  std::string segmentation_hash;
  bool binary_only = false;  // labels say only checkable or not, no claim types
  std::vector<GoldSentence> sentence;
  friend bool operator==(const GoldDoc&, const GoldDoc&) = default;
};

// The TOML text: five top-level keys, then one [[sentence]] table per
// sentence (or `sentence = []` when there are none).
std::string render_gold_file(const GoldDoc& doc);

// Parses and checks gold text. Reader errors are the TOML report (position,
// excerpt, message); the checks give "gold schema {} unsupported",
// "duplicate sentence id {} in gold file", "sentence {} is checkable but
// has no claim_type", "sentence {} is checkable but claim_type {} is a
// non-checkable kind". `parse_context` is put in front of reader errors only.
Res<GoldDoc> parse_gold_text(std::string_view text, std::string_view parse_context);

// "reading gold file {}" over the system error, "parsing gold file {}" over
// the TOML reader's error, or a check's message.
Res<GoldDoc> load_gold_file(const fs::Path& path);

// Replaces the file through the atomic writer; "writing gold file {}" over
// the system error.
Status write_gold_file(const GoldDoc& doc, const fs::Path& path);

// The skeleton of a segmentation: every sentence labelled `todo`.
GoldDoc gold_skeleton(const SegmentedDoc& seg);

// The gold file name for a segmentation path: its stem without
// ".segments", + ".gold.toml".
std::string gold_file_name(const fs::Path& segments_path);

// "{} exists; pass --force to overwrite annotations"
Error gold_exists_error(const fs::Path& gold_path);

struct GoldInitReport {
  std::string out_path;
  std::uint64_t sentences = 0;
};

// `extract gold-init`: refuses to replace anything already at the gold path
// unless `force`, so hand annotations are never lost by accident.
Res<GoldInitReport> run_gold_init(const fs::Path& segments, const fs::Path& out, bool force);

}  // namespace tamrow::extract
