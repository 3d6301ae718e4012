// Mathematical prefixes written as plain text (Q-tensor, sigma-algebra,
// L^2-norm, ...) instead of with the prefix in math italics.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kName = "q_tensor_typesetting";

class QTensorTypesetting final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kName; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table,
            FindingSink& out) const override {
    static const regex::Regex kPrefix = compile_fixed(
        "(?:^|[\\s,;:\\(\\[\\{])(Q-tensor|P-tensor|N-body|sigma-algebra|sigma\\s+algebra|"
        "Sigma-model|L\\^2-norm|L\\^2\\s+norm)\\b");
    // Every prefix ends in one of these words; most lines hold none, and
    // a search of the whole text is far cheaper than the pattern per line.
    auto& words = detail::line_marks(lines.size());
    for (std::string_view word : {"-tensor", "-body", "algebra", "-model", "norm"})
      table.mark(word, false, 1, words);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (words[i] == 0 || !table.plain(i)) continue;
      for (const auto& m : all_matches(kPrefix, lines[i]))
        detail::add_formatted(out, line_number(i), StyleSeverity::Error,
            "non-math-italic prefix '{}'; rule: render as $Q$-tensor / "
            "$\\sigma$-algebra / $L^2$-norm / etc.",
            group_text(m, 1));
    }
  }
};

}  // namespace

StyleCheckPtr make_q_tensor_typesetting() { return std::make_shared<QTensorTypesetting>(); }

}  // namespace tamrow::style
