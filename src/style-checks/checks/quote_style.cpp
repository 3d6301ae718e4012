// Straight ASCII double quotes in body prose, where LaTeX wants `` and ''.
// Only what the fix rewrites is reported: quotes in typewriter text, inline
// code, file names, keys, accents (\"o), math, comments and code blocks are
// kept.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"
#include "style-checks/includes.hpp"
#include "style-checks/prose.hpp"

namespace tamrow::style {
namespace {

constexpr std::string_view kQuoteStyleName = "quote_style";

class QuoteStyle final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kQuoteStyleName; }
  bool cut_safe() const override { return true; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table,
            FindingSink& out) const override {
    constexpr std::uint8_t kQuote = 1, kBlock = 2;
    auto& marks = detail::line_marks(lines.size());
    table.mark("\"", false, kQuote, marks);
    mark_protected_lines(lines, table, kBlock, marks);
    MathLines math(lines, marks, kBlock);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (marks[i] != kQuote || table.has(i, LineTable::kComment)) continue;
      bool found = false;
      const auto code = strip_tex_comment(lines[i]);
      each_piece_outside(code, non_prose_spans(code, math.of(i)), [&](std::string_view piece) {
        found = found || piece.find('"') != std::string_view::npos;
      });
      if (found)
        out.add(line_number(i),
            "straight ASCII double-quote in body prose; use ``...'' "
            "(backticks open, single-quotes close)");
    }
  }
};

}  // namespace

StyleCheckPtr make_quote_style() { return std::make_shared<QuoteStyle>(); }

}  // namespace tamrow::style
