// The title and author lines `cite add-local` reads from a PDF's text, over
// texts laid out the way pdftotext lays out a first page (blank lines between
// blocks, a form feed before each page).
#include "cli/cite_commands/pdf_text_scan.hpp"

#include "ocr/document.hpp"

#include <gtest/gtest.h>

namespace tamrow::cli::cite_cmd {
namespace {

using Strings = std::vector<std::string>;

// One row of the title table. `what` labels the row in a failure message, and a `title` of nullopt
// means the scan must report no title at all, which is not the same as an empty string.
struct TitleCase {
  const char* what;
  std::string text;
  std::optional<std::string> title;
};

TEST(PdfTextScan, TitleIsTheFirstLineThatIsNoneOfTheOthers) {
  // Several rows pin opposite sides of one rule, so change them together. "RIVERS AND LAKES 7" and
  // "RIVERS AND LAKES 8" differ only in their number and are dropped as a running header, while
  // "Shared Widget Database" comes back unchanged and stays the title. "On the Theory of" takes in
  // the line directly below it, but not one past a blank line. A join puts in a space, except
  // after a hyphen: "Real-" and "Time" give "Real-Time".
  const std::vector<TitleCase> cases = {
      {"plain front matter", "Braided Rivers of the North\n\nQuill, Ada\n\nAbstract\nWe map rivers.\n",
       "Braided Rivers of the North"},
      {"arXiv stamp first", "arXiv:2301.01234v2 [physics.geo-ph] 5 Jan 2023\nBraided Rivers\n", "Braided Rivers"},
      {"a venue word with a lone digit is a title", "Producing proceedings articles with LaTeX 2e\n",
       "Producing proceedings articles with LaTeX 2e"},
      {"footnote marks", "The colortbl package\u2217\u2020\n", "The colortbl package"},
      {"journal header", "Journal of Hydrology 12 (2019) 1-20\n\nFlow in Braided Channels\n",
       "Flow in Braided Channels"},
      {"repeated header with a number",
       "RIVERS AND LAKES 7\n\nFlow in Braided Channels\n\fRIVERS AND LAKES 8\n\nMore text here.\n",
       "Flow in Braided Channels"},
      {"title repeated as a running head stays", "Shared Widget Database\n\nA. Writer\n\f\nShared Widget Database\n",
       "Shared Widget Database"},
      {"page numbers", "1\nxiv\nPage 2 of 10\n- 3 -\n4 / 12\nThe Title Itself\n", "The Title Itself"},
      {"addresses", "ada@example.org\nDepartment of Physics, Example University\nhttps://example.org/rivers\n"
                    "The Title Itself\n",
       "The Title Itself"},
      {"author line first", "Quill, Ada\nA Late Title\n", "A Late Title"},
      {"a comma in the title", "Attention, Learn to Solve Routing Problems\n",
       "Attention, Learn to Solve Routing Problems"},
      {"headings", "Contents\n\nAbstract:\nRivers and Lakes of Europe\n", "Rivers and Lakes of Europe"},
      {"copyright line", "Copyright 2020 Example Press\n\nRivers and Lakes\n", "Rivers and Lakes"},
      {"draft and date lines", "preliminary draft, September 24, 2008 20:26\n30 August 2022\nRivers and Lakes\n",
       "Rivers and Lakes"},
      {"short words are not a title", "Fig 3\nA B C\nRiver Flows\n", "River Flows"},
      {"title over two lines ending in a little word", "On the Theory of\nBraided Rivers\n\nQuill, Ada\n",
       "On the Theory of Braided Rivers"},
      {"hyphen at the break", "Real-\nTime Flow Prediction\n", "Real-Time Flow Prediction"},
      {"lower-case continuation", "Braided rivers and\ntheir sediments\nin the Alps\n",
       "Braided rivers and their sediments in the Alps"},
      {"footnote and contents lines", "\u2217 This file has version number v3.02, last revised 2020/05/28.\n"
                                      "Welcome to River News . . . . . . . 1\nRiver News\n",
       "River News"},
      {"no joining after a sentence or into a definition",
       "Contents of the River Bundle\nafterpage: Place text after the page.\narray: Tables\n",
       "Contents of the River Bundle"},
      {"next line is a new thing", "A Complete Title\nJohn Smith\n", "A Complete Title"},
      {"no joining across a blank line", "On the Theory of\n\nBraided Rivers\n", "On the Theory of"},
      {"no joining into an author line", "Rivers of\nQuill, Ada\n", "Rivers of"},
      {"empty text", "", std::nullopt},
      {"only page breaks", "\f\f\f", std::nullopt},
      {"only numbers and marks", "12\n\f13\n\f* * *\n", std::nullopt},
  };
  // A row that fails does not stop the loop, so one run shows every row a change to the scan has
  // broken.
  for (const auto& c : cases) EXPECT_EQ(scan_pdf_text_lines(c.text).title, c.title) << c.what;
}

TEST(PdfTextScan, AuthorsAreTheAuthorLinesOfTheFirstTwentyLines) {
  // The form feed and blanks around a line are not part of the name.
  auto scan = scan_pdf_text_lines("A Title\n\n  Quill, Ada  \nMüller, Élise\nada@example.org\n\fDoe, Jane\n");
  // Authors come back in text order. The address between two of them is skipped without ending the
  // search, and neither the accented letters nor the page break hides a name.
  EXPECT_EQ(scan.authors, (Strings{"Quill, Ada", "Müller, Élise", "Doe, Jane"}));
  // A second comma does not split a name: "King, Martin, Jr." stays one author with its suffix. A
  // trailing footnote mark is cut off, as it is for titles.
  EXPECT_EQ(scan_pdf_text_lines("A Title\nKing, Martin, Jr.\nMiller, Frank\u2020\n").authors,
            (Strings{"King, Martin, Jr.", "Miller, Frank"}));
  EXPECT_EQ(scan.title, "A Title");

  // Line 20 counts; line 21 does not, blank lines included.
  std::string text = "A Title\n";
  for (int i = 2; i < 20; ++i) text += "\n";
  text += "Quill, Ada\nDoe, Jane\n";
  // This list needs no outer parentheses because its only comma is inside the string. The longer
  // lists above have commas between elements, which the macro would take for argument separators.
  EXPECT_EQ(scan_pdf_text_lines(text).authors, Strings{"Quill, Ada"});

  // Names written first-name first are not author lines; nor are
  // affiliations and long tails that only look like "Family, Given".
  EXPECT_TRUE(scan_pdf_text_lines("A Title\nAda Quill and Jane Doe\n"
                                  "Department of Physics, Example University\n"
                                  "University of Somewhere, Someplace\n"
                                  "Frank Miller, Ann Fischer, Bo Li\n"
                                  "Attention, Learn to Solve Routing Problems\n")
                  .authors.empty());
}

// Page numbers here start at 0, so page 9 is the tenth and page 10 the eleventh.
TEST(PdfTextScan, OcrTextIsTheTextBlocksOfTheFirstTenPages) {
  ocr::OcrDocument doc;
  auto page = [](std::uint32_t n, std::vector<ocr::OcrBlock> blocks) {
    ocr::OcrPage p;
    p.page = n;
    p.blocks = std::move(blocks);
    return p;
  };
  // The equation comes first so that the title check would fail if its LaTeX leaked into the text.
  doc.pages.push_back(page(0, {ocr::EquationBlock{.latex = "x^2"}, ocr::TextBlock{.text = "Scanned Rivers"},
                               ocr::TextBlock{.text = "Quill, Ada\nDoe, Jane"}}));
  doc.pages.push_back(page(9, {ocr::FigureBlock{.caption = "A map"}, ocr::TextBlock{.text = "Page ten"}}));
  // This is only the third page in the document, yet it is left out: the limit goes by the page's
  // own number, not by its position in the list.
  doc.pages.push_back(page(10, {ocr::TextBlock{.text = "Page eleven"}}));
  // Each text block ends in a blank line and keeps its inner line breaks, so the two authors stay
  // on separate lines. The form feed stands before the second page only, and the figure's caption
  // is left out.
  EXPECT_EQ(ocr_metadata_text(doc), "Scanned Rivers\n\nQuill, Ada\nDoe, Jane\n\n\fPage ten\n\n");
  const auto scan = scan_pdf_text_lines(ocr_metadata_text(doc));
  EXPECT_EQ(scan.title, "Scanned Rivers");
  EXPECT_EQ(scan.authors, (Strings{"Quill, Ada", "Doe, Jane"}));
}

}  // namespace
}  // namespace tamrow::cli::cite_cmd
