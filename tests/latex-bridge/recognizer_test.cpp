/*
 * Exercises recognize_latex_objects, which reads one file's text and returns its math objects,
 * figures, references and issues. Equation numbering, section numbers and user macros live in a
 * RecognizerState that the caller passes in, so results depend on what that state has already
 * seen. Most tests start from a fresh state, and one feeds two files through the same state to
 * show the carry-over. Files therefore have to be passed in document order.
 */
#include "latex-bridge/latex_extract/recognizer.hpp"

#include <gtest/gtest.h>

namespace tamrow::latex_bridge {
namespace {

// Joins kind and identifier so that a whole numbering can be compared at once; "-" stands for an
// object without an identifier.
std::vector<std::string> ids(const FileExtraction& fx) {
  std::vector<std::string> out;
  for (const auto& m : fx.math_objects) out.push_back(m.kind + "=" + m.identifier.value_or("-"));
  return out;
}

struct NumberCase {
  // Also becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores only, as gtest requires.
  const char* name;
  std::string text;
  std::vector<std::string> want;  // kind=identifier per math object
};

class Numbering : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbering, Identifiers) {
  // A fresh state for each case keeps counters and macros of one row out of the next.
  RecognizerState st;
  EXPECT_EQ(ids(recognize_latex_objects(st, "m.tex", GetParam().text)), GetParam().want);
}

// An environment takes one number however many rows it has, so the two-row align is 2 and the next
// equation 3. A tag replaces the number without using it up, and \notag beats a tag. A body using
// a user macro gets a position, the counter plus one: after three equations it is pos.4 and the
// next is 5, but with \notag the counter stays, so pos.1 is followed by 1. With numberwithin,
// starred sections count too, hence 2.1. The section sign literal is split because "\xA71" would
// read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Numbering,
    ::testing::Values(
        NumberCase{"sequential",
                   "\\begin{equation}a\\end{equation}\\begin{align}b\\\\c\\end{align}"
                   "\\begin{equation}d\\end{equation}",
                   {"equation=1", "align=2", "equation=3"}},
        NumberCase{"per_section",
                   "\\begin{equation}a\\end{equation}\\numberwithin{equation}{section}"
                   "\\section{A}\\section*{B}\\begin{equation}b\\end{equation}\\beq c\\eeq",
                   {"equation=1", "equation=2.1", "equation=2.2"}},
        NumberCase{"other_numberwithin_pair_ignored",
                   "\\numberwithin{figure}{section}\\section{A}\\begin{equation}a\\end{equation}",
                   {"equation=1"}},
        NumberCase{"tag_keeps_counter",
                   "\\begin{equation} x \\tag{A} \\end{equation}\\begin{equation}y\\end{equation}",
                   {"equation=A", "equation=1"}},
        NumberCase{"later_tag_wins", "\\begin{equation}\\tag{A}\\tag{B}\\end{equation}", {"equation=B"}},
        NumberCase{"notag",
                   "\\begin{equation} x \\notag \\end{equation}\\begin{equation}y\\end{equation}",
                   {"equation=-", "equation=1"}},
        NumberCase{"tag_and_notag",
                   "\\begin{equation}\\tag{A}\\notag\\end{equation}\\begin{equation}y\\end{equation}",
                   {"equation=-", "equation=1"}},
        NumberCase{"tag_star_not_recognised", "\\begin{equation}\\tag*{A}\\end{equation}", {"equation=1"}},
        NumberCase{"starred_and_display_unnumbered",
                   "\\begin{equation*}a\\end{equation*}$$b$$\\[c\\]\\begin{equation}d\\end{equation}",
                   {"equation*=-", "display-dollar=-", "display-bracket=-", "equation=1"}},
        NumberCase{"user_macro_positional",
                   "\\begin{equation}a\\end{equation}\\begin{equation}a\\end{equation}"
                   "\\begin{equation}a\\end{equation}\\newcommand{\\R}{\\mathbb{R}}"
                   "\\begin{equation} x \\in \\R \\end{equation}\\begin{equation}z\\end{equation}",
                   {"equation=1", "equation=2", "equation=3", "equation=pos.4", "equation=5"}},
        NumberCase{"user_macro_per_section",
                   "\\numberwithin{equation}{section}\\section{S}\\newcommand{\\R}{x}"
                   "\\begin{equation}\\R\\end{equation}\\begin{equation*}\\R\\end{equation*}",
                   {"equation=\xC2\xA7" "1.pos.1", "equation*=-"}},
        NumberCase{"user_macro_with_notag_keeps_position",
                   "\\newcommand{\\R}{x}\\begin{equation}\\R\\notag\\end{equation}"
                   "\\begin{equation}y\\end{equation}",
                   {"equation=pos.1", "equation=1"}},
        NumberCase{"shorthands_and_eqlabel",
                   "\\beq a \\eeq \\bea b \\eea \\eqlabel{l}{x \\tag{T}}\\eqlabel{m}{y}",
                   {"equation=1", "eqnarray=2", "equation=T", "equation=3"}},
        NumberCase{"equation_in_top_level_group_invisible", "{\\begin{equation}a\\end{equation}}", {}},
        NumberCase{"nested_same_environment_matches_outer",
                   "\\begin{align}\\begin{align}a\\end{align}\\end{align}\\begin{equation}b\\end{equation}",
                   {"align=1", "equation=2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recognizer, FigureLabelCaptionAndSpans) {
  RecognizerState st;
  const std::string text =
      "x \\begin{figure}\\caption{A {nested} caption}\\label{fig:a}\\end{figure} "
      "\\begin{equation}\\label{ e }\\eqref{in}\\end{equation}";
  auto fx = recognize_latex_objects(st, "f.tex", text);
  ASSERT_EQ(fx.figures.size(), 1u);
  const auto& f = fx.figures[0];
  EXPECT_EQ(f.caption, "A {nested} caption");
  EXPECT_EQ(f.label, "fig:a");
  EXPECT_EQ(f.file, "f.tex");
  // The span includes the delimiters: it starts at the backslash of \begin and, as the next check
  // shows, stops just past the brace of \end{figure}, which is 12 characters long.
  EXPECT_EQ(text.substr(f.start, f.end - f.start).rfind("\\begin{figure}", 0), 0u);
  EXPECT_EQ(text.substr(f.end - 12, 12), "\\end{figure}");
  ASSERT_EQ(fx.math_objects.size(), 1u);
  EXPECT_EQ(fx.math_objects[0].label, " e ");  // raw, not trimmed
  // The end offset is exclusive, and the equation closes the text, so it equals the text's size.
  EXPECT_EQ(fx.math_objects[0].end, text.size());
  EXPECT_TRUE(fx.references.empty());  // an \eqref inside an equation is not walked
}

// Every construct after the first two references is incomplete in its own way. An opener without
// its partner is reported and reading goes on right after it, which is why the later faults still
// show up, in source order.
TEST(Recognizer, ReferencesAndIssues) {
  RecognizerState st;
  const std::string text =
      "\\ref{a} \\eqref{b} \\ref x \\begin{equation} a \\eqlabel{x} \\numberwithin{equation} "
      "\\bea \\[ $$ \\beq";
  auto fx = recognize_latex_objects(st, "g.tex", text);
  ASSERT_EQ(fx.references.size(), 2u);
  EXPECT_EQ(fx.references[0].command, "ref");
  EXPECT_EQ(fx.references[0].label, "a");
  // \ref{a} fills offsets 0 to 6, so its exclusive end is 7.
  EXPECT_EQ(fx.references[0].end, 7u);
  EXPECT_EQ(fx.references[1].command, "eqref");
  std::vector<std::string> msgs;
  for (const auto& i : fx.issues) msgs.push_back(i.message);
  EXPECT_EQ(msgs, (std::vector<std::string>{"\\ref without group argument", "unmatched \\begin{equation}",
                                            "\\eqlabel without two group args",
                                            "numberwithin without two group args", "unmatched \\bea",
                                            "unmatched \\[", "unmatched $$", "unmatched \\beq"}));
  // The issue marks only the opener, not the text up to the end of the file.
  EXPECT_EQ(text.substr(fx.issues[1].start, fx.issues[1].end - fx.issues[1].start), "\\begin{equation}");
}

// The unmatched equation takes no number, so the align that follows is still 1.
TEST(Recognizer, UnmatchedBeginStillFindsLaterObjects) {
  RecognizerState st;
  auto fx = recognize_latex_objects(st, "h.tex", "\\begin{equation} a \\begin{align}b\\end{align}");
  EXPECT_EQ(ids(fx), (std::vector<std::string>{"align=1"}));
  EXPECT_EQ(fx.issues.size(), 1u);
}

// The macro \R is defined in a.tex but used in b.tex. The first file leaves the counter at 1, so
// the second equation gets pos.2 and moves the counter to 2; with a new state both facts would be
// lost.
TEST(Recognizer, StateCarriesAcrossFiles) {
  RecognizerState st;
  recognize_latex_objects(st, "a.tex", "\\newcommand{\\R}{x}\\begin{equation}a\\end{equation}");
  auto fx = recognize_latex_objects(st, "b.tex", "\\begin{equation}\\R\\end{equation}");
  EXPECT_EQ(ids(fx), (std::vector<std::string>{"equation=pos.2"}));
  EXPECT_EQ(st.equation_counter, 2u);
}

}  // namespace
}  // namespace tamrow::latex_bridge
