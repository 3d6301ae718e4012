#pragma once
// Reading a LaTeX source as paragraphs of prose: what a paragraph holds
// (the text environments' bodies, never a display's, a float's or another
// environment's), where it ends (a blank line, a sectioning command), and
// whether a sentence of it ends inside a display or a list.

#include "style-checks/style_check.hpp"

#include <cstdint>
#include <functional>
#include <memory>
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
// inside it does not. The file's lines come in turn, a run of them at a
// time, so that a large file is read piece by piece. In a main document
// only the body is prose: a \begin{document} line starts the reading
// afresh (`restart` hears it, so that what was emitted before it, the
// preamble's, is dropped), and an \end{document} line ends it.
class ParagraphReader {
 public:
  using Emit = std::function<void(const Paragraph&)>;
  ParagraphReader(Emit emit, std::function<void()> restart);
  ~ParagraphReader();
  ParagraphReader(const ParagraphReader&) = delete;
  ParagraphReader& operator=(const ParagraphReader&) = delete;
  // The next lines; lines[0] is line `first` of the file (from 0).
  void read(const Lines& lines, std::size_t first);
  // After the last line: the paragraph still open ends.
  void finish();

 private:
  struct State;
  Emit emit_;
  std::function<void()> restart_;
  std::unique_ptr<State> state_;
  bool ended_ = false;  // past \end{document}
};

}  // namespace tamrow::style::paragraphs
