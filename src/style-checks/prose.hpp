#pragma once
// What of a LaTeX source is prose that a rule may judge and a fix may
// rewrite. The rules that have a fix (em dashes, straight quotes) and the
// fix itself read a line through the same two answers, so a rule never
// reports what its fix must leave alone, and a fix touches nothing its rule
// did not report.

#include "style-checks/style_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tamrow::style {

// A half-open byte range of one line.
struct LineSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const LineSpan&, const LineSpan&) = default;
};

// The spans of `code` (a line cut before its comment) that are not prose,
// in order and disjoint: every command name; an escaped character or
// accent (\%, \", \\); inline code (\verb, \lstinline) and typewriter text
// (\texttt); link targets (\url, \nolinkurl, \path and the target of
// \href, whose text is prose); names of files, packages and classes
// (\includegraphics, \input, \include, \bibliography, \usepackage, ...);
// and keys of labels, references and citations (\label, \ref, \eqref,
// \cref, \cite and its kin). Optional arguments in square brackets of the
// commands whose arguments are kept are kept with them. An argument that
// does not close on the line is kept to the line's end.
std::vector<LineSpan> non_prose_spans(std::string_view code);

// The same with the spans of `more` (in order and disjoint, such as the
// line's math) joined in.
std::vector<LineSpan> non_prose_spans(std::string_view code, const std::vector<LineSpan>& more);

// Calls fn(piece) for each run of `code` outside the spans of `kept` (in
// order and disjoint), in order.
template <class Fn>
void each_piece_outside(std::string_view code, const std::vector<LineSpan>& kept, Fn&& fn) {
  std::size_t at = 0;
  for (const auto& s : kept) {
    if (s.begin > at) fn(code.substr(at, s.begin - at));
    at = s.end;
  }
  if (at < code.size()) fn(code.substr(at));
}

// Calls fn(piece) for each run of prose between the non-prose spans of
// `code`, in order.
template <class Fn>
void each_prose_piece(std::string_view code, Fn&& fn) {
  each_piece_outside(code, non_prose_spans(code), fn);
}

// A line that holds nothing but blanks: it ends the paragraph.
bool is_blank_line(std::string_view line);

// Math mode through the lines of one source: which spans of each line TeX
// reads as math ($...$, $$...$$, \(...\), \[...\] and the display
// environments: equation, align, gather, multline and their kin). Math is
// not prose: "---" there is three minus signs and '"' is no quotation, so
// neither a rule with a fix nor the fix judges it. Lines are given in
// order, whole (the tracker cuts each before its comment); the lines of a
// protected block are not given. A blank line ends the paragraph and any
// math left open with it, as TeX allows no paragraph break in math: a
// delimiter the tracker misreads costs one paragraph at most.
class MathTracker {
 public:
  // Appends to `out` the math spans of the next line (in order and
  // disjoint, within the line's code), the math open at its start
  // included.
  void next_line(std::string_view line, std::vector<LineSpan>& out);
  void end_paragraph();
  bool inside() const { return mode_ != Mode::None; }

 private:
  enum class Mode : std::uint8_t { None, Dollar, DoubleDollar, Paren, Bracket, Environment };
  Mode mode_ = Mode::None;
  std::string_view environment_;  // the math environment open, a name of a fixed table
  std::size_t depth_ = 0;         // how often that environment is open inside itself
};

// The math spans of lines asked for in rising order, for a rule that reads
// only a few lines of a source: the tracker is given the lines between,
// from the start of the asked line's paragraph. Lines with `skip` set in
// `marks` (protected blocks) are not given.
class MathLines {
 public:
  MathLines(const Lines& lines, const std::vector<std::uint8_t>& marks, std::uint8_t skip)
      : lines_(lines), marks_(marks), skip_(skip) {}
  // The math spans of line i; i rises from call to call.
  const std::vector<LineSpan>& of(std::size_t i);

 private:
  const Lines& lines_;
  const std::vector<std::uint8_t>& marks_;
  std::uint8_t skip_;
  MathTracker tracker_;
  std::size_t next_ = 0;  // the first line not given to the tracker
  std::vector<LineSpan> spans_;
};

// The environments whose bodies are code, pictures or text kept verbatim:
// no rule with a fix judges them and no fix rewrites them.
inline constexpr std::string_view kProtectedBlocks[] = {
    "verbatim", "Verbatim", "lstlisting", "minted", "comment", "tikzpicture", "tikzcd"};

// ORs `bit` into marks[i] for each line i inside a protected block, by the
// block habit (BlockSkipper): a line that begins one opens a block, else a
// line that ends one closes it, and both are marked with every line
// between. Outside a block a marker in a comment opens nothing ("50\% % see
// \begin{verbatim}" is prose); inside one '%' is text of the block, so an
// end marker counts wherever it stands. `lines` and `table` are of the
// same text; marks has one entry per line.
void mark_protected_lines(const Lines& lines, const LineTable& table, std::uint8_t bit,
                          std::vector<std::uint8_t>& marks);

}  // namespace tamrow::style
