#pragma once
// Recognises numbered display math, figures and label references in the
// tokens of one file. The numbering state outlives a file so that a document
// spread over several files is numbered as one sequence.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::latex_bridge {

struct RecognizerState {
  std::optional<std::string> pending_tag;
  unsigned long long equation_counter = 0;
  unsigned long long section_counter = 0;
  bool per_section = false;
  bool suppress_number = false;
  std::set<std::string> user_macros;
};

struct MathObject {
  std::optional<std::string> identifier;
  std::string file;
  std::string kind;
  std::optional<std::string> label;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const MathObject&, const MathObject&) = default;
};

struct FigureObject {
  std::string file;
  std::optional<std::string> label;
  std::optional<std::string> caption;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const FigureObject&, const FigureObject&) = default;
};

struct LabelReference {
  std::string file;
  std::string command;  // "ref" or "eqref"
  std::string label;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const LabelReference&, const LabelReference&) = default;
};

struct ExtractionIssue {
  std::string file;
  std::string message;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ExtractionIssue&, const ExtractionIssue&) = default;
};

struct FileExtraction {
  std::vector<MathObject> math_objects;
  std::vector<FigureObject> figures;
  std::vector<ExtractionIssue> issues;
  std::vector<LabelReference> references;
};

// Never fails: malformed input becomes ExtractionIssue records.
FileExtraction recognize_latex_objects(RecognizerState& state, std::string_view file,
                                       std::string_view text);

}  // namespace tamrow::latex_bridge
