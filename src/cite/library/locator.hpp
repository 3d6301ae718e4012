#pragma once
// Where inside a work an entry points: a span on a page, a section, a trial's
// outcome measure or arm, a drug-label section, a lecture segment.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tamrow::cite {

struct PageSpan {
  std::uint32_t page = 0;
  float start = 0;
  float end = 0;
  // Bitwise equality of the floats would treat NaN != NaN; a locator read
  // back from its own file must compare equal, so compare as written.
  friend bool operator==(const PageSpan& a, const PageSpan& b);
};

struct Section {
  std::string path;
  friend bool operator==(const Section&, const Section&) = default;
};

struct ChapterSection {
  std::string chapter;
  std::string section;
  friend bool operator==(const ChapterSection&, const ChapterSection&) = default;
};

struct OutcomeMeasure {
  std::string id;
  friend bool operator==(const OutcomeMeasure&, const OutcomeMeasure&) = default;
};

struct Arm {
  std::string id;
  friend bool operator==(const Arm&, const Arm&) = default;
};

struct LabelSection {
  std::string loinc;
  friend bool operator==(const LabelSection&, const LabelSection&) = default;
};

struct LectureSegment {
  std::string session;
  std::uint32_t from_s = 0;
  std::optional<std::uint32_t> to_s;  // absent: the segment has no stated end
  friend bool operator==(const LectureSegment&, const LectureSegment&) = default;
};

// Alternatives in declaration order; their file names are page_span,
// section, chapter_section, outcome_measure, arm, label_section,
// lecture_segment.
using Locator = std::variant<PageSpan, Section, ChapterSection, OutcomeMeasure, Arm, LabelSection, LectureSegment>;

std::string_view locator_file_name(const Locator& loc);

}  // namespace tamrow::cite
