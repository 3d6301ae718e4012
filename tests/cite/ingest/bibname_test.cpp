// BibTeX value forms: TeX names decoded into Unicode, the name list split
// at "and" outside braces, and the match key that pairs a .bib record with
// an entry.

#include "cite/ingest/bibname.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {


struct DecodeCase {
  const char* in;
  const char* out;
};

TEST(DecodeLatexName, AccentsLettersAndOtherCommands) {
  const DecodeCase cases[] = {
      {"M{\\\"u}ller, Hans", "M\u00FCller, Hans"},
      {"{\\v{S}}koda", "\u0160koda"},
      {"Stra\\ss{}e", "Stra\u00DFe"},
      {"\\'{\\i}", "\u00ED"},  // an accent over the dotless i is an accented i
      {"\\'\\i", "\u00ED"},
      {"{\\relax Ma}", "Ma"},
      {"Epocrates\\relax", "Epocrates"},
      {"Nguy{\\d{\\^e}}n", "Nguy\u1EC7n"},
      {"{\\d u}", "\u1EE5"},
      {"\\c c", "\u00E7"},
      {"\\ve", "\u011B"},
      {"\\vS", "\u0160"},
      {"\\textbf{Bold}", "Bold"},
      {"\\textbf {Bold}", "Bold"},
      // An unknown command without an argument is text of the name.
      {"\\TeX{} Users", "\\TeX{} Users"},
      {"Knuth, \\LaTeX", "Knuth, \\LaTeX"},
      {"\\emph{\\LaTeX{}} Team", "\\LaTeX{} Team"},
      {"{\\TeX} Users", "\\TeX Users"},
      // Escaped specials are the characters themselves.
      {"Procter \\& Gamble", "Procter & Gamble"},
      {"50\\% \\#1 a\\_b", "50% #1 a_b"},
      {"\\o e", "\u00F8 e"},
      {"\\o{}e", "\u00F8e"},
      {"G\\\"odel", "G\u00F6del"},
      {"\\AA{}ngstr\\\"om", "\u00C5ngstr\u00F6m"},
      {"Erd\\H{o}s", "Erd\u0151s"},
      {"\\L{}ukasiewicz", "\u0141ukasiewicz"},
      // An accent with nothing to act on is dropped, never put on a brace
      // or on the letter before it.
      {"\\'{}", ""},
      {"Ragnhei{\\d}ur", "Ragnheidur"},  // a dot below over nothing: a mangled eth, kept a d
      {"{\\'}a", "a"},
      {"Ragnhei\\dh{}ur", "Ragnhei\u00F0ur"},  // an eth, not a dot below an h
      {"\\TH{}orsson", "\u00DEorsson"},
      {"Smith\\", "Smith"},  // a backslash with nothing after it is no text
      {"\\'{abc", "\u00E1bc"},      // an unclosed group runs to the end
      {"\\\\x", "x"},               // a second backslash is no letter
      {"{\\'{E}}cole", "\u00C9cole"},
      // A command at the end of a group takes no argument from beyond it.
      {"\\'{\\textbf}x", "x"},
      // A closing brace is never an argument.
      {"{\\textbf}x", "x"},
      {"A.\\,B.", "A. B."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_latex_name(c.in), c.out) << c.in;
}

// A title as it reads in print: TeX decoded outside mathematics, which
// stays as written.
TEST(DecodeLatexText, TitlesReadAsPrinted) {
  const DecodeCase cases[] = {
      {"S{\\\"a}mtliche Werke", "S\u00E4mtliche Werke"},
      {"Trag{\\\"o}die", "Trag\u00F6die"},
      {"In Honore Salvatoris~-- Vom Sinn", "In Honore Salvatoris \u2013 Vom Sinn"},
      {"Pages 1--10 and 12---14", "Pages 1\u201310 and 12\u201414"},
      {"{B}ayesian {GPU}s \\& Co", "Bayesian GPUs & Co"},
      {"\\emph{Deep}  \\textbf{Nets}", "Deep Nets"},
      {"The {$\\alpha$}-Model of $x^{2}$ and \\(\\mathbf{v}\\)", "The $\\alpha$-Model of $x^{2}$ and \\(\\mathbf{v}\\)"},
      {"Costs in \\$ and $\\$$", "Costs in $ and $\\$$"},
      {"An unclosed $a {b}", "An unclosed $a {b}"},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_latex_text(c.in), c.out) << c.in;
}

TEST(ReadLatexArgument, GroupOrSingleCharacterAfterWhiteSpace) {
  const std::u32string text = U"  {a\\\"o}rest";
  auto arg = read_latex_argument(text, 0);
  EXPECT_EQ(arg.text, "a\u00F6");
  EXPECT_EQ(arg.next, 8u);
  auto single = read_latex_argument(text, 8);
  EXPECT_EQ(single.text, "r");
  EXPECT_EQ(single.next, 9u);
  auto none = read_latex_argument(U"   ", 1);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.next, 3u);
}

