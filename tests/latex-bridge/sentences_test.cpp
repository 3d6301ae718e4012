/*
 * Checks which sentence is reported for a citation and how running text is cut into sentences.
 * Each row gives a LaTeX paragraph to collect_cite_occurrences and compares the sentence attached
 * to the citation of x, after citation commands and comments are removed. Two smaller tests look
 * directly at the splitter, whose rules differ between plain text and LaTeX, and at the
 * abbreviation list that keeps a full stop from ending a sentence.
 */
#include "latex-bridge/citations.hpp"
#include "latex-bridge/cite_context.hpp"
#include "latex-bridge/sentences.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrow::latex_bridge {
namespace {

// Many paragraphs have a sentence before or after the citing one, so that a missed break or one
// too many changes the expected text.
struct SentenceCase {
  const char* name;
  std::string paragraph;  // holds one citation of x
  std::string sentence;   // the citing sentence as the citation check reports it
};

class CitingSentence : public ::testing::TestWithParam<SentenceCase> {};

// The citing sentence is the whole sentence, once: what the sentence reader
// makes of a paragraph of LaTeX, cleaned of citation commands and comments.
TEST_P(CitingSentence, IsTheWholeSentence) {
  const auto& c = GetParam();
  std::vector<std::string> sentences;
  // Citations of other keys are passed over, such as the \textcite{y} that only sets up the
  // sentence before the one under test.
  for (const auto& o : collect_cite_occurrences(c.paragraph, "f.tex"))
    if (o.keys == std::vector<std::string>{"x"}) sentences.emplace_back(o.sentence);
  // Comparing whole lists also fails when the citation is reported twice or not at all.
  EXPECT_EQ(sentences, std::vector<std::string>{c.sentence});
}

// Removing a citation merges the blanks around it, so "of \cite{x} gives" becomes "of gives", but
// a tie or a blank before punctuation stays, as in "Newton's , converge". A comment goes up to its
// line end, while \% is kept. After a display or inline formula ending in a full stop, the next
// word decides: "which" continues the sentence and "It" starts a new one. A removed citation right
// after a full stop makes no break there, so "It is known. We go on." stays whole. A heading line
// or a new \item ends a sentence without any full stop.
INSTANTIATE_TEST_SUITE_P(
    Table, CitingSentence,
    ::testing::Values(
        SentenceCase{"theorem", "We begin. Applying the bound of Thm. 8.5 in~\\cite{x} yields the claim. Next.",
                     "Applying the bound of Thm. 8.5 in~ yields the claim."},
        SentenceCase{"corollary", "Cor. 2 of \\cite{x} gives it. Next.", "Cor. 2 of gives it."},
        SentenceCase{"lemma", "By Lem. 3 in \\cite{x} it holds. Next.", "By Lem. 3 in it holds."},
        SentenceCase{"proposition", "See Prop. 4 of \\cite{x} for it. Next.", "See Prop. 4 of for it."},
        SentenceCase{"definition", "We use Def. 1 of \\cite{x} here. Next.", "We use Def. 1 of here."},
        SentenceCase{"equation", "It follows from Eq. (3) of \\cite{x} directly. Next.",
                     "It follows from Eq. (3) of directly."},
        SentenceCase{"figure", "As Fig. 2 of \\cite{x} shows, it grows. Next.", "As Fig. 2 of shows, it grows."},
        SentenceCase{"section", "Details are in Sec. 4 of \\cite{x} and later. Next.",
                     "Details are in Sec. 4 of and later."},
        SentenceCase{"chapter", "See Ch. 7 of \\cite{x} for more. Next.", "See Ch. 7 of for more."},
        SentenceCase{"confer_in_parentheses", "It holds (cf. Theorem 2 in \\cite{x}) for all n. Next.",
                     "It holds (cf. Theorem 2 in ) for all n."},
        SentenceCase{"for_example", "Some methods, e.g. Newton's \\cite{x}, converge fast. Next.",
                     "Some methods, e.g. Newton's , converge fast."},
        SentenceCase{"that_is", "The fast ones, i.e. Newton's \\cite{x}, win. Next.", "The fast ones, i.e. Newton's , win."},
        SentenceCase{"et_al", "Smith et al. \\cite{x} proved it. Next.", "Smith et al. proved it."},
        SentenceCase{"et_al_before_a_capital", "As Smith et al. Found in \\cite{x}, it holds. Next.",
                     "As Smith et al. Found in , it holds."},
        SentenceCase{"versus", "Newton vs. Euler \\cite{x} is the question. Next.", "Newton vs. Euler is the question."},
        SentenceCase{"page_in_citation", "We know \\citep[p.~2]{x} this well. Next.", "We know this well."},
        SentenceCase{"comment_after_the_sentence", "First \\cite{x} claim. % Old text. Dropped here.\nNext one.",
                     "First claim."},
        SentenceCase{"comment_inside_the_sentence", "First \\cite{x} claim % an aside. With a stop.\nruns on. Next.",
                     "First claim runs on."},
        SentenceCase{"escaped_percent", "A gain of 5\\% was seen \\cite{x}. Next.", "A gain of 5\\% was seen ."},
        SentenceCase{"line_opening_with_a_macro", "The catalogue of\n\\gaia{} stars \\cite{x} is large. Next.",
                     "The catalogue of \\gaia{} stars is large."},
        SentenceCase{"sentence_opening_with_textcite",
                     "Earlier work exists. \\textcite{x} shows it. Next one follows.", "shows it."},
        SentenceCase{"sentence_after_textcite",
                     "\\textcite{y} shows it. A later claim \\cite{x} holds. Next.", "A later claim holds."},
        SentenceCase{"citation_after_the_full_stop", "It is known. \\cite{x} We go on.", "It is known. We go on."},
        SentenceCase{"heading_line_ends_the_sentence", "\\subsection{Setup}\nWe follow \\cite{x} here.",
                     "We follow here."},
        SentenceCase{"item_ends_the_sentence", "\\item First point\n\\item Second \\cite{x} point", "\\item Second point"},
        SentenceCase{"display_continues_the_sentence", "We have\n\\[ x = 1. \\]\nwhich \\cite{x} ends. Next.",
                     "We have \\[ x = 1. \\] which ends."},
        SentenceCase{"display_ends_the_sentence", "We have\n\\[ x = 1. \\]\nIt \\cite{x} follows. Next.",
                     "It follows."},
        SentenceCase{"dollar_display_ends_the_sentence", "Bounded by: $$ a \\leq b. $$ For \\cite{x} it holds. Next.",
                     "For it holds."},
        SentenceCase{"inline_math_ends_the_sentence", "So $a = b.$ Hence \\cite{x} it holds. Next.", "Hence it holds."},
        SentenceCase{"emphasis_closing_brace", "\\emph{It holds.} Then \\cite{x} it fails.", "Then it fails."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitSentences, PlainTextKeepsItsOpeners) {
  // A backslash or a dollar opens no sentence of plain text.
  const std::string_view text = "It ends. \\Textcite is a word. $5 is cheap.";
  // Both inner full stops are followed by a backslash or a dollar, so neither breaks the text and
  // it stays one sentence.
  EXPECT_EQ(split_sentences(text, SentenceSource::plain).size(), 1u);
  // Read as LaTeX, a macro or a formula may open a sentence, so the same two stops now separate
  // three.
  EXPECT_EQ(split_sentences(text, SentenceSource::latex).size(), 3u);
}

TEST(SentenceAbbreviations, HoldThePaperAndProseWords) {
  // Words are given without their last full stop but with the inner ones, hence "e.g" and "U.S".
  for (std::string_view w : {"Thm", "Cor", "Lem", "Prop", "Def", "Eq", "Fig", "Sec", "Ch", "cf", "e.g", "i.e", "al",
                             "vs", "U.S", "Dr", "etc", "Tab", "App", "Vol", "No", "approx", "resp", "viz"})
    EXPECT_TRUE(is_sentence_abbreviation(w)) << w;
  // Case matters: "Dr" is an abbreviation and "dr" is not. The empty word is refused as well.
  for (std::string_view w : {"end", "dr", "Theorem", ""}) EXPECT_FALSE(is_sentence_abbreviation(w)) << w;
}

}  // namespace
}  // namespace tamrow::latex_bridge
