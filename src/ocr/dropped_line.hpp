#pragma once
// The dropped-line record: a line of a source document that sentence
// segmentation left out as boilerplate, with where it stood, why it was left
// out and what it said. Segmentation files keep a list of them; this is the
// one reader and writer of that list.

#include "base/json_read.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::ocr {

// Why a line was dropped. The order is the numbering (0 to 3) wherever the
// reason is needed as a number.
enum class DropReason : std::uint8_t { Blank, PageMarker, MetadataHeader, RubricNoise };

// "blank", "page_marker", "metadata_header", "rubric_noise".
std::string_view drop_reason_text(DropReason r);

struct DroppedLine {
  std::uint32_t line_no = 0;  // the line's index in the document, from 0
  DropReason reason = DropReason::Blank;
  std::string text;  // the line without its terminator, otherwise untrimmed

  friend bool operator==(const DroppedLine&, const DroppedLine&) = default;
};

// JSON descriptions: members in declaration order; objects read in any
// member order, unknown members skipped, a repeated member refused.
const json::EnumNames<DropReason>& json_enum(json::Tag<DropReason>);
const json::Record<DroppedLine>& json_record(json::Tag<DroppedLine>);

// Reads a JSON array of dropped-line records (the `dropped` member of a
// segmentation file), in array order. The first problem ends the reading
// with the JSON reader's message and position.
json::JResult<std::vector<DroppedLine>> read_dropped_lines(std::string_view json_array_text);

}  // namespace tamrow::ocr
