// Straight ASCII double quotes in body prose, where LaTeX wants `` and ''.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

namespace tamrow::style {
namespace {

constexpr std::string_view kName = "quote_style";

class QuoteStyle final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kName; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table,
            FindingSink& out) const override {
    // Quotes that are not prose: typewriter arguments, inline verbatim and
    // accent commands such as \"o or \"{o}.
    static const regex::Regex kTexttt = compile_fixed("\\\\texttt\\{[^{}]*\\}");
    static const regex::Regex kVerb = compile_fixed("\\\\verb([|+])[^|+]*[|+]");
    static const regex::Regex kAccent =
        compile_fixed("\\\\[\"'`^~=.](?:[A-Za-z]|\\{[A-Za-z]\\})");
    // Code and drawings are not prose; only a line with a straight quote is
    // read.
    constexpr std::uint8_t kBlock = 1, kQuote = 2;
    auto& marks = detail::line_marks(lines.size());
    table.mark_blocks({"verbatim", "lstlisting", "tikzpicture", "tikzcd"}, kBlock, marks);
    table.mark("\"", false, kQuote, marks);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (marks[i] != kQuote || table.has(i, LineTable::kComment)) continue;
      auto line = lines[i];
      std::string rest = replace_all(kTexttt, line, "");
      rest = replace_all(kVerb, rest, "");
      rest = replace_all(kAccent, rest, "");
      if (contains(rest, "\""))
        out.add(line_number(i),
            "straight ASCII double-quote in body prose; use ``...'' "
            "(backticks open, single-quotes close)");
    }
  }
};

}  // namespace

StyleCheckPtr make_quote_style() { return std::make_shared<QuoteStyle>(); }

}  // namespace tamrow::style
