// "concrete" and "concretely" outside their technical uses (concrete
// operational, concrete categories).
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tamrow::style {
namespace {

constexpr std::string_view kConcreteForbiddenName = "concrete_forbidden";

bool technical_use(std::string_view rest) {
  // Only the first characters after the word can name a technical use, so
  // only they are lowered: a line of a million uses of the word costs a
  // million short looks, not a million copies of the rest of the line.
  // Eleven characters take at most 44 bytes; the cut backs off to a
  // character's start.
  std::size_t take = std::min<std::size_t>(rest.size(), 48);
  while (take < rest.size() && (static_cast<unsigned char>(rest[take]) & 0xC0) == 0x80) --take;
  auto lower = text::to_lower(rest.substr(0, take));
  std::string_view l = lower;
  for (std::string_view p : {" operational", "-operational", " category", " categories"})
    if (l.substr(0, p.size()) == p) return true;
  return false;
}

class ConcreteForbidden final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kConcreteForbiddenName; }
  bool cut_safe() const override { return true; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table,
            FindingSink& out) const override {
    static const regex::Regex kWord = compile_fixed("(?i)\\b(concrete|concretely)\\b");
    // The lines that hold the word in any case of its ASCII letters.
    table.each_line_holding("concret", true, [&](std::size_t i) {
      if (!table.plain(i)) return;
      auto line = lines[i];
      each_match(kWord, line, [&](const regex::Match& m) {
        if (technical_use(line.substr(m.span().end))) return;
        detail::add_formatted(out, line_number(i), StyleSeverity::Error,
            "forbidden word '{}'; use a specific verb / noun, or 'specifically', 'in "
            "detail', or just state the thing directly",
            group_text(m, 1));
      });
    });
  }
};

}  // namespace

StyleCheckPtr make_concrete_forbidden() { return std::make_shared<ConcreteForbidden>(); }

}  // namespace tamrow::style
