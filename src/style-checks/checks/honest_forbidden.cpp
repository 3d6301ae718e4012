// "honest", "honestly" and "honesty": editorialising that belongs in a
// Limitations or Scope section instead.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kHonestForbiddenName = "honest_forbidden";

class HonestForbidden final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kHonestForbiddenName; }
  bool cut_safe() const override { return true; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table,
            FindingSink& out) const override {
    static const regex::Regex kWord = compile_fixed("(?i)\\b(honest|honestly|honesty)\\b");
    // The lines that hold the word in any case of its ASCII letters.
    table.each_line_holding("honest", true, [&](std::size_t i) {
      if (!table.plain(i)) return;
      auto line = lines[i];
      each_match(kWord, line, [&](const regex::Match& m) {
        detail::add_formatted(out, line_number(i), StyleSeverity::Error,
            "forbidden word '{}'; use 'Limitations', 'Scope', or 'Caveats', or "
            "rephrase without editorialising",
            group_text(m, 1));
      });
    });
  }
};

}  // namespace

StyleCheckPtr make_honest_forbidden() { return std::make_shared<HonestForbidden>(); }

}  // namespace tamrow::style
