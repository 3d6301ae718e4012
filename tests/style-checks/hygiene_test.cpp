// Plotting style, source material, Python tooling, overfull boxes, em dashes.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tamrow::style {
namespace {

using testing::Hit;
using testing::hits_in;
using testing::lines_of;
using testing::Project;

// Keeps the order of the findings, so comparisons with it also pin the order in which a rule
// reports.
std::vector<std::string> messages(const std::vector<StyleFinding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.message);
  return out;
}

// The rule's messages in full. Those naming plot_style.py are for the style module, the other two
// for scripts that plot.
const std::string kGridOn = "plot_style.py enables axes.grid; standing rule is False";
const std::string kGridNotOff = "plot_style.py must explicitly set axes.grid = False";
const std::string kTexNotOn = "plot_style.py must set text.usetex = True";
const std::string kScriptTex = "matplotlib script does not import plot_style or set text.usetex = True";
const std::string kScriptGrid = "matplotlib script enables axes.grid; standing rule is False";

// The style module has to turn the grid off and usetex on itself. Its findings concern the whole
// file and so carry no line.
TEST(MatplotlibStyle, StyleModuleRules) {
  struct Case {
    std::string module;
    std::vector<std::string> messages;
  };
  // A grid set to True breaks two rules at once, being on and not being explicitly off. In the
  // second case the subscript form of assignment satisfies the grid rule but not the usetex one,
  // which the dictionary form does satisfy, with either kind of quotes.
  const Case cases[] = {
      {"rcParams.update({\"axes.grid\": True, \"text.usetex\": True})", {kGridOn, kGridNotOff}},
      {"plt.rcParams[\"text.usetex\"] = True\nplt.rcParams[\"axes.grid\"] = False\n", {kTexNotOn}},
      {"STYLE = {'axes.grid': False, 'text.usetex': True}", {}},
  };
  for (const auto& c : cases) {
    // A fresh project for each case, so no file of an earlier case is seen.
    Project p;
    p.write("numerics/python/plot_style.py", c.module);
    auto found = p.run(*make_matplotlib_style());
    EXPECT_EQ(messages(found), c.messages) << c.module;
    for (const auto& f : found) {
      EXPECT_EQ(f.file, p.root() / "numerics/python/plot_style.py");
      EXPECT_FALSE(f.line.has_value());
    }
  }
}

// A script that uses matplotlib must mention plot_style or turn on usetex, and here, unlike in the
// style module, the subscript form counts for usetex.
TEST(MatplotlibStyle, ScriptRules) {
  const std::string imp = "import matplotlib.pyplot as plt\n";
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> messages;
  };
  // The mention may stand in a comment. Only the exact extension .py is examined, so fit.PY and
  // fit.pyw give nothing. A plot_style.py in a subfolder is judged as a script: it gets the script
  // message and none of the module's.
  const Case cases[] = {
      {"fit.py", imp + "from plot_style import apply_vorlane_style\n", {}},
      {"fit.py", imp + "plt.rcParams['text.usetex'] = True\n", {}},
      {"fit.py", imp, {kScriptTex}},
      {"fit.py", imp + "plt.rcParams[\"axes.grid\"] = True\n", {kScriptTex, kScriptGrid}},
      {"fit.py", imp + "# plot_style later\n", {}},
      {"fit.py", "print('no plotting')\n", {}},
      {"fit.PY", imp, {}},
      {"fit.pyw", imp, {}},
      {"sub/plot_style.py", imp, {kScriptTex}},
  };
  for (const auto& c : cases) {
    Project p;
    p.write("numerics/python/" + c.name, c.script);
    EXPECT_EQ(messages(p.run(*make_matplotlib_style())), c.messages) << c.name << ": " << c.script;
  }
}

// The same project is run twice: first with no numerics/python folder at all, then with one that
// holds no Python file.
TEST(MatplotlibStyle, OnlyLooksUnderNumericsPython) {
  Project p;
  p.write("scripts/plot.py", "import matplotlib\n");
  EXPECT_TRUE(p.run(*make_matplotlib_style()).empty());
  p.write("numerics/python/readme.txt", "");
  EXPECT_TRUE(p.run(*make_matplotlib_style()).empty());  // no style module is no finding
}

