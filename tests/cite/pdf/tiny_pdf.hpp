#pragma once
// Small PDFs with the given lines of text in a standard font, built with
// exact cross-reference offsets so any reader accepts it.

#include <string>
#include <vector>

namespace tamrow::testing {

// One page.
std::string tiny_pdf(const std::vector<std::string>& lines);

// One page per element, each line under the one before. Lines are UTF-8;
// letters of Latin-1 (é, ü, Ø) are written in the font's WinAnsi encoding,
// so a text extractor gives them back, and parentheses and backslashes are
// escaped. A page without lines has no text at all, like a scan.
std::string tiny_pdf_pages(const std::vector<std::vector<std::string>>& pages);

}  // namespace tamrow::testing
