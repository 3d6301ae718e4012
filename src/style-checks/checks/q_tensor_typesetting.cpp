// Mathematical prefixes written as plain text (Q-tensor, sigma-algebra,
// L^2-norm, ...) instead of with the prefix in math italics.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"
#include "style-checks/includes.hpp"
#include "style-checks/prose.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kQTensorTypesettingName = "q_tensor_typesetting";

class QTensorTypesetting final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kQTensorTypesettingName; }
  bool cut_safe() const override { return true; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table,
            FindingSink& out) const override {
    static const regex::Regex kPrefix = compile_fixed(
        "(?:^|[\\s,;:\\(\\[\\{])(Q-tensor|P-tensor|N-body|sigma-algebra|sigma\\s+algebra|"
        "Sigma-model|L\\^2-norm|L\\^2\\s+norm)\\b");
    // Every prefix ends in one of these words; most lines hold none, and
    // a search of the whole text is far cheaper than the pattern per line.
    // Only prose is judged, as the fix rewrites only prose: not a comment,
    // a code block, a key, a file name, a link or typewriter text.
    constexpr std::uint8_t kWord = 1, kBlock = 2;
    auto& words = detail::line_marks(lines.size());
    for (std::string_view word : {"-tensor", "-body", "algebra", "-model", "norm"})
      table.mark(word, false, kWord, words);
    mark_protected_lines(lines, table, kBlock, words);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (words[i] != kWord || table.has(i, LineTable::kComment)) continue;
      const auto code = strip_tex_comment(lines[i]);
      const auto kept = non_prose_spans(code);
      each_match(kPrefix, code, [&](const regex::Match& m) {
        const auto at = m.group(1).value_or(m.span()).begin;
        if (std::any_of(kept.begin(), kept.end(), [&](const LineSpan& k) { return k.begin <= at && at < k.end; }))
          return;
        detail::add_formatted(out, line_number(i), StyleSeverity::Error,
            "non-math-italic prefix '{}'; rule: render as $Q$-tensor / "
            "$\\sigma$-algebra / $L^2$-norm / etc.",
            group_text(m, 1));
      });
    }
  }
};

}  // namespace

StyleCheckPtr make_q_tensor_typesetting() { return std::make_shared<QTensorTypesetting>(); }

}  // namespace tamrow::style
