/*
 * Builds a minimal PDF as a string, so tests need no binary fixtures. Each page becomes a page
 * object followed by its content stream, in which pdf_string writes the lines as escaped literals.
 * The objects are then joined in number order while their byte offsets are noted, and these
 * offsets fill the cross-reference table. Nothing may be inserted before an object after its
 * offset is taken.
 */
#include "tiny_pdf.hpp"

#include <fmt/format.h>

namespace tamrow::testing {

namespace {

// A PDF string literal of a UTF-8 line: code points up to U+00FF as their
// WinAnsi byte (the same as Latin-1 there), anything else as "?".
std::string pdf_string(const std::string& utf8) {
  std::string out = "(";
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    unsigned cp = b;
    std::size_t len = 1;
    // A two-byte UTF-8 sequence: é is C3 A9, which gives (0x03 << 6) | 0x29 = 0xE9. A lead byte at
    // the very end of the string falls through to the "?" branch.
    if (b >= 0xC0 && b < 0xE0 && i + 1 < utf8.size()) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      len = 2;
    } else if (b >= 0x80) {
      cp = '?';
      // Skips the whole sequence so that one character gives one "?". A stray continuation byte
      // counts as one, and overshooting a cut-off end just ends the loop.
      len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 1;
    }
    i += len;
    // Two bytes reach up to U+07FF, so a letter such as Š (U+0160) still has to be replaced here.
    if (cp > 0xFF) cp = '?';
    if (cp == '(' || cp == ')' || cp == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(cp));
  }
  return out + ")";
}

}  // namespace

std::string tiny_pdf(const std::vector<std::string>& lines) { return tiny_pdf_pages({lines}); }

std::string tiny_pdf_pages(const std::vector<std::vector<std::string>>& pages) {
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its contents
  // for each page.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  };
  std::string kids;
  for (const auto& lines : pages) {
    std::string content;
    if (!lines.empty()) {
      // The quote operator moves down by the leading of 14 before it shows a line, so the first
      // line sits at 706 and not at 720.
      content = "BT /F1 12 Tf 72 720 Td 14 TL\n";
      for (const auto& l : lines) content += pdf_string(l) + " '\n";
      content += "ET\n";
    } else {
      content = "0 0 m 100 100 l S\n";  // a stroke, no text
    }
    // Object numbers start at 1, so the next one is size + 1: the first page is object 4 with
    // contents 5, the second 6 and 7. The page refers to page_obj + 1, so its contents must be
    // pushed directly after it.
    const std::size_t page_obj = objects.size() + 1;
    kids += fmt::format("{} 0 R ", page_obj);
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                  "/Resources << /Font << /F1 3 0 R >> >> >>",
                                  page_obj + 1));
    // The content ends in a newline that is counted in Length, so endstream can follow directly.
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  // Fills the slot left empty above, now that the page numbers are known. The page tree has to
  // stay object 2, which the catalog and the pages refer to.
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());

  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The size before appending is the byte position at which this object starts.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  // The count includes entry 0, the head of the free list, so five objects give "0 6". Entries
  // must be exactly 20 bytes long, which is why a blank stands before the newline.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (auto off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

}  // namespace tamrow::testing
