// Paragraphs built as "X is not Y. It is Z.", which should be one positive
// sentence.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/text.hpp"

namespace tamrow::style {
namespace {

constexpr std::string_view kRhetoricalInversionName = "rhetorical_inversion";

class RhetoricalInversion final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kRhetoricalInversionName; }
  bool cut_safe() const override { return true; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table,
            FindingSink& out) const override {
    static const regex::Regex kInversion = compile_fixed(
        "(?s)\\b(?:is|are|was|were)\\s+not\\s+[^.!?]{1,120}\\.\\s+"
        "(?:It|This|That|These|Those|They)\\s+(?:is|are|'s|'re|was|were)\\b");
    constexpr std::uint8_t kBlock = 1, kNot = 2;
    auto& marks = detail::line_marks(lines.size());
    table.mark_blocks({"verbatim", "lstlisting"}, kBlock, marks);
    // Every inversion holds "not": a paragraph without it is never joined.
    table.mark("not", false, kNot, marks);

    thread_local std::vector<std::size_t> paragraph;  // its lines
    thread_local std::string joined;
    paragraph.clear();
    bool has_not = false;
    auto judge = [&] {
      if (!paragraph.empty() && has_not) {
        joined.clear();
        for (std::size_t k : paragraph) {
          joined.append(lines[k]);
          joined.push_back(' ');
        }
        if (first_match(kInversion, joined))
          out.add(line_number(paragraph.front()),
              "rhetorical inversion 'X is not Y. It is Z.'; rewrite as a "
              "single positive sentence");
      }
      paragraph.clear();
      has_not = false;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::uint8_t m = marks[i];
      // Skipped lines neither extend nor end the paragraph around them.
      if ((m & kBlock) != 0 || table.has(i, LineTable::kComment)) continue;
      if (!text::trim(lines[i]).empty()) {
        paragraph.push_back(i);
        has_not = has_not || (m & kNot) != 0;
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
