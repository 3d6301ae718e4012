// Quotes, forbidden words and plain-text math prefixes, one line at a time.
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tamrow::style {
namespace {

using testing::hits_in;
using testing::lines_of;

// A text of one or more lines and the 1-based numbers of the lines that must be reported, in
// order; an empty list means no finding.
struct LineCase {
  std::string text;
  std::vector<std::uint32_t> lines;
};

// Runs each text through the check on its own. EXPECT_EQ lets the later cases run after a failure,
// and the text is printed to tell which case failed.
void expect_lines(const StyleCheck& check, const std::vector<LineCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(lines_of(hits_in(check, c.text)), c.lines) << c.text;
}

TEST(QuoteStyle, ReportsProseQuotesOncePerLine) {
  expect_lines(*make_quote_style(),
               {
                   {"a \"word\" here\n", {1}},
                   {"\\texttt{\"x\"} only\n", {}},
                   {"\\verb|\"| and \\verb+\"+\n", {}},
                   {"\\verb|\"+ mixed delimiters\n", {}},
                   {"G\\\"odel and \\\"{o}\n", {}},
                   // Quotes the fix keeps as written are not reported:
                   // escaped, in a comment, in a file name or a key.
                   {"\\\"\\i is escaped, not a quote\n", {}},
                   {"% \"quoted\" comment\n", {}},
                   {"prose % \"quoted\" comment\n", {}},
                   {"\\includegraphics[width=2cm]{\"my file\".pdf}\n", {}},
                   {"\\texttt{\"x\"} and \"y\"\n", {1}},
                   {"\\end{tikzcd} \"x\"\n", {}},
                   {"\\begin{lstlisting}\n\"a\"\n\\end{tikzpicture}\n\"b\"\n", {4}},
               });
  // at(0) throws when there is no finding, which fails the test instead of reading past the end.
  EXPECT_EQ(hits_in(*make_quote_style(), "\"x\"\n").at(0).message,
            "straight ASCII double-quote in body prose; use ``...'' (backticks open, single-quotes "
            "close)");
}

TEST(ConcreteForbidden, ExemptsTechnicalTermsOnly) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // What follows the word decides: "operational" exempts it after a space or a hyphen, "category"
  // only after a space. "concreteness" is a different word and passes. With two hits on a line,
  // both are expected from left to right, each in its own spelling.
  const Case cases[] = {
      {"concrete operational stage", {}},
      {"Concrete Categories", {}},
      {"concrete category-theoretic", {}},
      {"concrete-operational", {}},
      {"concrete-category", {"concrete"}},
      {"concreteness", {}},
      {"Concretely, we take a concrete example.", {"Concretely", "concrete"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (const auto& w : c.words)
      expected.push_back("forbidden word '" + w +
                         "'; use a specific verb / noun, or 'specifically', 'in detail', or just "
                         "state the thing directly");
    std::vector<std::string> got;
    // Messages are compared in the order found, so a missing, extra or swapped word fails the
    // case.
    for (const auto& h : hits_in(*make_concrete_forbidden(), c.line + "\n")) got.push_back(h.message);
    EXPECT_EQ(got, expected) << c.line;
  }
}

TEST(HonestForbidden, ReportsEveryFormAsWritten) {
  auto hits = hits_in(*make_honest_forbidden(), "Honesty matters, honestly.\ndishonest\n");
  // "dishonest" on the second line contains the word but does not start with it, so only the two
  // forms on the first line count.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].message,
            "forbidden word 'Honesty'; use 'Limitations', 'Scope', or 'Caveats', or rephrase "
            "without editorialising");
  EXPECT_NE(hits[1].message.find("'honestly'"), std::string::npos);
}

TEST(WordChecks, ScanLstlistingButSkipVerbatim) {
  const std::string text =
      "\\begin{lstlisting}\nhonest concrete \"q\" Q-tensor\n\\end{lstlisting}\n"
      "\\begin{verbatim}\nhonest concrete \"q\" Q-tensor\n\\end{verbatim}\n";
  EXPECT_EQ(lines_of(hits_in(*make_honest_forbidden(), text)), std::vector<std::uint32_t>{2});
  EXPECT_EQ(lines_of(hits_in(*make_concrete_forbidden(), text)), std::vector<std::uint32_t>{2});
  // Code the fix must keep is not reported either.
  EXPECT_TRUE(hits_in(*make_q_tensor_typesetting(), text).empty());
  EXPECT_TRUE(hits_in(*make_quote_style(), text).empty());
}

TEST(QTensorTypesetting, ReportsPlainPrefixesAfterASeparator) {
  struct Case {
    std::string line;
    std::vector<std::string> prefixes;
  };
  // The start of a line counts as a separator, as "L^2-norm" shows, so "Q-tensors" is passed over
  // for its plural ending and "aQ-tensor" for the letter in front. In the last case the space
  // before "N-body" would qualify, but the \texttt argument hides it.
  const Case cases[] = {
      {"the Q-tensor field", {"Q-tensor"}},
      {"(N-body)", {"N-body"}},
      {"a sigma \t algebra", {"sigma \t algebra"}},
      {"L^2-norm and [P-tensor", {"L^2-norm", "P-tensor"}},
      {"Q-tensors aQ-tensor $Q$-tensor q-tensor \\(\\sigma\\)-algebra", {}},
      {"\\label{Q-tensor} \\texttt{ N-body} % the Q-tensor", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    // The prefix is quoted with its white space unchanged, so the tab between "sigma" and
    // "algebra" must reappear in the message.
    for (const auto& p : c.prefixes)
      expected.push_back("non-math-italic prefix '" + p +
                         "'; rule: render as $Q$-tensor / $\\sigma$-algebra / $L^2$-norm / etc.");
    std::vector<std::string> got;
    for (const auto& h : hits_in(*make_q_tensor_typesetting(), c.line + "\n"))
      got.push_back(h.message);
    EXPECT_EQ(got, expected) << c.line;
  }
}

TEST(WordChecks, MissingLatexRootGivesNothing) {
  testing::Project p;
  for (const auto& check : {make_quote_style(), make_concrete_forbidden(), make_honest_forbidden(),
                            make_q_tensor_typesetting()})
    EXPECT_TRUE(p.run(*check).empty()) << check->name();
}

TEST(WordChecks, LatexRootFollowsTheEnvironment) {
  testing::Project p;
  p.write("paper/src/a.tex", "honest\n");
  ::setenv("TAMROW_LATEX_ROOT", "paper/src", 1);
  // The variable belongs to the whole process, so it is set for this run only. It is removed
  // before the ASSERT below, which leaves the test on failure and would otherwise pass the setting
  // on to later tests.
  auto found = p.run(*make_honest_forbidden());
  ::unsetenv("TAMROW_LATEX_ROOT");
  ASSERT_EQ(found.size(), 1u);
  // The relative value of the variable is resolved against the project root, not the working
  // directory.
  EXPECT_EQ(found[0].file, p.root() / "paper/src" / "a.tex");
  EXPECT_EQ(found[0].check, "honest_forbidden");
  EXPECT_EQ(found[0].severity, StyleSeverity::Error);
}

}  // namespace
}  // namespace tamrow::style
