// The library discovery tools: the list of entries with the artefacts each
// has, one entry's whole record, and the blocks of an entry's OCR
// transcript stamped with quotable anchors.
//
// They only read. A library root that does not exist yet is not created
// (the list is empty, an entry or transcript is not found), every key
// passes the library's key check before it becomes part of a path, and no
// lock is taken: files are read as they are found.

#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"

#include "base/files.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "cite/library/entry_json.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/ocr/transcript.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <limits>

namespace tamrow::daemon::mcp {

namespace {

McpError keyed(int code, std::string message, std::string_view kind, std::string_view key) {
  return McpError{code, std::move(message), json::json{{"key", key}, {"kind", kind}}};
}

// Whether the key's file under `dir` has a status (links followed); an
// invalid key names no file.
// A transcript is read whole; far above any real one, so a runaway file is
// refused with a clear error before memory runs out.
constexpr std::size_t kMaxOcrTranscriptBytes = std::size_t{64} << 20;

bool key_file_exists(const fs::Path& dir, std::string_view key, std::string_view suffix) {
  auto path = cite::key_file_path(dir, key, suffix);
  return path && fs::path_exists(*path);
}

}  // namespace

// ---- tamrow_library_list -------------------------------------------------------

ToolOutcome tool_library_list(const McpServer& s, const json::json& args, const CallContext&) {
  const std::optional<std::uint64_t> limit =
      args.contains("limit") ? std::optional(args["limit"].get<std::uint64_t>()) : std::nullopt;
  const fs::Path& root = s.library_root;

  // A library that was never set up has no entries; it is not created here.
  // Any other failure to list them is reported.
  std::vector<std::string> keys;
  auto entries_dir = fs::lstat_of(root / "entries");
  if (entries_dir || entries_dir.error().sys_errno() != ENOENT) {
    auto listed = cite::list_entry_keys(root);
    if (!listed)
      return tl::unexpected(mcp_internal(fmt::format("list keys: {}", listed.error().message()), "library_list_failure"));
    keys = std::move(*listed);
  }

  json::ordered_json rows = json::ordered_json::array();
  for (const auto& key : keys) {
    if (limit && rows.size() >= *limit) break;
    auto entry = cite::load_entry(root, key);
    if (!entry)
      return tl::unexpected(keyed(kInternalError, fmt::format("read {}: {}", key, entry.error().message()),
                                  "library_entry_failure", key));
    json::ordered_json row;
    row["key"] = key;
    row["title"] = entry->metadata.title;
    row["doi"] = entry->metadata.doi ? json::ordered_json(*entry->metadata.doi) : json::ordered_json(nullptr);
    row["has_pdf"] = entry->pdf.present;
    row["has_ocr"] = key_file_exists(root / "ocr", key, ".jsonl");
    row["has_embedding"] = key_file_exists(root / "embeddings", key, ".bin");
    rows.push_back(std::move(row));
  }
  return ToolResult{json::write(rows), false};
}

// ---- tamrow_library_get_entry --------------------------------------------------

ToolOutcome tool_library_get_entry(const McpServer& s, const json::json& args, const CallContext&) {
  const std::string key = args["key"].get<std::string>();
  // Any failure, a key that names no file of the library included, reads
  // as an entry that does not exist.
  auto entry = cite::load_entry(s.library_root, key);
  if (!entry)
    return tl::unexpected(keyed(kInvalidParams, fmt::format("entry {}: {}", key, entry.error().message()),
                                "library_entry_not_found", key));
  auto text = cite::entry_json(*entry);
  if (!text) return tl::unexpected(mcp_internal(fmt::format("serialize entry: {}", text.error().message()), "serialize_failure"));
  return ToolResult{std::move(*text), false};
}

// ---- tamrow_library_ocr_blocks -------------------------------------------------

namespace {

// Lines at each line feed, one carriage return before it removed; a final
// line feed starts no further line.
std::vector<std::string_view> transcript_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace

ToolOutcome tool_library_ocr_blocks(const McpServer& s, const json::json& args, const CallContext&) {
  const std::string key = args["key"].get<std::string>();
  const std::optional<std::uint64_t> page_filter =
      args.contains("page") ? std::optional(args["page"].get<std::uint64_t>()) : std::nullopt;
  const std::optional<std::string> kind_filter =
      args.contains("kind") ? std::optional(args["kind"].get<std::string>()) : std::nullopt;

  auto missing = [&](std::string_view where, std::string_view why) {
    return tl::unexpected(keyed(kInvalidParams, fmt::format("ocr file {}: {}", where, why), "ocr_file_missing", key));
  };
  auto path = cite::ocr_transcript_path(s.library_root, key);
  if (!path) return missing(text::escape_controls(key), path.error().message());
  auto bytes = fs::read_regular_file(*path, kMaxOcrTranscriptBytes, fs::FinalLink::Follow);
  if (!bytes) return missing(fs::display(*path), bytes.error().message());
  if (const auto check = text::check_utf8(*bytes); !check.valid)
    return tl::unexpected(keyed(kInternalError,
                                fmt::format("utf-8: invalid utf-8 sequence at byte {}", check.error_offset),
                                "ocr_utf8_failure", key));

  const auto lines = transcript_lines(*bytes);
  json::json blocks = json::json::array();
  for (std::size_t n = 1; n < lines.size(); ++n) {  // line 0 is the header
    auto value = json::parse_sorted(lines[n]);
    if (!value)
      return tl::unexpected(McpError{kInternalError, fmt::format("ocr parse line {}: {}", n, value.error().message()),
                                     json::json{{"key", key}, {"kind", "ocr_parse_failure"}, {"line", n}}});
    if (!value->is_object()) continue;
    // Transcripts count pages from zero; a reader, and this tool, from one.
    std::uint64_t page = 1;
    if (auto p = value->find("page"); p != value->end() && p->is_number_unsigned()) {
      const auto zero_based = p->get<std::uint64_t>();
      page = zero_based == std::numeric_limits<std::uint64_t>::max() ? zero_based : zero_based + 1;
    }
    if (page_filter && *page_filter != page) continue;
    auto list = value->find("blocks");
    if (list == value->end() || !list->is_array() || list->empty()) continue;
    // The index counts every block of the page, the filtered ones too, so
    // an anchor names the same block whatever filter found it.
    std::uint64_t i = 0;
    for (const auto& block : *list) {
      const std::uint64_t idx = i++;
      if (kind_filter) {
        if (!block.is_object()) continue;
        auto k = block.find("kind");
        if (k == block.end() || !k->is_string() || k->get_ref<const std::string&>() != *kind_filter) continue;
      }
      json::json copy = block;
      if (copy.is_object()) {
        copy["_page"] = page;
        copy["_block_idx"] = idx;
        copy["_anchor"] = fmt::format("{}#p{}b{}", key, page, idx);
      }
      blocks.push_back(std::move(copy));
    }
  }
  return json_tool_result(blocks);
}

}  // namespace tamrow::daemon::mcp
