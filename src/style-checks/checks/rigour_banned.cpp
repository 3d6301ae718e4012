// Vague wording inside formal statements: "suitable", "appropriate", "nice",
// "smooth enough", a regularity without its class, and hidden existentials.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/text.hpp"

#include <array>
#include <utility>
#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kName = "rigour_banned";
// The begin and end markers of the formal environments (definition,
// theorem, lemma, proposition, corollary, conjecture), spelt out once.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kFormalMarkers = {{
    {"\\begin{definition}", "\\end{definition}"},
    {"\\begin{theorem}", "\\end{theorem}"},
    {"\\begin{lemma}", "\\end{lemma}"},
    {"\\begin{proposition}", "\\end{proposition}"},
    {"\\begin{corollary}", "\\end{corollary}"},
    {"\\begin{conjecture}", "\\end{conjecture}"},
}};

std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// The three single-word phrases need no escaping (letters only); "smooth
// enough" has its own pattern that allows any white space between the words.
const std::array<regex::Regex, 3>& phrase_patterns() {
  static const std::array<regex::Regex, 3> kPatterns = {
      compile_fixed("(?i)\\bsuitable\\b"),
      compile_fixed("(?i)\\bappropriate\\b"),
      compile_fixed("(?i)\\bnice\\b"),
  };
  return kPatterns;
}

bool regularity_class_follows(std::string_view rest) {
  rest = text::trim_start(rest);
  for (std::string_view p : {"class", "of class", "\\(", "\\[", "$"})
    if (rest.substr(0, p.size()) == p) return true;
  return false;
}

class RigourBanned final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kName; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, FindingSink& out) const override {
    static const regex::Regex kSmoothEnough = compile_fixed("(?i)\\bsmooth\\s+enough\\b");
    static const regex::Regex kRegularity = compile_fixed("(?i)\\bregularity\\b");
    static const regex::Regex kHiddenExistential =
        compile_fixed("(?i)\\b(?:for|with)\\s+some\\s+[a-zA-Z]");
    const auto& phrases = phrase_patterns();

    BlockSkipper verbatim({kBeginVerbatim}, {kEndVerbatim});
    std::int32_t depth = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = lines[i];
      if (verbatim.skip(line)) continue;
      if (is_comment_line(line)) continue;
      // Both markers of a line are counted before the line is judged, so a
      // statement written on one line is never examined.
      if (contains(line, "\\begin{") || contains(line, "\\end{")) {
        for (const auto& [begin, end] : kFormalMarkers) {
          depth += static_cast<std::int32_t>(count_occurrences(line, begin));
          auto ends = count_occurrences(line, end);
          for (std::size_t k = 0; k < ends && depth > 0; ++k) --depth;
        }
      }
      if (depth == 0) continue;
      auto n = line_number(i);
      for (const auto& re : phrases) {
        if (auto m = first_match(re, line))
          out.add(n,
              fmt::format("banned phrase '{}' inside formal block; pin the hypothesis explicitly",
                          m->str()));
      }
      if (auto m = first_match(kSmoothEnough, line))
        out.add(n,
            fmt::format("banned phrase '{}' inside formal block; pin the regularity class (C^k, "
                        "H^s, W^{{k,p}}, ...) explicitly",
                        m->str()));
      if (auto m = first_match(kRegularity, line)) {
        if (!regularity_class_follows(line.substr(m->span().end)))
          out.add(n,
              fmt::format("bare 'regularity' inside formal block at column {}; specify the "
                          "regularity class (e.g. 'regularity class C^2', 'regularity of class "
                          "H^s')",
                          m->span().begin));
      }
      if (auto m = first_match(kHiddenExistential, line))
        out.add(n,
            fmt::format("hidden existential '{}' inside formal block; replace with an explicit "
                        "quantifier (\\exists, \\forall) or a named symbol",
                        m->str()));
    }
  }
};

}  // namespace

StyleCheckPtr make_rigour_banned() { return std::make_shared<RigourBanned>(); }

}  // namespace tamrow::style
