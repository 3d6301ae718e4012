// A citation placed after the full stop ("shown.~\cite{k}") instead of
// attached to the word before it ("shown~\cite{k}.").
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "latex-bridge/cite_commands.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kCitationBeforePeriodName = "citation_before_period";

// Words whose period belongs to an abbreviation, not to the end of a
// sentence. "i.e." leaves the word "e", which is why "e" is here.
constexpr std::array<std::string_view, 27> kAbbreviationWords = {
    "e",  "i",  "al", "cf", "vs", "eq",  "ch",  "Mr",  "Ms",  "Dr",   "St",   "Jr",    "Sr", "Eq",
    "Ch", "No", "etc", "viz", "sec", "Fig", "Sec", "Tab", "App", "Vol", "resp", "Prof", "approx"};

// Whether the command whose backslash is at `at` adds a reference to the
// sentence before it: a citation command that does not name the work in
// the running text (`\Textcite{k} argues` begins the next sentence), or
// one of the project's own citing macros with its key list.
bool cites_here(std::string_view line, std::size_t at, std::string_view name) {
  if (name == "tamrowthm" || name == "tamrowcites" || name == "vorlanecites")
    return at + 1 + name.size() < line.size() && line[at + 1 + name.size()] == '{';
  return !latex_bridge::is_textual_citation(name) && latex_bridge::citation_command_at(line, at);
}

class CitationBeforePeriod final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kCitationBeforePeriodName; }
  bool cut_safe() const override { return true; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table,
            FindingSink& out) const override {
    static const regex::Regex kCommandAfterPeriod = compile_fixed(
        "(\\w+)\\.[~ ]+\\\\([a-zA-Z]+)", "citation-before-period regex compiles");
    // Only a line that holds one of the commands can match.
    auto& cites = detail::line_marks(lines.size());
    for (std::string_view command : {"cite", "\\tamrowthm{"}) table.mark(command, true, 1, cites);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (cites[i] == 0 || !table.plain(i)) continue;
      each_match(kCommandAfterPeriod, lines[i], [&](const regex::Match& m) {
        const auto command = *m.group(2);
        if (!cites_here(lines[i], command.begin - 1, group_text(m, 2))) return;
        auto word = group_text(m, 1);
        if (std::find(kAbbreviationWords.begin(), kAbbreviationWords.end(), word) !=
            kAbbreviationWords.end())
          return;
        detail::add_formatted(out, line_number(i), StyleSeverity::Error,
            "citation appears after sentence-final period ('{0}.~\\cite{{...}}' or "
            "'{0}. \\cite{{...}}'); rephrase as '{0}~\\cite{{...}}.' so the cite "
            "attaches to the word and the period closes the sentence after",
            word);
      });
    }
  }
};

}  // namespace

StyleCheckPtr make_citation_before_period() { return std::make_shared<CitationBeforePeriod>(); }

}  // namespace tamrow::style
