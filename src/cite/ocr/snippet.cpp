/*
 * Walks an entry's transcript page by page and returns the first text block long enough to show as
 * a passage. The whole file is checked as UTF-8 before the walk, but pages are parsed one at a
 * time, so a match ends the search before later pages are looked at.
 */
#include "cite/ocr/snippet.hpp"

#include "base/files.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "cite/ocr/transcript.hpp"

namespace tamrow::cite {

namespace {
constexpr std::size_t kSnippetMinBytes = 200;
}

std::optional<std::string> load_ocr_blocks_jsonl(const std::filesystem::path& library, std::string_view key) {
  auto path = ocr_transcript_path(library, key);
  if (!path) return std::nullopt;
  auto content = fs::read_file(*path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  std::string_view rest(*content);
  bool header = true;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // When the last line has no line feed, `nl` is npos: the substr above takes all that remains,
    // and `rest` becomes empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (header) {
      header = false;
      continue;
    }
    auto page = json::parse(line);
    if (!page || !page->is_object()) return std::nullopt;
    auto blocks = page->find("blocks");
    if (blocks == page->end() || !blocks->is_array()) return std::nullopt;
    for (const auto& b : *blocks) {
      if (!b.is_object()) continue;
      auto kind = b.find("kind");
      auto text = b.find("text");
      if (kind == b.end() || !kind->is_string() || kind->get<std::string>() != "text") continue;
      if (text == b.end() || !text->is_string()) continue;
      std::string s = text->get<std::string>();
      if (s.size() >= kSnippetMinBytes) return s;
    }
  }
  return std::nullopt;
}

}  // namespace tamrow::cite
