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
    // The block habit over these markers (see BlockSkipper), kept from the
    // lines that hold them; only a line with a straight quote is read.
    constexpr std::uint8_t kBegins = 1, kEnds = 2, kQuote = 4;
    auto& marks = detail::line_marks(lines.size());
    for (std::string_view env : {"verbatim", "lstlisting", "tikzpicture", "tikzcd"})
      table.mark_environment(env, kBegins, kEnds, marks);
    table.mark("\"", false, kQuote, marks);
    bool in_block = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::uint8_t m = marks[i];
      if (m == 0) continue;
      if ((m & kBegins) != 0) {
        in_block = true;
        continue;
      }
      if ((m & kEnds) != 0) {
        in_block = false;
        continue;
      }
      if (in_block || (m & kQuote) == 0 || table.has(i, LineTable::kComment)) continue;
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
