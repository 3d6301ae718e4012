#pragma once
// Lines of a document and the filters that set boilerplate lines aside
// before sentences are looked for: page markers, metadata headers
// ("Committee: ...") and grading rubric noise ("+5 pts", "Question 2").

#include "ocr/dropped_line.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tamrow::extract {

struct Line {
  std::size_t offset = 0;    // byte offset of the line in the text
  std::string_view content;  // without its line feed and one carriage return before it
};

// The text cut after every line feed; a final empty piece is no line.
std::vector<Line> split_lines(std::string_view text);

enum class LineClass { Blank, Dropped, Kept };

struct LineVerdict {
  LineClass cls = LineClass::Kept;
  ocr::DropReason reason = ocr::DropReason::Blank;  // for Dropped only
};

// Blank (White_Space only), else the first drop reason whose pattern
// matches (page marker, metadata header, rubric noise), else kept.
LineVerdict classify_line(std::string_view content);

}  // namespace tamrow::extract
