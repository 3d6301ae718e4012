#pragma once
// A representative passage of an entry's transcript, for search results.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite {

// The first text block of at least 200 bytes in `<library>/ocr/<key>.jsonl`
// (pages in order, the header line skipped). Nothing when there is no such
// block, when the file is missing, unreadable or not UTF-8, or when any page
// line is not an object with a `blocks` list.
std::optional<std::string> load_ocr_blocks_jsonl(const std::filesystem::path& library, std::string_view key);

}  // namespace tamrow::cite
