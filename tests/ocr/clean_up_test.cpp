/*
 * Tests the two passes over recognised documents: cleaning, which rewrites the text of blocks, and
 * numbering, which fills in their labels. The cleaning functions are tried first on single
 * strings, then through clean_ocr_document on a page that holds one block of each kind. Numbering
 * is tested with one page built from a table of blocks, whose labels are read back by position.
 * Most rows that expect no change mark the border of a rule, so a wider pattern would break them.
 */
#include "ocr/clean_up.hpp"
#include "ocr/numbering.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrow::ocr {
namespace {

struct Case {
  const char* in;
  const char* out;
};

// Equations as the recogniser returns them, and what is kept.
TEST(OcrCleanUp, EquationsLoseTheMarksOfRecognition) {
  // Inside a font command's group blanks are removed, while in a script group such as x _ { i  j }
  // a run shrinks to one. When \left and \right don't balance, both go but their delimiters stay:
  // \left\langle becomes "\langle " with a blank of its own, so the blank already in the source
  // makes two, and the dot of \right. yields nothing, which also leaves two blanks in "x  )".
  const std::vector<Case> cases = {
      {"\\mathrm { d x }", "\\mathrm{dx}"},
      {"\\operatorname {s i n} ( x )", "\\operatorname{sin} ( x )"},
      {"\\mathbf{\\mathrm{a b} c}", "\\mathbf{\\mathrm{ab}c}"},
      {"\\mathbb {R} ^ { n }", "\\mathbb{R}^{n}"},
      {"x _ { i  j }", "x_{i j}"},
      {"x  ^2", "x ^2"},
      {"e^{ -\\frac{1}{2} }", "e^{-\\frac{1}{2}}"},
      {"a _ i + b ^ 2", "a_i + b^2"},
      {"\\sum _ { k = 1 } ^ { N } \\mathcal { L } ( \\theta )", "\\sum_{k = 1}^{N} \\mathcal{L} ( \\theta )"},
      // Balanced sizing commands stay; the input is only trimmed.
      {"  \\left( a + b \\right]  ", "\\left( a + b \\right]"},
      // One side lost: every \left and \right goes, their delimiters stay.
      {"\\left( \\frac{a}{b}", "( \\frac{a}{b}"},
      {"\\left\\langle u, v \\rangle", "\\langle  u, v \\rangle"},
      {"\\left\\{ x \\right. \\right)", "\\{ x  )"},
      {"\\left x", " x"},
      {"\\leftarrow \\left( a", "\\leftarrow ( a"},
      // Unclosed or bare font commands are left alone.
      {"\\mathrm{", "\\mathrm{"},
      {"a \\mathrm", "a \\mathrm"},
      {"\\mathrm{}", "\\mathrm{}"},
      {"\\mathbfx {a b}", "\\mathbfx {a b}"},
      // An escaped backslash before the letters is no command.
      {"a \\\\mathrm {x}", "a \\\\mathrm {x}"},
      // Non-ASCII passes through every step; a no-break space is white space.
      {"\\mathrm { α β } ≤ γ _ { ∞ }", "\\mathrm{αβ} ≤ γ_{∞}"},
      {"\\mathrm {a\u00a0b}", "\\mathrm{ab}"},
      {"x _\u2003{ i }", "x_{i}"},
      {"x _ { i", "x_{i"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_equation_latex(c.in), c.out);
  }
}

// A join needs a hyphen followed by exactly one space, with an ASCII lowercase letter on both
// sides. A line feed, two spaces, a digit, a capital or é prevents it. In "counter- ex- ample"
// both breaks are joined, so one join must not use up the letters the next one needs.
TEST(OcrCleanUp, LineBreakHyphensAreJoinedOnlyBetweenLowercaseLetters) {
  const std::vector<Case> cases = {
      {"recog- nition of X- rays", "recognition of X- rays"},
      {"a - b and x- Y", "a - b and x- Y"},
      {"exam- ple and counter- ex- ample", "example and counterexample"},
      {"pre-\nprint, two-  spaces, digit- 3", "pre-\nprint, two-  spaces, digit- 3"},
      {"é- tude", "é- tude"},
      {"end-", "end-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dehyphenate_text(c.in), c.out);
  }
}

TEST(OcrCleanUp, CommandCountsAndDelimiters) {
  // \leftarrow isn't counted because a letter follows the name, while a bare \left at the end of
  // the input is.
  EXPECT_EQ(count_command("\\left( \\leftarrow \\right. \\left", "\\left"), 2u);
  EXPECT_EQ(count_command("\\left( \\leftarrow \\right. \\left", "\\right"), 1u);
  // The count doesn't look at what stands before the command, so a doubled backslash still gives
  // one. The font commands above behave differently: there an escaped backslash prevents the
  // match.
  EXPECT_EQ(count_command("\\\\left(", "\\left"), 1u);

  // consumed counts input bytes and can differ from the length of text: "\langle" consumes 7 but
  // is written with a blank after it, which keeps it apart from a following letter. Both "." and
  // "x" give an empty text; consumed tells them apart, 1 for the null delimiter and 0 for no
  // delimiter.
  struct D {
    const char* in;
    const char* text;
    std::size_t consumed;
  };
  const std::vector<D> delimiters = {
      {"\\{x", "\\{", 2},        {"\\|", "\\|", 2},       {"\\langle x", "\\langle ", 7},
      {"\\rangle", "\\rangle ", 7}, {"\\lvert", "\\lvert", 6}, {"(", "(", 1},
      {".", "", 1},               {"x", "", 0},            {"", "", 0},
      {"\\lang", "", 0},
  };
  for (const auto& d : delimiters) {
    SCOPED_TRACE(d.in);
    const auto p = parse_delimiter(d.in);
    EXPECT_EQ(delimiter_text(p.delimiter), d.text);
    EXPECT_EQ(p.consumed, d.consumed);
  }
}

TEST(OcrCleanUp, DocumentPassTouchesOnlyTextAndEquations) {
  OcrDocument doc;
  doc.pages.push_back(OcrPage{0, 612, 792,
                              {TextBlock{{1, 2, 3, 4}, "exam- ple", std::string("kept")},
                               EquationBlock{{5, 6, 7, 8}, " x _ i ", std::nullopt},
                               TableBlock{{0, 0, 1, 1}, "<td>exam- ple x _ i</td>", 1, 1},
                               FigureBlock{{0, 0, 2, 2}, "Fig. 1: exam- ple", std::string("1")}}});
  // A copy taken before the pass, since clean_ocr_document changes the document in place. The
  // table and the figure contain the same "exam- ple" that is joined in the text block, so
  // comparing them with the copy shows that they were skipped.
  const OcrDocument before = doc;
  clean_ocr_document(doc);
  const auto& b = doc.pages[0].blocks;
  EXPECT_EQ(std::get<TextBlock>(b[0]), (TextBlock{{1, 2, 3, 4}, "example", std::string("kept")}));
  EXPECT_EQ(std::get<EquationBlock>(b[1]), (EquationBlock{{5, 6, 7, 8}, "x_i", std::nullopt}));
  EXPECT_EQ(b[2], before.pages[0].blocks[2]);
  EXPECT_EQ(b[3], before.pages[0].blocks[3]);
}

// ---- numbering ------------------------------------------------------------------

OcrBlock text(const char* t, std::optional<std::string> label = std::nullopt) {
  // The bounding box is left at zero here and in the helpers below, as numbering is tested on the
  // text and the existing label.
  return TextBlock{{}, t, std::move(label)};
}
OcrBlock equation(const char* l, std::optional<std::string> label = std::nullopt) {
  return EquationBlock{{}, l, std::move(label)};
}
OcrBlock figure(const char* c, std::optional<std::string> label = std::nullopt) {
  return FigureBlock{{}, c, std::move(label)};
}

// A table block has no label to read, so it falls through to nullopt.
std::optional<std::string> label_of(const OcrBlock& b) {
  if (auto* t = std::get_if<TextBlock>(&b)) return t->label;
  if (auto* e = std::get_if<EquationBlock>(&b)) return e->label;
  if (auto* f = std::get_if<FigureBlock>(&b)) return f->label;
  return std::nullopt;
}

TEST(OcrNumbering, BlocksGetTheNumbersTheyCarry) {
  struct L {
    OcrBlock block;
    std::optional<std::string> label;
  };
  // A number found in the block replaces the worker's label, as in "Lemma 2.3a"; if none is found,
  // the old label stays, as with "Proof." Statements must begin with the capitalised word and a
  // number. For equations an empty \tag{} falls back to a number in parentheses at the end. Figure
  // numbers are normalised: "04B" loses its leading zero and becomes "4b", but "0" stays "0".
  const std::vector<L> cases = {
      {text("  Theorem 4.2. Let G be a group."), "Theorem 4.2"},
      {text("THEOREM 4.2 Let"), std::nullopt},
      {text("By Theorem 4.2 we have"), std::nullopt},
      {text("Definition 3 (Compact set)."), "Definition 3"},
      {text("Remark 1.2.3b."), "Remark 1.2.3b"},
      {text("Lemma A. Every"), std::nullopt},
      {text("Lemma 2.3a holds", std::string("worker")), "Lemma 2.3a"},
      {text("Proof. Trivial.", std::string("worker")), "worker"},
      {equation("E = mc^2 \\tag{1.1}"), "1.1"},
      {equation("x \\tag*{ A.1 }"), "A.1"},
      {equation("x \\tag*{(*)}"), "(*)"},
      {equation("a+b \\tag{} (7)"), "7"},
      {equation("x = y \\qquad (3.12)  \n"), "3.12"},
      {equation("(7) a+b"), std::nullopt},
      {equation("f(x) = (x+1)"), std::nullopt},
      {figure("Figure 3: results"), "3"},
      {figure("FIG. 04B shows"), "4b"},
      {figure("Fig.12A"), "12a"},
      {figure("Figure 0"), "0"},
      {figure("Figures 3 and 4"), std::nullopt},
      {figure("", std::string("9")), "9"},
  };
  std::vector<OcrPage> pages(1);
  for (const auto& c : cases) pages[0].blocks.push_back(c.block);
  // Added after the rows of the table so that block i still belongs to case i. Its content looks
  // like a numbered caption, yet the block must come out unchanged.
  pages[0].blocks.push_back(TableBlock{{}, "Table 1 (2)", 1, 1});
  assign_block_labels(pages);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(label_of(pages[0].blocks[i]), cases[i].label);
  }
  EXPECT_EQ(pages[0].blocks.back(), (OcrBlock{TableBlock{{}, "Table 1 (2)", 1, 1}}));
}

}  // namespace
}  // namespace tamrow::ocr