// Each entry shows another mix. smith2020 has both files and jones2021 neither. data1 needs no
// PDF, its DOI being matched without regard to case, and data2 is excused by its publisher. data3
// has a space before its DOI and is still asked for a PDF.
TEST(CitationCompleteness, NeedsPdfUnlessZenodoAndAlwaysASummary) {
  Project p;
  p.tex("bibliography.bib",
        "@article{smith2020, title={A}}\n"
        "@article{jones2021, title={B}}\n"
        "@misc{data1, DOI = {10.5281/ZENODO.123}}\n"
        "@misc{data2, publisher = {Zenodo}}\n"
        "@misc{data3, doi = { 10.5281/zenodo.9}}\n");
  p.write("literature/smith2020.pdf", "");
  p.write("summaries/smith2020.md", "");
  p.write("summaries/data2.md", "");
  auto found = p.run(*make_citation_completeness());
  // Messages hold the full path below the temporary root, so the expected texts have to be built
  // at run time.
  auto lit = [&](const std::string& k) { return (p.root() / "literature" / (k + ".pdf")).string(); };
  auto sum = [&](const std::string& k) { return (p.root() / "summaries" / (k + ".md")).string(); };
  // Findings follow the order of the bibliography, with the PDF before the summary for each entry.
  EXPECT_EQ(messages(found), (std::vector<std::string>{
                                 "citation 'jones2021' has no PDF at " + lit("jones2021"),
                                 "citation 'jones2021' has no summary at " + sum("jones2021"),
                                 "citation 'data1' has no summary at " + sum("data1"),
                                 "citation 'data3' has no PDF at " + lit("data3"),
                                 "citation 'data3' has no summary at " + sum("data3"),
                             }));
  for (const auto& f : found) EXPECT_EQ(f.file, p.root() / "latex" / "bibliography.bib");
}

TEST(CitationCompleteness, BibliographyFromLatexRootMaterialFromProjectRoot) {
  // Must be constructed before the variable is set, since the constructor of Project unsets
  // TAMROW_LATEX_ROOT.
  Project p;
  p.write("paper/bibliography.bib", "@book{k, title={T}}\n");
  p.write("literature/k.pdf", "");
  p.write("summaries/k.md", "");
  p.write("paper/literature/other.pdf", "");
  ::setenv("TAMROW_LATEX_ROOT", "paper", 1);
  // The run has to happen while the variable is set. It is process-wide, so it is cleared again
  // before anything is asserted.
  auto found = p.run(*make_citation_completeness());
  ::unsetenv("TAMROW_LATEX_ROOT");
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(p.run(*make_citation_completeness()).empty());  // no latex/bibliography.bib
}

// File names must match exactly: "Requirements.txt", "requirements-dev.txt" and "setup.py" are
// left alone. Folders such as .venv, venv2 and target are skipped with all they hold, but env is
// not.
TEST(UvOnly, ReportsForeignPythonConfigsOutsideIgnoredTrees) {
  Project p;
  for (const char* rel :
       {"requirements.txt", "tools/Pipfile", ".venv/lib/requirements.txt", "venv2/requirements.txt",
        "node_modules/x/Pipfile", "target/environment.yml", ".git/environment.yaml",
        "Requirements.txt", "requirements-dev.txt", "setup.py", "env/environment.yaml"})
    p.write(rel, "");
  // A directory, not a file, yet it is reported because its name alone matches.
  std::filesystem::create_directories(p.root() / "docs/environment.yml");
  auto found = p.run(*make_uv_only());
  // A set, so the order of the directory walk does not matter here.
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& f : found) got.emplace(f.file.lexically_relative(p.root()).string(), f.message);
  auto msg = [](const std::string& n) {
    return "forbidden Python config '" + n + "'; use uv with pyproject.toml + uv.lock";
  };
  // The message quotes the bare file name, "Pipfile" for tools/Pipfile; the folder shows only in
  // the finding's path.
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                     {"requirements.txt", msg("requirements.txt")},
                     {"tools/Pipfile", msg("Pipfile")},
                     {"env/environment.yaml", msg("environment.yaml")},
                     {"docs/environment.yml", msg("environment.yml")},
                 }));
}

