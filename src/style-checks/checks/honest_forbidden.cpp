// "honest", "honestly" and "honesty": editorialising that belongs in a
// Limitations or Scope section instead.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kName = "honest_forbidden";

class HonestForbidden final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kName; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, FindingSink& out) const override {
    static const regex::Regex kWord = compile_fixed("(?i)\\b(honest|honestly|honesty)\\b");
    BlockSkipper verbatim({kBeginVerbatim}, {kEndVerbatim});
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = lines[i];
      if (verbatim.skip(line) || is_comment_line(line)) continue;
      if (!contains_folded(line, "honest")) continue;
      for (const auto& m : all_matches(kWord, line))
        out.add(line_number(i),
            fmt::format("forbidden word '{}'; use 'Limitations', 'Scope', or 'Caveats', or "
                        "rephrase without editorialising",
                        group_text(m, 1)));
    }
  }
};

}  // namespace

StyleCheckPtr make_honest_forbidden() { return std::make_shared<HonestForbidden>(); }

}  // namespace tamrow::style
