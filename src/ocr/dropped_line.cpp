/*
 * Ties the drop reasons and the record's members to their JSON names, one static table for each
 * type, so the text of a reason and the JSON code share one spelling.
 */
#include "ocr/dropped_line.hpp"

namespace tamrow::ocr {

const json::EnumNames<DropReason>& json_enum(json::Tag<DropReason>) {
  static const json::EnumNames<DropReason> names{{
      {DropReason::Blank, "blank"},
      {DropReason::PageMarker, "page_marker"},
      {DropReason::MetadataHeader, "metadata_header"},
      {DropReason::RubricNoise, "rubric_noise"},
  }};
  return names;
}

std::string_view drop_reason_text(DropReason r) {
  for (const auto& [value, name] : json_enum(json::Tag<DropReason>{}).items)
    if (value == r) return name;
  // Reached only by a value outside the enumeration, such as a cast 7, since the table holds all
  // four reasons.
  return "blank";
}

const json::Record<DroppedLine>& json_record(json::Tag<DroppedLine>) {
  static const auto r = json::Record<DroppedLine>("DroppedLine")
                            .field("line_no", &DroppedLine::line_no)
                            .field("reason", &DroppedLine::reason)
                            .field("text", &DroppedLine::text);
  return r;
}

json::JResult<std::vector<DroppedLine>> read_dropped_lines(std::string_view json_array_text) {
  return json::from_text<std::vector<DroppedLine>>(json_array_text);
}

}  // namespace tamrow::ocr