// The ignored names apply below the project root only: a project kept in a
// folder called venv/ or target/ is checked like any other, and an
// unreadable directory inside it hides nothing else.
TEST(UvOnly, IgnoredNamesApplyInsideTheProjectOnly) {
  Project outer;
  // Three ignored names lie above this root, while the .venv below it must still be skipped.
  const auto root = outer.root() / "venv" / "target" / "node_modules" / "proj";
  outer.write("venv/target/node_modules/proj/requirements.txt", "");
  outer.write("venv/target/node_modules/proj/.venv/requirements.txt", "");
  // Declared after `outer` and so destroyed before it, while the temporary directory still exists.
  testing::UnlistableDir locked(root / "locked");
  // Calls the rule directly, because outer.run would start from the outer root and not from the
  // nested one.
  auto found = make_uv_only()->run(root);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, root / "requirements.txt");
}

TEST(Overfull, ReportsBoxesWiderThanTheThreshold) {
  struct Case {
    std::string log_line;
    std::optional<std::string> message;
  };
  // The width must exceed the threshold, not just reach it: 5.00000001 is exactly 5 as a float.
  // "7.pt" is read and printed as 7, while "1.2.3" is no number and is passed over. Boxes that are
  // too high or underfull do not count, and a line with two boxes reports the first, 6pt and not
  // 99pt.
  const Case cases[] = {
      {"Overfull \\hbox (5.0pt too wide) in paragraph at lines 3--4", std::nullopt},
      {"Overfull \\hbox (5.00000001pt too wide) in paragraph", std::nullopt},
      {"Overfull \\hbox (12.5pt too wide) in paragraph",
       "overfull hbox/vbox of 12.5pt exceeds threshold of 5pt"},
      {"Overfull \\vbox (7.pt too wide) x", "overfull hbox/vbox of 7pt exceeds threshold of 5pt"},
      {"Overfull \\vbox (3.0pt too high) x", std::nullopt},
      {"Underfull \\hbox (badness 10000) (12pt too wide)", std::nullopt},
      {"Overfull \\hbox (1.2.3pt too wide)", std::nullopt},
      {"Overfull \\hbox (6pt too wide) Overfull \\hbox (99pt too wide)",
       "overfull hbox/vbox of 6pt exceeds threshold of 5pt"},
  };
  for (const auto& c : cases) {
    Project p;
    // The box stands on the second line, and the CRLF endings must not disturb the match.
    p.tex("main.log", "This is XeTeX\r\n" + c.log_line + "\r\n");
    auto found = p.run(*make_overfull(5.0f));
    if (!c.message) {
      EXPECT_TRUE(found.empty()) << c.log_line;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.log_line;
    EXPECT_EQ(found[0].message, *c.message);
    // The path is the bare log name, not one below the project root as in the other rules.
    EXPECT_EQ(found[0].file, Path("main.log"));
    EXPECT_FALSE(found[0].line.has_value());
  }
  Project none;
  // The same width is reported above, so the empty result comes from the one bad byte, which keeps
  // the whole log from being read.
  none.tex("main.log", "Overfull \\hbox (12.5pt too wide) \xFF\n");  // not UTF-8: unreadable
  EXPECT_TRUE(none.run(*make_overfull(5.0f)).empty());
}

// Both spellings count, three or more hyphens and the UTF-8 character U+2014, whose bytes are E2
// 80 94.
TEST(EmDashes, ReportsLinesWithDashes) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> lines;
  };
  // A line is reported once however many dashes it has. In \href only the link target is exempt:
  // the same dashes in the visible text are a finding.
  const Case cases[] = {
      {"word---word\n", {1}},
      {"a \xE2\x80\x94 b \xE2\x80\x94 c\n", {1}},
      {"----\n", {1}},
      {"en--dash\n", {}},
      {"\\begin{verbatim}\n---\n\\end{verbatim}\n", {}},
      {"% ---\n", {}},
      // What the fix must keep is never reported: a finding there could
      // never clear. Comments, code blocks, link targets and keys.
      {"prose % ---\n", {}},
      {"\\begin{lstlisting}\nx---y\n\\end{lstlisting}\n", {}},
      {"see \\url{http://x.org/a---b} and \\href{http://x.org/---}{the page}\n", {}},
      {"\\href{http://x.org/}{the---page}\n", {1}},
      {"\\label{sec---a} \\ref{sec---a} \\texttt{a---b}\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(hits_in(*make_em_dashes(), c.text)), c.lines) << c.text;
  // The cases above compare lines only, so the wording is pinned here once.
  EXPECT_EQ(hits_in(*make_em_dashes(), "a---b").at(0).message,
            "em dash detected (use comma, colon, parens, or rephrase)");
}

}  // namespace
}  // namespace tamrow::style
