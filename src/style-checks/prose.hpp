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

// Calls fn(piece) for each run of prose between the non-prose spans of
// `code`, in order.
template <class Fn>
void each_prose_piece(std::string_view code, Fn&& fn) {
  std::size_t at = 0;
  for (const auto& s : non_prose_spans(code)) {
    if (s.begin > at) fn(code.substr(at, s.begin - at));
    at = s.end;
  }
  if (at < code.size()) fn(code.substr(at));
}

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
