// Every entry of bibliography.bib needs a reading summary under summaries/
// and, unless it is a Zenodo deposit, a PDF under literature/.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "latex-bridge/bib_parser.hpp"

#include <fmt/format.h>

namespace tamrow::style {
namespace {

// Looks up two files for each entry parsed from bibliography.bib, both named after the entry's
// key, and reports those that do not exist. Only existence is tested; neither file is opened. The
// bibliography comes from the LaTeX root, while literature/ and summaries/ hang off the project
// root. Findings name the bibliography and carry no line number.
constexpr std::string_view kCitationCompletenessName = "citation_completeness";

bool is_zenodo_deposit(const latex_bridge::BibEntry& e) {
  // The DOI is lowered first, so "10.5281/Zenodo.42" counts, and the prefix must stand at its very
  // start. Failing that, the publisher field can still qualify the entry.
  if (auto doi = e.fields.find("doi"); doi != e.fields.end() &&
                                       text::ascii_lower(doi->second).rfind("10.5281/zenodo.", 0) == 0)
    return true;
  if (auto pub = e.fields.find("publisher");
      pub != e.fields.end() && contains(text::ascii_lower(pub->second), "zenodo"))
    return true;
  return false;
}

class CitationCompleteness final : public StyleCheck {
 public:
  std::string_view name() const override { return kCitationCompletenessName; }

  std::vector<StyleFinding> run(const Path& project_root) const override {
    std::vector<StyleFinding> out;
    const Path bib = detail::latex_root_of(project_root) / "bibliography.bib";
    auto body = read_text(bib);
    // A bibliography that cannot be read gives no findings, not an error.
    if (!body) return out;
    const Path literature = project_root / "literature";
    const Path summaries = project_root / "summaries";
    for (const auto& entry : latex_bridge::parse_bib_entries(*body)) {
      if (!is_zenodo_deposit(entry)) {
        Path pdf = literature / (entry.key + ".pdf");
        if (!fs::path_exists(pdf))
          out.push_back(detail::finding(
              kCitationCompletenessName, bib, std::nullopt,
              fmt::format("citation '{}' has no PDF at {}", entry.key, pdf.string())));
      }
      // Deposits are held to this test too, and an entry lacking both files gets two findings.
      Path summary = summaries / (entry.key + ".md");
      if (!fs::path_exists(summary))
        out.push_back(detail::finding(
            kCitationCompletenessName, bib, std::nullopt,
            fmt::format("citation '{}' has no summary at {}", entry.key, summary.string())));
    }
    return out;
  }
};

}  // namespace

StyleCheckPtr make_citation_completeness() { return std::make_shared<CitationCompleteness>(); }

}  // namespace tamrow::style
