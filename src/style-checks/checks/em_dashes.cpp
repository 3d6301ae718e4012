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
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table,
            FindingSink& out) const override {
    auto& dash = detail::line_marks(lines.size());
    table.mark("\xE2\x80\x94", false, 1, dash);
    table.mark("---", false, 1, dash);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (dash[i] != 0 && table.plain(i))
        out.add(line_number(i), "em dash detected (use comma, colon, parens, or rephrase)");
    }
  }
};

}  // namespace

StyleCheckPtr make_em_dashes() { return std::make_shared<EmDashes>(); }

}  // namespace tamrow::style
