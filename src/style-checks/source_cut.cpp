#include "style-checks/source_cut.hpp"

#include "style-checks/prose.hpp"
#include "style-checks/includes.hpp"

#include <cstdint>

namespace tamrow::style {

namespace {

// Whether display math is still open after line `last`: math never runs past
// a blank line, so only the lines since the one before `last` are read.
bool math_open_after(const Lines& lines, const std::vector<std::uint8_t>& marks, std::uint8_t skip,
                     std::size_t last) {
  std::size_t from = last;
  while (from > 0 && !((marks[from - 1] & skip) == 0 && is_blank_line(lines[from - 1]))) --from;
  MathTracker tracker;
  std::vector<LineSpan> spans;
  for (std::size_t k = from; k <= last; ++k) {
    if ((marks[k] & skip) != 0) continue;
    spans.clear();
    tracker.next_line(lines[k], spans);
  }
  return tracker.inside();
}

}  // namespace

std::vector<std::size_t> cut_source(const Lines& lines, const LineTable& table, std::size_t piece_bytes) {
  std::vector<std::size_t> starts;
  if (lines.empty() || piece_bytes == 0) return starts;
  // Lines inside a block by either habit the rules read blocks with: the
  // protected environments of the rules with a fix, and the code blocks of
  // the paragraph rules (the verbatim habit is the table's own flag).
  constexpr std::uint8_t kProtected = 1, kCode = 2;
  std::vector<std::uint8_t> marks(lines.size(), 0);
  mark_protected_lines(lines, table, kProtected, marks);
  table.mark_blocks({"verbatim", "lstlisting"}, kCode, marks);

  const auto& envs = table.environments();
  std::size_t next_env = 0;
  std::int64_t depth = 0;  // environments open besides the document, by their markers outside comments
  std::size_t piece = 0;   // bytes of the piece so far
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (next_env < envs.size() && envs[next_env].line == i) {
      const std::size_t code_end = strip_tex_comment(lines[i]).size();
      for (; next_env < envs.size() && envs[next_env].line == i; ++next_env) {
        const auto& e = envs[next_env];
        const std::size_t marker = e.ends ? 5 : 7;  // "\end{" or "\begin{"
        const auto at = static_cast<std::size_t>(e.after.data() - lines[i].data()) - marker;
        // The document's body is the prose every other block stands in.
        if (at >= code_end || e.after.starts_with("document}")) continue;
        depth += e.ends ? -1 : 1;
        if (depth < 0) depth = 0;
      }
    }
    piece += lines[i].size() + 1;
    if (piece < piece_bytes || i + 1 >= lines.size()) continue;
    if (depth != 0 || !is_blank_line(lines[i]) || marks[i] != 0 || table.has(i, LineTable::kVerbatim)) continue;
    if (i > 0 && math_open_after(lines, marks, kProtected, i - 1)) continue;
    starts.push_back(i + 1);
    piece = 0;
  }
  return starts;
}

}  // namespace tamrow::style