TEST(IsFullyBraced, OneGroupOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},        {"  {A {B} C}\t", true}, {"{World Health Organization}", true},
      {"{A}{B}", false},   {"{A} B", false},        {"A", false},
      {"", false},         {"{", false},            {"{A", false},
      {"{\\}", true},  // backslashes are not special to the count
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(is_fully_braced(in), want) << in;
}

TEST(SplitBibNames, SeparatorIsAndBetweenBlanksOutsideBraces) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"Knuth, Donald E. and Lamport, Leslie", {"Knuth, Donald E.", "Lamport, Leslie"}},
      {"A and {B and C} and D", {"A", "{B and C}", "D"}},
      {"A AND B", {"A", "B"}},
      {"A And B", {"A", "B"}},
      {"A  and B", {"A", "B"}},
      {"A\tand B", {"A", "B"}},
      {"A and\nB", {"A", "B"}},
      {"Anderson, Sandy and Band, Andy", {"Anderson, Sandy", "Band, Andy"}},
      // A protected family name of several words stays whole.
      {"Jon {Van Dyke} and {Barnes and Noble}", {"Van Dyke, Jon", "{Barnes and Noble}"}},
      {"Bunge, {\\relax MA}", {"Bunge, MA"}},
      {" and ", {}},
      {"and and", {"and and"}},
      {"{World Health Organization} and M{\\\"u}ller, J.",
       {"{World Health Organization}", "M\u00FCller, J."}},
      // A name braced whole stays as written, braces, TeX and all.
      {"{Universit{\\\"a}t Wien} and {AT\\&T}", {"{Universit{\\\"a}t Wien}", "{AT\\&T}"}},
      {"{The \\LaTeX{} Project Team} and {\\TeX{} Users Group}",
       {"{The \\LaTeX{} Project Team}", "{\\TeX{} Users Group}"}},
      // biblatex's extended name form is one person.
      {"family=Heuvel, given=Charles, prefix=van den, useprefix=false", {"van den Heuvel, Charles"}},
      {"given={Hans}, family={M{\\\"u}ller}, suffix=Jr. and Doe, Jane",
       {"M\u00FCller, Jr., Hans", "Doe, Jane"}},
      // An unmatched closing brace does not push the depth below zero.
      {"A} and B", {"A", "B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_bib_names(c.in), c.out) << c.in;
}

TEST(EntryMatchKey, TitleSurnameYear) {
  struct Case {
    std::vector<std::string> authors;
    const char* surname;
  };
  const Case cases[] = {
      {{"van der Berg, Jan"}, "van der berg"},
      {{"Jan van der Berg"}, "berg"},
      {{"{World Health Organization}"}, "organization"},
      {{"M\u00FCller"}, "m ller"},
      {{"Smith, John", "Other, A"}, "smith"},
      {{"   "}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.title = "{\\\"U}ber {D}eep $\\alpha$-Nets";
    m.authors = c.authors;
    m.year = 2019;
    auto k = entry_match_key(m);
    EXPECT_EQ(k.title, "uber deep nets");
    EXPECT_EQ(k.surname, c.surname);
    EXPECT_EQ(k.year, 2019u);
  }
}

TEST(NormaliseMatchKeyText, DropsTeXAndKeepsAsciiWords) {
  const DecodeCase cases[] = {
      {"{\\\"U}ber {D}eep $\\alpha$-Nets", "uber deep nets"},
      {"\\emph{Attention} Is All", "attention is all"},
      {"  --  ", ""},
      {"Caf\u00E9 2.0", "caf 2 0"},
      {"\\LaTeX\\ rules", "rules"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_match_key_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tamrow::cite
