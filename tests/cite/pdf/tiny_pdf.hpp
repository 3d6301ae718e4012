#pragma once
// A one-page PDF with the given lines of text in a standard font, built with
// exact cross-reference offsets so any reader accepts it.

#include <string>
#include <vector>

namespace tamrow::testing {

std::string tiny_pdf(const std::vector<std::string>& lines);

}  // namespace tamrow::testing
