// Vague wording in formal statements, step labels in proofs, rhetorical
// inversions.
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tamrow::style {
namespace {

using testing::Hit;
using testing::hits_in;
using testing::lines_of;

// Holds the full message for a lower-case 'nice'; the rule quotes the phrase as the source spells
// it, so 'Nice' would need another string.
const std::string kNice = "banned phrase 'nice' inside formal block; pin the hypothesis explicitly";

TEST(RigourBanned, FormalDepthDecidesWhichLinesAreExamined) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint32_t> lines;
  };
  const Case cases[] = {
      {"outside any environment", "A nice result.\n", {}},
      {"opening line is examined", "\\begin{lemma} Let f be nice.\n\\end{lemma}\n", {1}},
      {"one-line statement is not", "\\begin{theorem} nice \\end{theorem}\n", {}},
      {"closing line is not", "\\begin{lemma}\nok\nnice \\end{lemma}\n", {}},
      {"nested: still open after inner end",
       "\\begin{theorem}\n\\begin{lemma}\n\\end{lemma}\nnice\n\\end{theorem}\nnice\n", {4}},
      {"stray end keeps depth at zero", "\\end{definition}\nnice\n\\begin{lemma}\nnice\n", {4}},
      {"starred form opens nothing", "\\begin{theorem*}\nnice\n", {}},
      {"optional argument still opens", "\\begin{theorem}[Main]\nnice\n", {2}},
      {"verbatim inside a theorem", "\\begin{theorem}\n\\begin{verbatim}\nnice\n\\end{verbatim}\n", {}},
      {"begin inside verbatim does not count", "\\begin{verbatim}\n\\begin{lemma}\n\\end{verbatim}\nnice\n", {}},
      {"begin on a comment line does not count", "% \\begin{lemma}\nnice\n", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lines_of(hits_in(*make_rigour_banned(), c.text)), c.lines) << c.name;
}

TEST(RigourBanned, RulesAndTheirMessages) {
  const std::string open = "\\begin{theorem}\n";
  struct Case {
    std::string line;
    std::vector<std::string> messages;
  };
  // Phrases are matched as whole words in either case and quoted with their original blanks, hence
  // the two spaces in 'Smooth  enough'. Columns count from 0: in "of enough regularity." the word
  // starts at 10. The exemption for a following 'class' does depend on case, as 'regularity
  // classes' passes and 'Regularity Class' does not. A hidden existential is quoted only up to the
  // first letter of what follows, so "for some constant" gives 'for some c'. One that names its
  // symbol in math passes, but the search goes on to later ones in the line.
  const Case cases[] = {
      {"Suitable maps exist.",
       {"banned phrase 'Suitable' inside formal block; pin the hypothesis explicitly"}},
      {"nicely and inappropriate", {}},
      {"f is Smooth  enough.",
       {"banned phrase 'Smooth  enough' inside formal block; pin the regularity class (C^k, H^s, "
        "W^{k,p}, ...) explicitly"}},
      {"smooth\tenough",
       {"banned phrase 'smooth\tenough' inside formal block; pin the regularity class (C^k, H^s, "
        "W^{k,p}, ...) explicitly"}},
      {"regularity class C^2", {}},
      {"regularity of class H^s", {}},
      {"regularity $C^1$", {}},
      {"regularity \\(C^1\\)", {}},
      {"regularity classes", {}},
      {"of enough regularity.",
       {"bare 'regularity' inside formal block at column 10; specify the regularity class (e.g. "
        "'regularity class C^2', 'regularity of class H^s')"}},
      {"Regularity Class",
       {"bare 'regularity' inside formal block at column 0; specify the regularity class (e.g. "
        "'regularity class C^2', 'regularity of class H^s')"}},
      {"for some constant",
       {"hidden existential 'for some c' inside formal block; replace with an explicit quantifier "
        "(\\exists, \\forall) or a named symbol"}},
      {"for some $c$", {}},
      // The existential names its symbol.
      {"for some constant $C > 0$ and with some large integer \\(N\\)", {}},
      {"for some constant $C$ and for some x",
       {"hidden existential 'for some x' inside formal block; replace with an explicit quantifier "
        "(\\exists, \\forall) or a named symbol"}},
      // Keys of labels, references and citations are names, not wording.
      {"by \\ref{a:regularity}, \\eqref{eq:nice} and \\cite{suitable-maps}\\label{thm:some-x}", {}},
      {"With some x",
       {"hidden existential 'With some x' inside formal block; replace with an explicit "
        "quantifier (\\exists, \\forall) or a named symbol"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& h : hits_in(*make_rigour_banned(), open + c.line + "\n")) got.push_back(h.message);
    EXPECT_EQ(got, c.messages) << c.line;
  }
}

// Findings follow the order of the rules, not of the text: 'for some x' stands first in the line
// yet is reported last. The two uses of 'nice' give a single finding, which makes three in all.
TEST(RigourBanned, OneLineGivesFindingsInRuleOrderAndEachPhraseOnce) {
  auto hits = hits_in(*make_rigour_banned(),
                      "\\begin{lemma}\nfor some x, nice and nice regularity\n\\end{lemma}\n");
  // An assertion that stops the test, because the lines below index the hits directly.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].message, kNice);
  EXPECT_NE(hits[1].message.find("bare 'regularity'"), std::string::npos);
  EXPECT_NE(hits[2].message.find("hidden existential 'for some x'"), std::string::npos);
  EXPECT_EQ(lines_of(hits), (std::vector<std::uint32_t>{2, 2, 2}));
}

// At most one label is reported per line, so "Step A: x Step 2: y" yields only the first. A label
// needs a capital S and a colon or full stop right after its number, which is why "step 1:" and
// "Step 1 - y" pass. As with formal blocks, the line that closes the proof is not examined.
TEST(ProofSteps, ReportsLabelsOnlyInsideProofs) {
  struct Case {
    std::string text;
    std::vector<Hit> hits;
  };
  // The label is the matched text itself, with its punctuation and a leading \emph{ but without
  // the closing brace.
  auto msg = [](const std::string& label) {
    return "explicit step label '" + label +
           "' inside proof; rewrite as continuous prose or extract as a named lemma above the "
           "theorem";
  };
  const Case cases[] = {
      {"\\begin{proof}\nStep 1: go.\n\\end{proof}\n", {{2, msg("Step 1:")}}},
      {"\\begin{proof}\n\\emph{Step 2.} then\n\\end{proof}\n", {{2, msg("\\emph{Step 2.")}}},
      {"\\begin{proof} Step (iii). x\n\\end{proof}\n", {{1, msg("Step (iii).")}}},
      {"\\begin{proof}\nStep A: x Step 2: y\n\\end{proof}\n", {{2, msg("Step A:")}}},
      {"\\begin{proof}\nstep 1: x\nStep 1 - y\n\\end{proof}\n", {}},
      {"Step 1: outside\n", {}},
      {"\\begin{proof} Step 1: x \\end{proof}\n", {}},
      {"\\begin{proof}\nx\nStep 1: y \\end{proof}\n", {}},
      {"\\begin{proof*}\nStep 1: x\n", {}},
      {"\\begin{proof}\n% Step 1: x\n\\begin{verbatim}\nStep 2: y\n\\end{verbatim}\nStep 3: z\n",
       {{6, msg("Step 3:")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hits_in(*make_proof_steps(), c.text), c.hits) << c.text;
}

// Sentences are matched across the lines of a paragraph, and the finding lands on the paragraph's
// first line, wherever the inversion stands. Comment lines and verbatim blocks, even with blank
// lines inside, leave the paragraph in one piece; a blank line outside them ends it.
TEST(RhetoricalInversion, JudgesParagraphsAtTheirFirstLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint32_t> lines;
  };
  const Case cases[] = {
      {"inversion", "Intro.\n\nThe map is not injective on the boundary. It is a covering.\n", {3}},
      {"contraction without blank", "The map is not injective. It's a covering.\n", {}},
      {"question mark in the gap", "The map is not injective? really. It is a covering.\n", {}},
      {"split over lines", "First line here.\nThe map is not injective.\nIt is a covering.\n", {1}},
      {"comment line does not split", "The map is not injective.\n% note\nIt is a covering.\n", {1}},
      {"blank line splits", "The map is not injective.\n\nIt is a covering.\n", {}},
      {"blank line inside verbatim does not split",
       "The map is not injective.\n\\begin{verbatim}\n\n\\end{verbatim}\nIt is a covering.\n", {1}},
      {"lstlisting skipped",
       "\\begin{lstlisting}\nx is not y. It is z.\n\\end{lstlisting}\n", {}},
      {"upper-case first part", "The map IS NOT injective. It is a covering.\n", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lines_of(hits_in(*make_rhetorical_inversion(), c.text)), c.lines) << c.name;
  // The text has no final newline, so the last paragraph has to be judged at the end of the input
  // too. The message is fixed and does not quote the pronoun that was found.
  auto hits = hits_in(*make_rhetorical_inversion(), "They are not here. They are there.");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].message,
            "rhetorical inversion 'X is not Y. It is Z.'; rewrite as a single positive sentence");
}

}  // namespace
}  // namespace tamrow::style
