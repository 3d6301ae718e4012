#pragma once
// The metadata `cite add-local` reads from the text of a PDF's first pages
// (pdftotext's, or the OCR worker's for a scanned PDF): the title line and
// the author lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::ocr {
struct OcrDocument;
}

namespace tamrow::cli::cite_cmd {

// Author lines are looked for in this many lines from the top of the text.
inline constexpr std::size_t kAuthorScanLines = 20;
// Pages of an OCR transcription that metadata is read from.
inline constexpr std::uint32_t kMetadataPages = 10;

struct PdfTextScan {
  // The first substantial line that is not an author line, a running
  // header, a page number, an address or a section heading; a title broken
  // over two or three lines (the first ending in a hyphen, a colon or a
  // little word like "of", or the next one going on in lower case) comes
  // back joined with blanks.
  std::optional<std::string> title;
  // Every "Family, Given" line among the first 20 lines, in order, each as
  // it stands apart from surrounding white space.
  std::vector<std::string> authors;
};

// `text` is cut into lines at line feeds; a form feed starts a new page.
PdfTextScan scan_pdf_text_lines(std::string_view text);

// The text blocks of pages 1 to 10 (zero-based pages 0 to 9) of an OCR
// document in reading order, one line per line of a block, pages separated
// by form feeds as pdftotext separates them.
std::string ocr_metadata_text(const ocr::OcrDocument& doc);

}  // namespace tamrow::cli::cite_cmd
