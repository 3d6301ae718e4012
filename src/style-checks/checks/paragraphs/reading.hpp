#pragma once
// Reading a LaTeX source as paragraphs of prose: what a paragraph holds
// (the text environments' bodies, never a display's, a float's or another
// environment's), where it ends (a blank line, a sectioning command), and
// whether a sentence of it ends inside a display or a list.

#include "style-checks/style_check.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

namespace tamrow::style::paragraphs {

struct Paragraph {
  std::string_view text;
  std::uint32_t first_line = 0;
  // A sentence of the paragraph ends inside a display: the prose around
  // the display is not a paragraph of its own.
  bool sentence_in_display = false;
};

// Cuts a file into paragraphs of prose, each handed to `emit` as soon as it
// ends. Each line is read token by token so that the prose before a display
// or an environment on its line stays in the paragraph, and the mathematics
// inside it does not.
void cut_paragraphs(std::string_view text, const Lines& lines, const std::function<void(const Paragraph&)>& emit);

}  // namespace tamrow::style::paragraphs
