// Em dashes (U+2014 or ---) in the LaTeX sources; the house style uses a
// comma, a colon, parentheses or a rephrasing instead.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

namespace tamrow::style {
namespace {

constexpr std::string_view kName = "em_dashes";

class EmDashes final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kName; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, FindingSink& out) const override {
    BlockSkipper verbatim({kBeginVerbatim}, {kEndVerbatim});
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = lines[i];
      if (verbatim.skip(line) || is_comment_line(line)) continue;
      if (contains(line, "\xE2\x80\x94") || contains(line, "---"))
        out.add(line_number(i), "em dash detected (use comma, colon, parens, or rephrase)");
    }
  }
};

}  // namespace

StyleCheckPtr make_em_dashes() { return std::make_shared<EmDashes>(); }

}  // namespace tamrow::style
