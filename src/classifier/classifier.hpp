#pragma once
// Deterministic citation-function classifiers over the text of one citing
// sentence: the introductory signals of legal citation style ("See", "Cf.",
// "But see"), a table of cue phrases ("as shown by", "unlike", "we use"),
// and the cross-references a sentence makes to numbered parts of the cited
// work ("Theorem 3.2", "Eq. (4)", "\eqref{eq:main}"). No model, no I/O: the
// patterns are compiled once per process and shared by every call.

#include "base/time.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::classifier {

enum class Function : std::uint8_t {
  Supporting,
  Contrasting,
  Mentioning,
  Methods,
  Background,
  Distinguishing,
  ExtendedBy,
  RefutedBy,
};
// "Supporting", ..., "ExtendedBy", "RefutedBy".
std::string_view display_name(Function f);
// The stored form: the display name in lower case ("extendedby").
std::string stored_text(Function f);

enum class ClassificationTier : std::uint8_t { Bluebook, RuleBased, FineTuned, LlmJudge };
// "bluebook", "rule_based", "fine_tuned", "llm_judge".
std::string_view stored_text(ClassificationTier t);

struct CitationClassification {
  Function function = Function::Mentioning;
  float confidence = 0;  // 1.0 for signals, 0.65 for cue phrases
  ClassificationTier tier = ClassificationTier::RuleBased;
  std::optional<std::string> rationale;  // "bluebook signal: SeeAlso", "rule:as shown by"
  time::UtcTime created_at;
};

enum class BluebookSignal : std::uint8_t {
  See,
  SeeAlso,
  Cf,
  Compare,
  ButSee,
  ButCf,
  Accord,
  Contra,
  SeeGenerally,
  EG,
};
std::string_view display_name(BluebookSignal s);
// The display name in lower case ("seealso", "eg").
std::string stored_text(BluebookSignal s);
Function function_of(BluebookSignal s);

// The signal that ends the text (followed only by blanks and commas), if any.
std::optional<BluebookSignal> detect_bluebook_signal(std::string_view text);
std::optional<CitationClassification> classify_by_bluebook_signal(std::string_view text,
                                                                  const time::Clock& clock = time::system_clock());

// The last cue phrase of the text decides, unless one of the four words
// before it is a negation ("no", "not", "never", "without").
std::optional<CitationClassification> classify_by_cue_phrases(std::string_view text,
                                                              const time::Clock& clock = time::system_clock());

enum class CoordRefKind : std::uint8_t {
  Equation,
  Theorem,
  Lemma,
  Proposition,
  Corollary,
  Definition,
  Figure,
  Table,
  Section,
  Label,
};
// "equation", ..., "label".
std::string_view stored_text(CoordRefKind k);

struct CoordRef {
  CoordRefKind kind = CoordRefKind::Label;
  std::string value;  // "3.2", "A1", "eq:main"
  std::string text;   // the whole match: "Theorem 3.2", "\eqref{eq:main}"
  std::size_t start = 0;  // byte offset of the match
  bool operator==(const CoordRef&) const = default;
};

// Every reference in the text, ordered by position.
std::vector<CoordRef> find_coordinate_references(std::string_view text);

}  // namespace tamrow::classifier
