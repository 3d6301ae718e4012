// Vague wording inside formal statements: "suitable", "appropriate", "nice",
// "smooth enough", a regularity without its class, and hidden existentials
// (a "for some constant" that names no symbol). Only prose is judged: the
// keys of labels, references and citations are names, not wording.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/text.hpp"
#include "style-checks/prose.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kRigourBannedName = "rigour_banned";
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

// The words of the three phrases, in lower case.
constexpr std::array<std::string_view, 3> kPhraseWords = {"suitable", "appropriate", "nice"};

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

// Whether the existential whose quantified word begins at `word` names its
// symbol: a few words ("constant", "large integer") and then mathematics,
// as in "for some constant $C > 0$".
bool names_its_symbol(std::string_view line, std::size_t word) {
  std::size_t i = word;
  for (int words = 0; words < 3; ++words) {
    const std::size_t start = i;
    while (i < line.size() && (std::isalpha(static_cast<unsigned char>(line[i])) || line[i] == '-')) ++i;
    if (i == start) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '~')) ++i;
    const std::string_view rest = line.substr(i);
    if (rest.starts_with("$") || rest.starts_with("\\(") || rest.starts_with("\\ensuremath")) return true;
  }
  return false;
}

// The line with what is not prose blanked out: the keys of labels,
// references and citations (`\ref{a:regularity}`), command names, file
// names and code. The blanks keep every column where it was.
std::string_view prose_only(std::string_view line, std::string& buffer) {
  const auto spans = non_prose_spans(line);
  if (spans.empty()) return line;
  buffer.assign(line);
  for (const auto& s : spans) std::fill(buffer.begin() + s.begin, buffer.begin() + s.end, ' ');
  return buffer;
}

// How deep in formal statements the scan stands, carried from piece to piece.
struct FormalDepth {
  std::int32_t depth = 0;
};

class RigourBanned final : public detail::StreamedTexCheck<FormalDepth> {
 public:
  std::string_view name() const override { return kRigourBannedName; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table, std::size_t first,
            FormalDepth& formal, FindingSink& out) const override {
    static const regex::Regex kSmoothEnough = compile_fixed("(?i)\\bsmooth\\s+enough\\b");
    static const regex::Regex kRegularity = compile_fixed("(?i)\\bregularity\\b");
    static const regex::Regex kHiddenExistential =
        compile_fixed("(?i)\\b(?:for|with)\\s+some\\s+[a-zA-Z]");
    const auto& phrases = phrase_patterns();

    // Only lines with an environment marker change the depth.
    constexpr std::uint8_t kMarker = 1;
    auto& marks = detail::line_marks(lines.size());
    for (const auto& e : table.environments()) marks[e.line] = kMarker;
    std::int32_t& depth = formal.depth;
    std::string prose;  // a line with what is not prose blanked, reused
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (marks[i] == 0 && depth == 0) continue;
      if (!table.plain(i)) continue;
      auto line = lines[i];
      // Both markers of a line are counted before the line is judged, so a
      // statement written on one line is never examined.
      if (marks[i] != 0) {
        for (const auto& [begin, end] : kFormalMarkers) {
          depth += static_cast<std::int32_t>(count_occurrences(line, begin));
          auto ends = count_occurrences(line, end);
          for (std::size_t k = 0; k < ends && depth > 0; ++k) --depth;
        }
      }
      if (depth == 0) continue;
      const std::string_view written = line;
      line = prose_only(written, prose);
      // Each pattern needs its word, in any case of its ASCII letters; a
      // line with other bytes may match through Unicode case rules and is
      // always given to the patterns.
      const bool any = table.has(i, LineTable::kNonAscii);
      const std::string_view lower = table.lowered(i);
      auto may = [&](std::string_view word) { return any || contains(lower, word); };
      auto n = line_number(first + i);
      for (std::size_t p = 0; p < phrases.size(); ++p) {
        if (!may(kPhraseWords[p])) continue;
        if (auto m = first_match(phrases[p], line))
          detail::add_formatted(out, n, StyleSeverity::Error,
              "banned phrase '{}' inside formal block; pin the hypothesis explicitly", m->str());
      }
      if (may("smooth")) {
        if (auto m = first_match(kSmoothEnough, line))
          detail::add_formatted(out, n, StyleSeverity::Error,
              "banned phrase '{}' inside formal block; pin the regularity class (C^k, "
              "H^s, W^{{k,p}}, ...) explicitly",
              m->str());
      }
      if (may("regularity")) {
        if (auto m = first_match(kRegularity, line)) {
          if (!regularity_class_follows(written.substr(m->span().end)))
            detail::add_formatted(out, n, StyleSeverity::Error,
                "bare 'regularity' inside formal block at column {}; specify the "
                "regularity class (e.g. 'regularity class C^2', 'regularity of class "
                "H^s')",
                m->span().begin);
        }
      }
      if (may("some")) {
        // The first existential of the line that does not name its symbol.
        for (const auto& m : all_matches(kHiddenExistential, line)) {
          if (names_its_symbol(written, m.span().end - 1)) continue;
          detail::add_formatted(out, n, StyleSeverity::Error,
              "hidden existential '{}' inside formal block; replace with an explicit "
              "quantifier (\\exists, \\forall) or a named symbol",
              m.str());
          break;
        }
      }
    }
  }
};

}  // namespace

StyleCheckPtr make_rigour_banned() { return std::make_shared<RigourBanned>(); }

}  // namespace tamrow::style
