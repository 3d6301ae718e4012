// One plotting style under numerics/python: plot_style.py switches the grid
// off and LaTeX text on, and every plotting script uses it or at least
// renders text with LaTeX and keeps the grid off.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/files.hpp"
#include "latex-bridge/project.hpp"

#include <algorithm>

namespace tamrow::style {
namespace {

// Judges plot_style.py first and then the other Python files under numerics/python that mention
// matplotlib. Settings are found by plain text search, mostly in a copy without blanks, and the
// Python is never parsed, so a match inside a comment counts as well. Findings name the file but
// no line.
constexpr std::string_view kMatplotlibStyleName = "matplotlib_style";

// Blanks removed so that "axes.grid": True and "axes.grid":True read alike;
// tabs and line ends stay.
std::string compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ') out.push_back(c);
  return out;
}

class MatplotlibStyle final : public StyleCheck {
 public:
  std::string_view name() const override { return kMatplotlibStyleName; }

  std::vector<StyleFinding> run(const Path& project_root) const override {
    std::vector<StyleFinding> out;
    const Path numerics = project_root / "numerics/python";
    if (!fs::path_exists(numerics)) return out;
    const Path style_module = numerics / "plot_style.py";
    // If the module cannot be read, its three tests are skipped without a finding; the scripts
    // below are still judged.
    if (auto body = read_text(style_module)) {
      auto c = compact(*body);
      // Quoted and bare keys are listed apart because the closing quote stands between the name
      // and the colon. This test and the next are independent: a module whose only grid setting is
      // "axes.grid": True gets both findings, one that never mentions the grid gets only the
      // second.
      if (contains_any(c, {"axes.grid:True", "\"axes.grid\":True", "'axes.grid':True"}))
        out.push_back(detail::finding(kMatplotlibStyleName, style_module, std::nullopt,
                                      "plot_style.py enables axes.grid; standing rule is False"));
      if (!contains_any(c, {"axes.grid:False", "\"axes.grid\":False", "'axes.grid':False",
                            "rcParams[\"axes.grid\"]=False", "rcParams['axes.grid']=False"}))
        out.push_back(detail::finding(kMatplotlibStyleName, style_module, std::nullopt,
                                      "plot_style.py must explicitly set axes.grid = False"));
      if (!contains_any(c, {"text.usetex:True", "\"text.usetex\":True", "'text.usetex':True"}))
        out.push_back(detail::finding(kMatplotlibStyleName, style_module, std::nullopt,
                                      "plot_style.py must set text.usetex = True"));
    }
    for (const auto& entry : walk_entries(numerics)) {
      if (latex_bridge::file_extension(entry.filename().native()) != "py") continue;
      if (entry == style_module) continue;
      auto body = read_text(entry);
      if (!body) continue;
      // Searched in the raw text, since compacting would turn "import matplotlib" into
      // "importmatplotlib".
      if (!contains_any(*body, {"import matplotlib", "from matplotlib", "matplotlib.pyplot"}))
        continue;
      // Either name anywhere in the script exempts it from both tests below, the grid test
      // included.
      if (contains_any(*body, {"plot_style", "apply_vorlane_style"})) continue;
      auto c = compact(*body);
      if (!contains_any(c, {"text.usetex:True", "\"text.usetex\":True", "'text.usetex':True",
                            "rcParams[\"text.usetex\"]=True", "rcParams['text.usetex']=True"}))
        out.push_back(detail::finding(
            kMatplotlibStyleName, entry, std::nullopt,
            "matplotlib script does not import plot_style or set text.usetex = True"));
      // Silence about the grid is accepted here, unlike in plot_style.py, which must switch it off
      // explicitly.
      if (contains_any(c, {"rcParams[\"axes.grid\"]=True", "rcParams['axes.grid']=True",
                           "axes.grid:True"}))
        out.push_back(detail::finding(kMatplotlibStyleName, entry, std::nullopt,
                                      "matplotlib script enables axes.grid; standing rule is False"));
    }
    return out;
  }
};

}  // namespace

StyleCheckPtr make_matplotlib_style() { return std::make_shared<MatplotlibStyle>(); }

}  // namespace tamrow::style
