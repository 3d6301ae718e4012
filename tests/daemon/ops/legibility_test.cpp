// The pure parts of the legibility reading: how lines are joined into
// paragraphs, and which backend a request and the environment choose.

#include "daemon/ops/legibility.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamrow::daemon {
namespace {

using pdf::LineBbox;

// Only the page, the two y values and the text vary between cases. Every box spans x from 0 to
// 100, so no expectation here depends on horizontal position.
LineBbox line(std::uint32_t page, float y0, float y1, std::string text) { return LineBbox{page, 0, y0, 100, y1, std::move(text)}; }

TEST(Legibility, LinesJoinIntoParagraphsByGapAndPage) {
  // Used as a line's lower edge, this makes both that line's height and the gap below it NaN.
  // Ordered comparisons with NaN are false, and the expected outcome is a split.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<LineBbox> lines;
    std::string markdown;
    std::uint64_t count;
  };
  // The gap runs from one line's y1 to the next line's y0. In the even-count case it is 20 - 2 =
  // 18, which just meets 10 x 1.8; taking the lower middle height, 2, would give a threshold of
  // 3.6 and split the lines.
  const std::vector<Case> cases = {
      {"no lines", {}, "", 0},
      // Heights 10: the threshold is 18.
      {"a gap of exactly 1.8 heights joins", {line(1, 0, 10, "a"), line(1, 28, 38, "b")}, "a b", 2},
      {"a larger gap starts a paragraph", {line(1, 0, 10, "a"), line(1, 28.5f, 38.5f, "b")}, "a\n\nb", 2},
      {"a new page starts a paragraph", {line(1, 0, 10, "a"), line(2, 10, 20, "b")}, "a\n\nb", 2},
      {"ordered by page, then y0, stably",
       {line(2, 0, 10, "d"), line(1, 12, 22, "b"), line(1, 0, 10, "a"), line(1, 12, 22, "c")},
       "a b c\n\nd",
       4},
      {"blank lines are neither joined nor counted",
       {line(1, 0, 10, " a "), line(1, 12, 22, " \t "), line(1, 24, 34, "b\n")},
       "a b",
       2},
      // All heights zero: the threshold is 12 x 1.8 in single precision.
      {"zero heights, gap under 21.599998", {line(1, 0, 0, "a"), line(1, 21.5f, 21.5f, "b")}, "a b", 2},
      {"zero heights, gap over 21.599998", {line(1, 0, 0, "a"), line(1, 21.6f, 21.6f, "b")}, "a\n\nb", 2},
      // Heights 2 and 10: the median is the upper middle, 10 (threshold 18).
      {"the median of an even count is the upper middle", {line(1, 0, 2, "a"), line(1, 20, 30, "b")}, "a b", 2},
      {"a gap that is no number starts a paragraph", {line(1, 0, nan, "a"), line(1, 1, 11, "b")}, "a\n\nb", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JoinedLines joined = join_lines_into_paragraphs(c.lines);
    EXPECT_EQ(joined.markdown, c.markdown);
    // The count is of lines kept, not of paragraphs: two lines give 2 whether they join or split.
    EXPECT_EQ(joined.line_count, c.count);
  }
  // Pins the rounding that the zero-height cases rely on: the float product lands just below
  // 21.6f, so a gap of 21.6f counts as larger and splits.
  EXPECT_EQ(12.0f * 1.8f, 21.599998f);
}

TEST(Legibility, BackendFromTheRequestThenTheTwoVariables) {
  using B = LegibilityBackend;
  using Opt = std::optional<std::string>;
  struct Case {
    Opt mode, tamrow, vorlane;
    std::optional<B> backend;  // none: refused
    bool warns;
  };
  // A mode that is present settles the choice even when blank, so "" with "mineru" in the first
  // variable still gives Builtin. The variables differ: an empty or non-UTF-8 first one yields to
  // the second, while an unknown name stops there with Builtin and a warning.
  const std::vector<Case> cases = {
      {{}, {}, {}, B::Builtin, false},
      {" MinerU\n", {}, {}, B::Mineru, false},
      {"", "mineru", {}, B::Builtin, false},
      {"  ", {}, {}, B::Builtin, false},
      {"BUILTIN", "docling", "pdfium", B::Builtin, false},
      {"tesseract", {}, {}, std::nullopt, false},
      {{}, " Docling ", "mineru", B::Docling, false},
      {{}, "bogus", "mineru", B::Builtin, true},
      {{}, "", "mineru", B::Mineru, false},
      {{}, "\xff", "pdfium", B::Pdfium, false},
      {{}, {}, "", B::Builtin, false},
      {{}, {}, "bogus", B::Builtin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode.value_or("<none>") << " / " << c.tamrow.value_or("<none>") << " / "
                                    << c.vorlane.value_or("<none>"));
    auto chosen = choose_legibility_backend(c.mode, c.tamrow, c.vorlane);
    if (!c.backend) {
      ASSERT_FALSE(chosen);
      // The literal can name tesseract because that is the only refused row; another refused mode
      // would need its own expected text.
      EXPECT_EQ(chosen.error().message(), "bad request: unknown legibility mode: tesseract");
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error().message();
    EXPECT_EQ(chosen->backend, *c.backend);
    EXPECT_EQ(chosen->warning.has_value(), c.warns);
  }
  EXPECT_EQ(*choose_legibility_backend({}, "bogus", {})->warning,
            "TAMROW_LEGIBILITY=\"bogus\" names no legibility backend; using builtin");
}

TEST(Legibility, LatexOfTextAndEquationBlocksOnly) {
  std::vector<ocr::OcrPage> pages(2);
  // The equation number "(1)" and the table must both be absent from the result.
  pages[0].blocks = {ocr::TextBlock{{}, "Energy:", std::nullopt}, ocr::EquationBlock{{}, "E = mc^2", "(1)"},
                     ocr::TableBlock{{}, "<table/>", 1, 1}};
  pages[1].blocks = {ocr::FigureBlock{{}, "cat", std::nullopt}, ocr::TextBlock{{}, "End.", std::nullopt}};
  // Blocks of both pages run on with no page separator, and each kept block ends in a newline.
  EXPECT_EQ(ocr_document_to_latex(pages), "Energy:\n\\[\nE = mc^2\n\\]\nEnd.\n");
  EXPECT_EQ(ocr_document_to_latex({}), "");
}

}  // namespace
}  // namespace tamrow::daemon
