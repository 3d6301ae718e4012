// Paragraphs built as "X is not Y. It is Z.", which should be one positive
// sentence.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/text.hpp"

namespace tamrow::style {
namespace {

constexpr std::string_view kName = "rhetorical_inversion";

class RhetoricalInversion final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kName; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, FindingSink& out) const override {
    static const regex::Regex kInversion = compile_fixed(
        "(?s)\\b(?:is|are|was|were)\\s+not\\s+[^.!?]{1,120}\\.\\s+"
        "(?:It|This|That|These|Those|They)\\s+(?:is|are|'s|'re|was|were)\\b");
    bool in_verbatim = false;
    std::string paragraph;
    std::uint32_t first_line = 0;
    auto judge = [&] {
      if (!paragraph.empty() && first_match(kInversion, paragraph))
        out.add(first_line,
            "rhetorical inversion 'X is not Y. It is Z.'; rewrite as a "
            "single positive sentence");
      paragraph.clear();
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = lines[i];
      if (contains(line, kBeginVerbatim) || contains(line, "\\begin{lstlisting}")) {
        in_verbatim = true;
        continue;
      }
      if (contains(line, kEndVerbatim)) {
        in_verbatim = false;
        continue;
      }
      if (in_verbatim || contains(line, "\\end{lstlisting}")) {
        in_verbatim = !contains(line, "\\end{lstlisting}");
        continue;
      }
      // Skipped lines neither extend nor end the paragraph around them.
      if (is_comment_line(line)) continue;
      if (!text::trim(line).empty()) {
        if (paragraph.empty()) first_line = line_number(i);
        paragraph.append(line);
        paragraph.push_back(' ');
      } else {
        judge();
      }
    }
    judge();
  }
};

}  // namespace

StyleCheckPtr make_rhetorical_inversion() { return std::make_shared<RhetoricalInversion>(); }

}  // namespace tamrow::style
