// Single-sentence paragraphs and citations after the full stop.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tamrow::style {
namespace {

using testing::Hit;
using testing::hits_in;
using testing::lines_of;

std::string orphan(const std::string& excerpt) {
  return "single-sentence paragraph (orphan): \"" + excerpt +
         "...\"; elaborate to >= 2 sentences or merge with adjacent paragraph";
}

TEST(OrphanParagraph, CountsSentencesOfTheReducedText) {
  struct Case {
    std::string text;
    std::vector<Hit> hits;
  };
  const Case cases[] = {
      {"Intro here. And more.\n\nWe prove the claim.\n\n", {{3, orphan("We prove the claim.")}}},
      {"We prove it. It holds.\n", {}},
      {"No punctuation at all\n", {}},
      {"Really?!\n", {}},
      {"The value is 3.5.\n", {}},
      {"See Fig. 2.\n", {{1, orphan("See Fig. 2.")}}},
      {"We use tools, e.g. hammers.\n", {}},
      {"Text with $a.b$ inside.\n", {{1, orphan("Text with $a.b$ inside.")}}},
      {"A \\emph{b. c} d.\n", {{1, orphan("A \\emph{b. c} d.")}}},
      // The escaped percent still starts a comment for the count: nothing is left.
      {"Rate is 5\\%. Done.\n", {}},
      {"\\paragraph{Setup.} We start.\n", {{1, orphan("\\paragraph{Setup.} We start.")}}},
      // A line holding only a comment does not end the paragraph.
      {"First sentence.\n% note\nSecond sentence.\n", {}},
      {"First sentence.\n% note\n\nSecond sentence.\n",
       {{1, orphan("First sentence.")}, {4, orphan("Second sentence.")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hits_in(*make_orphan_paragraph(), c.text), c.hits) << c.text;
}

TEST(OrphanParagraph, EnvironmentsDisplaysAndBoundaries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint32_t> lines;
  };
  const Case cases[] = {
      // The items end sentences of their own: the paragraph is not one sentence.
      {"list inside a paragraph",
       "We list:\n\\begin{itemize}\n\\item A.\n\n\\item B.\n\\end{itemize}\nand conclude.\n", {}},
      {"list of fragments inside a paragraph",
       "We list:\n\\begin{itemize}\n\\item A\n\\item B\n\\end{itemize}\nand conclude.\n", {1}},
      {"blank before the list",
       "We list:\n\n\\begin{itemize}\n\\item A.\n\\end{itemize}\nand conclude.\n", {}},
      {"display lines dropped", "Then\n\\[\nx = 1, y = 2\n\\]\nholds.\n", {1}},
      {"sentence ending inside a display", "Then\n\\[\nx = 1. y = 2.\n\\]\nholds.\n", {}},
      {"forced break with length is no display",
       "Row one.\\\\[2pt]\nRow two.\n\nA lone sentence.\n", {4}},
      {"section is a boundary", "One.\n\\section{Intro}\nTwo.\n", {1, 3}},
      {"sectionmark is not", "One.\n\\sectionmark{A}\nTwo.\n", {}},
      {"starred section", "One.\n\\section*{X}\nTwo.\n", {1, 3}},
      {"bibliographystyle is not a boundary", "One.\n\\bibliographystyle{plain}\nTwo.\n", {}},
      // Layout alone is no paragraph, however its lengths are written.
      {"rule and spacing lines",
       "Text one. Text two.\n\n\\vspace{1em}\n\\noindent\\rule{\\textwidth}{0.4pt}\n\\vspace{0.5cm}\n\n"
       "More one. More two.\n", {}},
      // A sentence that a colon opens before a display goes on after it,
      // blank lines around the display or not: it is one with what follows.
      {"colon, blank lines, display, continuation",
       "We apply a mask. The mask is defined as:\n\n\\begin{equation}\nM = 1\n\\end{equation}\n\n"
       "where $M$ is the mask.\n", {}},
      {"one sentence around a display is still one",
       "The mask is defined as:\n\\[\nM = 1\n\\]\n\nwhere $M$ is the mask.\n", {1}},
      {"a new sentence after the display is a new paragraph",
       "The mask is defined as:\n\\[\nM = 1\n\\]\n\nThis closes it.\n", {6}},
      {"a display that ends its sentence",
       "The mask is defined as:\n\n\\[\nM = 1.\n\\]\n\nwhere it ends.\n", {7}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lines_of(hits_in(*make_orphan_paragraph(), c.text)), c.lines) << c.name;
}

// Shapes of published papers that used to be reported as single-sentence
// paragraphs although none is one.
TEST(OrphanParagraph, NoFalseAlarmsOnPublishedShapes) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"commented-out block between the sentences of a paragraph",
       "We bound the degree of the map.\n%\\begin{figure}\n%  \\caption{Old figure.}\n"
       "%\\end{figure}\nThe bound is sharp.\n"},
      {"display ends the first sentence",
       "Then we have\n\\begin{align*}\n  f(x) &= g(x) + h(x).\n\\end{align*}\n"
       "Hence the map is proper.\n"},
      {"display with a label ends the only sentence",
       "The energy is\n\\begin{equation}\\label{eq:e}\n  E = \\int u^2 \\, dx .\n"
       "\\end{equation}\n"},
      {"double-dollar display", "Consider\n$$\n a = b.\n$$\nand the rest follows.\n"},
      {"algorithm float", "\\begin{algorithm}\n\\caption{Commit.}\n\\State send it.\n"
                          "\\end{algorithm}\n"},
      {"line break with extra space inside a paragraph",
       "First row.\\\\[4pt]\nSecond row here.\n"},
      {"preamble of a main document",
       "\\documentclass{article}\n\\title{A Study. Of Things}\n\\begin{document}\n"
       "Body one. Body two.\n\\end{document}\nTrailing note.\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hits_in(*make_orphan_paragraph(), c.text), std::vector<Hit>{}) << c.name;

  // A commented-out environment opener does not hide the rest of the file.
  EXPECT_EQ(lines_of(hits_in(*make_orphan_paragraph(), "% \\begin{lemma}\nA lone sentence.\n")),
            (std::vector<std::uint32_t>{2}));
  // The prose before a display on its line still counts.
  EXPECT_EQ(lines_of(hits_in(*make_orphan_paragraph(),
                             "We state the result.\\begin{equation}\n a = b\n\\end{equation}\n\n"
                             "A lone sentence.\n")),
            (std::vector<std::uint32_t>{1, 5}));
  // Layout commands with lengths are no prose.
  EXPECT_EQ(hits_in(*make_orphan_paragraph(), "\\vskip 0.3in\n]\n"), std::vector<Hit>{});
}

// Every .tex file below the LaTeX root is judged, as by every other rule,
// whether a main document includes it or not.
TEST(OrphanParagraph, EveryTexFileBelowTheRoot) {
  testing::Project p;
  p.tex("paper.tex",
        "\\documentclass{article}\n\\begin{document}\n\\input{sections/intro}\n"
        "% \\input{sections/old}\n\\include{appendix}\n\\end{document}\n");
  p.tex("sections/intro.tex", "A lone sentence.\n\n\\input{sections/sub}\n");
  p.tex("sections/sub.tex", "Another lone sentence.\n");
  p.tex("sections/old.tex", "An old lone sentence.\n");
  p.tex("appendix.tex", "An appendix sentence.\n");
  p.tex("unused.tex", "A draft sentence.\n");
  std::set<std::string> files;
  for (const auto& f : p.run(*make_orphan_paragraph()))
    files.insert(f.file.lexically_relative(p.root() / "latex").string());
  EXPECT_EQ(files, (std::set<std::string>{"sections/intro.tex", "sections/sub.tex", "sections/old.tex",
                                          "appendix.tex", "unused.tex"}));
}

// The body of an environment is prose of the paragraph around it only in
// the text environments; any other, whether the project declares it, a
// style file it does not ship does, or nothing does, is passed over.
TEST(OrphanParagraph, OnlyTextEnvironmentsHoldProse) {
  auto boxed = [](const std::string& env) {
    return "Some prose here. It has two sentences.\n\n\\begin{" + env + "}\nA boxed single sentence.\n\\end{" +
           env + "}\n";
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::uint32_t> lines;
  };
  const Case cases[] = {
      {"undeclared", {{"b.tex", boxed("remarkbox")}}, {}},
      {"declared in the file", {{"b.tex", "\\newtheorem{remarkbox}{Remark}\n\n" + boxed("remarkbox")}}, {}},
      {"declared in another file", {{"a.tex", "\\newtheorem{remarkbox}{Remark}\n"}, {"b.tex", boxed("remarkbox")}}, {}},
      {"starred statement", {{"b.tex", boxed("lemma*")}}, {}},
      {"project's own box", {{"b.tex", "\\newtcolorbox{remarkbox}{colback=white}\n\n" + boxed("remarkbox")}}, {}},
      {"quote", {{"b.tex", boxed("quote")}}, {3}},
      {"center", {{"b.tex", boxed("center")}}, {3}},
      {"minipage", {{"b.tex", boxed("minipage")}}, {3}},
      {"abstract", {{"b.tex", boxed("abstract")}}, {3}},
      {"frame", {{"b.tex", boxed("frame")}}, {3}},
  };
  for (const auto& c : cases) {
    testing::Project p;
    for (const auto& [name, text] : c.files) p.tex(name, text);
    std::vector<std::uint32_t> lines;
    for (const auto& f : p.run(*make_orphan_paragraph())) lines.push_back(f.line.value_or(0));
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// The rule run by hand on each file says what the engine says, file by
// file in walk order.
TEST(OrphanParagraph, JudgedByHandAsByTheEngine) {
  testing::Project p;
  p.tex("a.tex", "\\newtheorem{remarkbox}{Remark}\n\nA first lone sentence.\n");
  p.tex("b.tex", "Prose here. Two sentences.\n\n\\begin{remarkbox}\nBoxed one.\n\\end{remarkbox}\n\nA lone one.\n");
  p.tex("c.tex", "Only this.\n\nAnd this. And that.\n");
  const auto rule = make_orphan_paragraph();
  const auto by_engine = p.run(*rule);
  std::vector<StyleFinding> by_hand;
  for (const auto& path : tex_source_paths(p.root() / "latex")) {
    const auto text = read_text(path);
    ASSERT_TRUE(text.has_value());
    const auto lines = source_lines(*text);
    FindingCollector out(rule->name(), path);
    rule->judge_file(p.root(), SourceText{path, *text, lines}, out);
    by_hand.insert(by_hand.end(), out.found.begin(), out.found.end());
  }
  std::vector<std::string> seen;
  for (const auto& f : by_engine)
    seen.push_back(f.file.filename().string() + ":" + std::to_string(f.line.value_or(0)) + ":" + f.message);
  EXPECT_EQ(seen, (std::vector<std::string>{"a.tex:3:" + orphan("A first lone sentence."),
                                            "b.tex:7:" + orphan("A lone one."), "c.tex:1:" + orphan("Only this.")}));
  EXPECT_EQ(by_hand, by_engine);
}

TEST(OrphanParagraph, ExemptOpeningsAndFiles) {
  for (const std::string opening :
       {"\\bibitem{k} A.", "\\claim{a}{b}{c} A.", "\\noindent\\textit{Skeleton of the proof} A.",
        "  \\end{proof} A.",
        // Set-up in a file of its own is no paragraph of prose.
        "\\tikzset{->-/.style={decoration={\n  markings,\n  mark=at position #1 with {\\arrow{>}}}}}",
        "\\author{A. Person \\thanks{Some University.}}\n\\date{}",
        "\\newcommand{\\R}{\\mathbb{R}} Defines reals."})
    EXPECT_TRUE(hits_in(*make_orphan_paragraph(), opening + "\n").empty()) << opening;
  EXPECT_EQ(hits_in(*make_orphan_paragraph(), "\\noindent\\textit{Note} A.\n").size(), 1u);

  testing::Project p;
  for (const char* name :
       {"main.tex", "mainmatter.tex", "preamble.tex", "preface.tex", "version.tex"})
    p.tex(name, "One sentence.\n");
  EXPECT_TRUE(p.run(*make_orphan_paragraph()).empty());
  p.tex("chapter_main.tex", "One sentence.\n");
  EXPECT_EQ(p.run(*make_orphan_paragraph()).size(), 1u);
}

TEST(OrphanParagraph, ExcerptKeepsFourteenWordsOnOneLine) {
  std::string text = "w1 w2 w3 w4 w5\nw6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20.\n";
  auto hits = hits_in(*make_orphan_paragraph(), text);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].message, orphan("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14"));
}

TEST(CitationBeforePeriod, ReportsTheWordBeforeThePeriod) {
  auto msg = [](const std::string& w) {
    return "citation appears after sentence-final period ('" + w + ".~\\cite{...}' or '" + w +
           ". \\cite{...}'); rephrase as '" + w +
           "~\\cite{...}.' so the cite attaches to the word and the period closes the sentence "
           "after";
  };
  struct Case {
    std::string line;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"as shown.~\\cite{k}", {msg("shown")}},
      {"as shown. \\cite{k}", {msg("shown")}},
      {"as shown.~ ~\\tamrowcites{k}", {msg("shown")}},
      {"as shown~\\cite{k}.", {}},
      {"i.e.~\\cite{k}", {}},
      {"e.g.~\\cite{k}", {msg("g")}},
      {"Fig.~\\cite{k}", {}},
      {"fig.~\\cite{k}", {msg("fig")}},
      {"shown.~\\citep{k}", {msg("shown")}},
      {"shown.~\\cite[p.~3]{k}", {msg("shown")}},
      {"shown. \\parencite*[][2]{k}", {msg("shown")}},
      {"shown.~\\footcite{k}", {msg("shown")}},
      // A citation that is the subject of the next sentence begins it.
      {"as shown. \\Textcite{k} argues", {}},
      {"as shown. \\citet{k} argues", {}},
      {"as shown. \\citex{k}", {}},
      {"shown.\t\\cite{k}", {}},
      {"% shown.~\\cite{k}", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& h : hits_in(*make_citation_before_period(), c.line + "\n")) got.push_back(h.message);
    EXPECT_EQ(got, c.messages) << c.line;
  }
}

}  // namespace
}  // namespace tamrow::style
