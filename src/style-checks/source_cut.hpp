#pragma once
// Where a large source may be cut so that the workers judge it in pieces
// and every rule that judges pieces finds in them what it finds in the
// source whole.

#include "style-checks/line_table.hpp"

#include <cstddef>
#include <vector>

namespace tamrow::style {

// Sources larger than this are judged in pieces of about this size.
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// The first line of each piece after the first, in rising order, for
// pieces of at least `piece_bytes` each (the last one may be smaller). A
// piece ends with a blank line that stands outside every environment (the
// document's own aside), every display, every verbatim or protected block
// (a comment line is never blank, so no cut is inside a comment) and every
// brace group as the include and citation scans match them; a
// source with no such line after `piece_bytes` stays one piece. `lines` and
// `table` are of the same text.
std::vector<std::size_t> cut_source(const Lines& lines, const LineTable& table, std::size_t piece_bytes);

}  // namespace tamrow::style
