/*
 * Cuts a text into lines that keep their byte offsets, and judges a line by its content alone. The
 * line contents are views into the caller's buffer, which must outlive them. Judging stops at the
 * first test that hits, so the order of the tests decides which reason is reported.
 */
#include "extract/preprocess/lines.hpp"

#include "base/text.hpp"
#include "extract/patterns.hpp"
#include "extract/white_space.hpp"

namespace tamrow::extract {

namespace {

const regex::Regex& page_marker() {
  static const regex::Regex re = compile_fixed(R"(^\s*<!--\s*page\s+\d+\s*-->\s*$)");
  return re;
}
const regex::Regex& metadata_header() {
  static const regex::Regex re = compile_fixed(
      R"((?i)^\s*(committee|country|topic|school|delegate|name|individual|date|sponsors?|signatories)\s*:)");
  return re;
}
// Only "student" is tied to the end of the line. The other alternatives need just the start, so
// "Question 2 asks why" is dropped whole while "Student council" is kept.
const regex::Regex& rubric_noise() {
  static const regex::Regex re = compile_fixed(
      R"((?i)^\s*(\+\s*\d+(\.\d+)?\s*pts|total\s+points|question\s+\d+|\d+(\.\d+)?\s*/\s*\d+\s*pts|\d+\s+(days?|hours?),?\s+\d+\s+(days?|hours?)\s+late|student\s*$))");
  return re;
}

}  // namespace

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view content = text.substr(pos, end - pos);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    lines.push_back({pos, content});
    if (nl == std::string_view::npos) break;
    // For "a\nb\n" the lines start at 0 and 2; `pos` then becomes 4, the size, and the loop ends
    // without an empty third line.
    pos = nl + 1;
  }
  return lines;
}

LineVerdict classify_line(std::string_view content) {
  if (trim_white_space(content).empty()) return {LineClass::Blank};
  // Each pattern needs a character the cheap test looks for first.
  if (content.find("<!--") != std::string_view::npos && matches(page_marker(), content))
    return {LineClass::Dropped, ocr::DropReason::PageMarker};
  if (content.find(':') != std::string_view::npos && matches(metadata_header(), content))
    return {LineClass::Dropped, ocr::DropReason::MetadataHeader};
  if (matches(rubric_noise(), content)) return {LineClass::Dropped, ocr::DropReason::RubricNoise};
  return {LineClass::Kept};
}

}  // namespace tamrow::extract
