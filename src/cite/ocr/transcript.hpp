#pragma once
// The transcript file `<library>/ocr/<key>.jsonl`: a header line saying which
// backend and model made the transcript, from which PDF and when, then one
// line per page of the OcrDocument. JSON Lines, UTF-8, every line ending in
// a line feed.

#include "base/time.hpp"
#include "cite/error.hpp"
#include "ocr/document.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite {

struct OcrHeader {
  std::uint32_t schema_version = 0;
  std::string backend;
  std::string model_name;
  std::optional<std::string> device;  // never written as null
  std::uint32_t page_count = 0;
  std::string source_sha256;  // the PDF's digest as the caller gave it
  time::UtcTime generated_at;
  friend bool operator==(const OcrHeader&, const OcrHeader&) = default;
};

// Backends that read the source document. Anything else would store text
// that did not come from the PDF, so the writer refuses it.
inline constexpr std::array<std::string_view, 4> kTranscribingBackends = {"mineru", "nougat",
                                                                         "text_layer", "web"};

bool is_transcribing_backend(std::string_view backend);

// `<library>/ocr/<key>.jsonl`; InvalidCitekey for a key that cannot name a
// file (it would otherwise place the transcript outside `ocr/`).
CiteResult<std::filesystem::path> ocr_transcript_path(const std::filesystem::path& library,
                                                      std::string_view key);

// Replaces the transcript at `path` through a fresh hidden temporary and a rename,
// creating missing directories. Refused (InvalidCitekey, nothing touched)
// when header and document disagree on backend, model or page count, or the
// backend is not a transcribing one.
CiteStatus write_ocr_transcript(const std::filesystem::path& path, const OcrHeader& header,
                                const ocr::OcrDocument& document);

struct Transcript {
  OcrHeader header;
  ocr::OcrDocument document;  // descriptive members copied from the header
};

// Nothing when the path has no status (no transcript). Io for read failures
// and bytes that are not UTF-8; InvalidCitekey for an empty file or a page
// count that differs from the header's; Json for a line that does not read.
// Blank lines are skipped.
CiteResult<std::optional<Transcript>> read_ocr_transcript(const std::filesystem::path& path);

// One header line (its line ending removed): an object with members in any
// order or an array of the seven values; `device` may be absent or null.
json::JResult<OcrHeader> parse_ocr_header(std::string_view line);

// The header as one compact JSON object, without the line feed.
std::string header_json(const OcrHeader& header);

}  // namespace tamrow::cite
