// Markup next to full stops and display delimiters, where reading a paragraph
// byte by byte could go wrong in ways the plainer fixtures do not show.
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tamrow::style {
namespace {

using testing::Hit;
using testing::hits_in;
using testing::lines_of;

struct Case {
  const char* name;
  std::string text;
  std::vector<std::uint32_t> lines;  // the lines of the findings
};

template <std::size_t N>
void expect_lines(const Case (&cases)[N]) {
  for (const auto& c : cases)
    EXPECT_EQ(lines_of(hits_in(*make_orphan_paragraph(), c.text)), c.lines) << c.name;
}

TEST(OrphanParagraph, AbbreviationsNeedADelimiterBefore) {
  const Case cases[] = {
      {"after an opening parenthesis", "Compare (cf. the text) now.\n", {1}},
      {"after a comma", "Compare,cf. the text now.\n", {1}},
      {"at the start", "cf. the text now.\n", {1}},
      {"inside a word", "Comparecf. the text now.\n", {}},
      {"after a non-breaking space", "Compare\u00a0cf. the text now.\n", {1}},
      {"after a letter past ASCII", "Compar\u00e9cf. the text now.\n", {}},
  };
  expect_lines(cases);
}

TEST(OrphanParagraph, CommandsAndInlineMathHideTheirFullStops) {
  const Case cases[] = {
      {"inline math on one line", "We set \\(a. b\\) now.\n", {1}},
      {"inline math cannot span lines", "We set \\(a.\nb\\) now.\n", {}},
      {"dollar math spans lines", "We set $a.\nb$ now.\n", {1}},
      {"command with star, option and argument", "\\foo*[a.]{b.} c.\n", {1}},
      {"option without an argument", "\\foo[a.]x. y.\n", {}},
      // \b{c} becomes X, and \aX is then a command name of its own: nothing
      // with a letter is left.
      {"command name joined to a replaced command", "\\a\\b{c}.\n", {}},
      {"argument holding a brace", "\\foo{a {b.} c.} d.\n", {}},
      {"even backslashes before a percent", "A b.\\\\% c. d.\n", {1}},
      {"escaped percent", "A b.\\% c. d.\n", {}},
  };
  expect_lines(cases);
}

TEST(OrphanParagraph, DisplayEndingsSeenThroughLayoutCommands) {
  // The display ends a sentence (no finding) or does not (the paragraph
  // around it is one sentence, found on line 1).
  auto display = [](const std::string& inner) {
    return "Then\n\\[\n" + inner + "\n\\]\nholds.\n";
  };
  const Case cases[] = {
      {"sizing command", display("a = b.\\bigg"), {}},
      {"longer command of the same start", display("a = b.\\biggl"), {1}},
      {"command followed by a letter past ASCII", display("a = b.\\quad\u00e9"), {1}},
      {"label", display("a = b.\\label{e}"), {}},
      {"starred tag", display("a = b.\\tag*{1}"), {}},
      {"line break with a length", display("a = b.\\\\[2pt]"), {}},
      {"line break before a bracket does not close", display("a = b \\\\] c."), {}},
      {"alignment and spacing", display("a &= b. \\; ~"), {}},
  };
  expect_lines(cases);
}

// The three paragraphs of published papers that were reported although
// none is a single sentence: a sentence that a display interrupts, the body
// of an environment a style file declares, an argument of AASTeX's
// \software. And where a finding stands next to a display, its line and its
// excerpt are those of its prose, never of the display's last line.
TEST(OrphanParagraph, ProseOnlyAroundDisplaysEnvironmentsAndArguments) {
  const std::vector<Hit> none;
  struct Case {
    const char* name;
    std::string text;
    std::vector<Hit> hits;
  };
  const Case cases[] = {
      {"a display ends no sentence",
       "We construct a bitmask. For each character the mask is defined as:\n\\begin{equation}\n"
       "  M_c = \\sum_i 2^i [s_i = c]\n\\end{equation}\n\nThe mask is then stored. It fits one word.\n",
       none},
      {"an environment of a style file not in the project",
       "We list the open problems. Each is hard.\n\n\\begin{openquestion}\nIs every such map proper?\n"
       "\\end{openquestion}\n",
       none},
      {"an argument of a command",
       "\\software{Astropy \\citep{astropy:2013, astropy:2018},\n  NumPy \\citep{harris2020array}, and SciPy "
       "\\citep{2020SciPy-NMeth}.}\n",
       none},
      {"a display inside a single sentence",
       "Then\n\\begin{equation}\nx = 1\n\\end{equation}\nholds for all $x$.\n",
       {{1, "single-sentence paragraph (orphan): \"Then holds for all $x$....\"; elaborate to >= 2 sentences or "
            "merge with adjacent paragraph"}}},
      {"a paragraph after a display begins with its prose",
       "\\begin{equation}\nx = 1\n\\end{equation}\nwhich we use.\n",
       {{4, "single-sentence paragraph (orphan): \"which we use....\"; elaborate to >= 2 sentences or merge with "
            "adjacent paragraph"}}},
      {"words after an argument are prose", "\\textbf{Setup} We start here.\n",
       {{1, "single-sentence paragraph (orphan): \"\\textbf{Setup} We start here....\"; elaborate to >= 2 "
            "sentences or merge with adjacent paragraph"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hits_in(*make_orphan_paragraph(), c.text), c.hits) << c.name;
}

}  // namespace
}  // namespace tamrow::style
