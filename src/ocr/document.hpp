#pragma once
// An OCR document: the transcription of one PDF into pages, and of each page
// into blocks in reading order. The worker sends it as JSON; the transcript
// file stores its pages one per line. One reader serves both, so a page reads
// the same from either source (apart from positions in messages and the
// treatment of repeated members, which only text can show).

#include "base/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::ocr {

// The block's box on its page, in the worker's page units. Carried, never
// computed with.
using BBox = std::array<float, 4>;

struct TextBlock {
  BBox bbox{};
  std::string text;
  // The numbered environment the block opens ("Theorem 14"), when known.
  std::optional<std::string> label;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

struct EquationBlock {
  BBox bbox{};
  std::string latex;
  std::optional<std::string> label;  // the equation's number
  friend bool operator==(const EquationBlock&, const EquationBlock&) = default;
};

struct TableBlock {
  BBox bbox{};
  std::string html;
  std::uint32_t rows = 0;  // as the worker counted them; never checked
  std::uint32_t cols = 0;
  friend bool operator==(const TableBlock&, const TableBlock&) = default;
};

struct FigureBlock {
  BBox bbox{};
  std::string caption;               // may be empty
  std::optional<std::string> label;  // the figure's number
  friend bool operator==(const FigureBlock&, const FigureBlock&) = default;
};

// Tagged by the member "kind": "text", "equation", "table", "figure". The
// alternatives' order is the kind's number where one is needed.
using OcrBlock = std::variant<TextBlock, EquationBlock, TableBlock, FigureBlock>;

enum class OcrBlockKind { Text = 0, Equation = 1, Table = 2, Figure = 3 };

inline OcrBlockKind kind_of(const OcrBlock& b) { return static_cast<OcrBlockKind>(b.index()); }

struct OcrPage {
  std::uint32_t page = 0;  // zero-based page of the PDF
  float page_width = 0;
  float page_height = 0;
  std::vector<OcrBlock> blocks;  // reading order
  friend bool operator==(const OcrPage&, const OcrPage&) = default;
};

struct OcrDocument {
  std::uint32_t schema_version = 0;
  std::string backend;  // "mineru", "nougat", ...
  std::string model_name;
  std::optional<std::string> device;
  std::uint32_t page_count = 0;  // as reported; compared with pages only by the transcript file
  std::vector<OcrPage> pages;
  friend bool operator==(const OcrDocument&, const OcrDocument&) = default;
};

// ---- reading -----------------------------------------------------------------
// Errors are the JSON layer's ("missing field `bbox`", "unknown variant
// `Text`, expected one of `text`, `equation`, `table`, `figure`"); read from
// text they carry " at line L column C". Nothing partial is ever returned.

// The `document` member of a worker reply, already parsed.
json::JResult<OcrDocument> deserialize_ocr_document(const json::ordered_json& value);
// One element of `pages`, or one page line of a transcript file.
json::JResult<OcrPage> read_ocr_page(const json::ordered_json& value);
json::JResult<OcrPage> read_ocr_page_text(std::string_view line);
// One element of `blocks`.
json::JResult<OcrBlock> read_ocr_block(const json::ordered_json& value);
// The `kind` member's value alone.
json::JResult<OcrBlockKind> deserialize_ocr_block_kind(const json::ordered_json& value);

// ---- writing -----------------------------------------------------------------

// One page as a compact JSON object: members in declaration order, each
// block's `kind` first, absent labels left out, floats in their shortest
// 32-bit form (612.0).
std::string page_json(const OcrPage& page);

}  // namespace tamrow::ocr
