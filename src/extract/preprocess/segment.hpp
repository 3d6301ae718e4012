#pragma once
// A segmented document: the numbered sentences of a plain-text or Markdown
// document, the boilerplate lines left out, and two digests that let every
// later artefact prove which document and which segmentation it was made
// from. Every extraction step refers to sentences by their id here.

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "extract/white_space.hpp"
#include "ocr/dropped_line.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::extract {

struct Sentence {
  std::uint32_t id = 0;  // position in the document, from 0, no gaps
  std::string text;      // white space normalised: words joined by one space
  std::uint64_t start = 0;  // byte offset of the first non-white-space character
  std::uint64_t end = 0;    // byte offset just past the last one
  bool has_placeholder = false;  // a "[Country name]"-style placeholder
  friend bool operator==(const Sentence&, const Sentence&) = default;
};

struct SegmentedDoc {
  std::uint32_t schema = 1;
  std::string source_path;  // as given on the command line
  std::string source_hash;  // BLAKE3 of the document's bytes, 64 hex digits
  std::string segmentation_hash;  // BLAKE3 of the sentence list
  std::vector<Sentence> sentences;
  std::vector<ocr::DroppedLine> dropped;
  friend bool operator==(const SegmentedDoc&, const SegmentedDoc&) = default;
};

const json::Record<Sentence>& json_record(json::Tag<Sentence>);
const json::Record<SegmentedDoc>& json_record(json::Tag<SegmentedDoc>);

// Segments `text` (valid UTF-8); `source_path` is recorded as given.
SegmentedDoc segment_document(std::string_view text, std::string source_path);

// The same for a LaTeX source: comments, the preamble, headings, item
// marks, environment markers, displays and the bodies of tables, pictures
// and code are in no sentence, and a sentence ends at each heading, item,
// environment marker and display. A line holding only a comment ends no
// paragraph. Offsets are into `text`; a sentence's text leaves out what
// is blanked inside its span.
SegmentedDoc segment_latex_document(std::string_view text, std::string source_path);

// The digest over each sentence's id (4 bytes little-endian), text, start
// and end (8 bytes little-endian each) and a 0xFF byte, in order.
std::string segmentation_hash(const std::vector<Sentence>& sentences);

// Whether a normalised sentence text holds a bracketed placeholder.
bool has_placeholder(std::string_view text);

// The file text: 2-space pretty JSON, members in declaration order, no
// line feed after the closing brace.
std::string render_segmented_doc(const SegmentedDoc& doc);

// Parses segmentation file text; the JSON reader's error as it stands.
json::JResult<SegmentedDoc> parse_segmented_doc(std::string_view text);

// Reads a segmentation file: "reading segments {}" over the system error,
// or the JSON reader's message (with line and column) as it stands.
Res<SegmentedDoc> read_segmented_doc(const fs::Path& path);

struct SegmentReport {
  std::string out_path;
  std::uint64_t sentences = 0;
  std::uint64_t dropped = 0;
  std::uint64_t placeholders = 0;
};

// `extract segment`: reads FILE ("reading {}" over the system error),
// segments it (as LaTeX when its name ends in .tex or .ltx) and writes OUT/<stem>.segments.json through the atomic
// writer. The same document always gives a byte-identical file.
Res<SegmentReport> run_segment(const fs::Path& file, const fs::Path& out);

}  // namespace tamrow::extract
