// Em dashes (U+2014 or ---) in the prose of the LaTeX sources; the house
// style uses a comma, a colon, parentheses or a rephrasing instead. Only
// what the fix rewrites is reported: a dash in a link target, inline code,
// a key, math, a comment or a code block is text the fix must keep.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"
#include "style-checks/includes.hpp"
#include "style-checks/prose.hpp"

namespace tamrow::style {
namespace {

constexpr std::string_view kEmDashesName = "em_dashes";

bool holds_dash(std::string_view s) { return contains(s, "---") || contains(s, "\xE2\x80\x94"); }

class EmDashes final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kEmDashesName; }
  bool cut_safe() const override { return true; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table,
            FindingSink& out) const override {
    constexpr std::uint8_t kDash = 1, kBlock = 2;
    auto& marks = detail::line_marks(lines.size());
    table.mark("\xE2\x80\x94", false, kDash, marks);
    table.mark("---", false, kDash, marks);
    mark_protected_lines(lines, table, kBlock, marks);
    MathLines math(lines, marks, kBlock);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (marks[i] != kDash || table.has(i, LineTable::kComment)) continue;
      bool found = false;
      const auto code = strip_tex_comment(lines[i]);
      each_piece_outside(code, non_prose_spans(code, math.of(i)), [&](std::string_view piece) {
        found = found || holds_dash(piece);
      });
      if (found) out.add(line_number(i), "em dash detected (use comma, colon, parens, or rephrase)");
    }
  }
};

}  // namespace

StyleCheckPtr make_em_dashes() { return std::make_shared<EmDashes>(); }

}  // namespace tamrow::style
