#pragma once
// What of a LaTeX source is sentences. The source is read through a view of
// the same length in which everything that is no sentence is blanked out
// (comments, the preamble, headings with their titles, list item marks,
// environment markers, displayed mathematics, the bodies of tables,
// pictures and code, labels, inputs, set-up and spacing commands), and the
// places where a sentence must end (a heading, an item, an environment
// marker, a display, set-up) are listed. Offsets into the
// view are offsets into the source.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::extract {

struct LatexView {
  std::string text;                // the source with what is no sentence turned into spaces (line feeds kept)
  std::vector<std::size_t> breaks;  // ascending: a sentence ends before each
};

LatexView latex_sentence_view(std::string_view source);

}  // namespace tamrow::extract
