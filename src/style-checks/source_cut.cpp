#include "style-checks/source_cut.hpp"

#include "style-checks/prose.hpp"
#include "style-checks/includes.hpp"

#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Brace groups as the citation and include scans match them: a backslash
// escapes the byte after it, `{` opens a group and `}` closes the innermost
// one open (a `}` with none open is plain text). Fed the text in order.
class BraceDepth {
 public:
  explicit BraceDepth(std::string_view text) : text_(text) {}
  // The groups open before byte `to`.
  std::size_t at(std::size_t to) {
    while (at_ < to) {
      at_ = next_brace_byte(at_, to);
      if (at_ >= to) break;
      const char c = text_[at_];
      if (c == '\\') at_ += 2;
      else {
        if (c == '{') ++depth_;
        else if (depth_ > 0) --depth_;
        ++at_;
      }
    }
    return depth_;
  }

 private:
  // The first backslash or brace in [from, to), or `to`.
  std::size_t next_brace_byte(std::size_t from, std::size_t to) const {
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\'), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
    for (; i + 16 <= to; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + i));
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, open)), _mm_cmpeq_epi8(v, close));
      if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0)
        return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < to; ++i)
      if (text_[i] == '\\' || text_[i] == '{' || text_[i] == '}') return i;
    return to;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
};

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

  // The text, from the first line to the end of the last.
  const std::string_view text(lines.front().data(),
                              static_cast<std::size_t>(lines.back().data() + lines.back().size() - lines.front().data()));
  BraceDepth braces(text);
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
    if (braces.at(static_cast<std::size_t>(lines[i + 1].data() - text.data())) != 0) continue;
    starts.push_back(i + 1);
    piece = 0;
  }
  return starts;
}

}  // namespace tamrow::style
