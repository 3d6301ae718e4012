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
  void scan(const Path& /*file*/, const Lines& lines, FindingSink& out) const override {
    // Quotes that are not prose: typewriter arguments, inline verbatim and
    // accent commands such as \"o or \"{o}.
    static const regex::Regex kTexttt = compile_fixed("\\\\texttt\\{[^{}]*\\}");
    static const regex::Regex kVerb = compile_fixed("\\\\verb([|+])[^|+]*[|+]");
    static const regex::Regex kAccent =
        compile_fixed("\\\\[\"'`^~=.](?:[A-Za-z]|\\{[A-Za-z]\\})");
    BlockSkipper blocks({"\\begin{verbatim}", "\\begin{lstlisting}", "\\begin{tikzpicture}",
                         "\\begin{tikzcd}"},
                        {"\\end{verbatim}", "\\end{lstlisting}", "\\end{tikzpicture}",
                         "\\end{tikzcd}"});
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = lines[i];
      if (blocks.skip(line) || is_comment_line(line)) continue;
      if (!contains(line, "\"")) continue;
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
