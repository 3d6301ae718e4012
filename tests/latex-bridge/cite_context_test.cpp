/*
 * Compares the two citation scanners and then looks closer at each. extract_cite_contexts gives
 * every key its span, sentence, paragraph and section path, while scan_cite_keys gives it a line
 * number and leaves out macro definitions. A table runs both over the same texts, flattened to
 * short strings by the two helpers. The later tests settle where sentences, paragraphs and
 * sections begin and end, and how a comment is told from an escaped percent sign.
 */
#include "latex-bridge/cite_context.hpp"

#include <gtest/gtest.h>

namespace tamrow::latex_bridge {
namespace {

using Strings = std::vector<std::string>;

// "key@command" per result, for compact tables.
Strings contexts_of(const std::string& text) {
  Strings out;
  for (const auto& c : extract_cite_contexts(text, "f.tex")) out.push_back(c.key + "@" + c.command);
  return out;
}
Strings uses_of(const std::string& text) {
  Strings out;
  // Adds the line to the form above, as in a@cite:1.
  for (const auto& c : scan_cite_keys(text, "f.tex")) out.push_back(c.key + "@" + c.command + ":" + std::to_string(c.line));
  return out;
}

// Holds two expected lists because the scanners part ways on definitions: for
// \newcommand{\mycite}[1]{\cite{#1}} the contexts contain the key #1, the uses do not. Elsewhere
// in the table both find the same keys.
struct BothCase {
  const char* name;
  std::string text;
  Strings contexts;
  Strings uses;
};

class CiteScanners : public ::testing::TestWithParam<BothCase> {};

TEST_P(CiteScanners, AgreeOrDifferAsDesigned) {
  EXPECT_EQ(contexts_of(GetParam().text), GetParam().contexts);
  EXPECT_EQ(uses_of(GetParam().text), GetParam().uses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CiteScanners,
    ::testing::Values(
        BothCase{"optional_argument_and_two_keys", "As shown \\citep[p.~3]{a, b}.", {"a@citep", "b@citep"},
                 {"a@citep:1", "b@citep:1"}},
        BothCase{"starred_and_two_optionals", "\\cite*{a} \\citep[see][p.~5]{a}", {"a@cite*", "a@citep"},
                 {"a@cite*:1", "a@citep:1"}},
        BothCase{"longer_names_not_shortened", "\\citeauthor{a}\\citeyear{b}\\citex{c}\\Cite{d}",
                 {"a@citeauthor", "b@citeyear", "d@Cite"}, {"a@citeauthor:1", "b@citeyear:1", "d@Cite:1"}},
        BothCase{"empty_and_star_keys", "\\cite{}\\nocite{*}", {"*@nocite"}, {"*@nocite:1"}},
        BothCase{"key_list_over_two_lines_with_comment", "x \\cite{a, % first\n b}\n", {"a@cite", "b@cite"},
                 {"a@cite:1", "b@cite:1"}},
        // What follows an unescaped '%' cites nothing, in either scanner.
        BothCase{"comment_line", "% \\cite{x}\n", {}, {}},
        BothCase{"comment_after_text", "An older draft cited~\\cite{live} % and \\cite{dead}.\n\\cite{next}",
                 {"live@cite", "next@cite"}, {"live@cite:1", "next@cite:2"}},
        BothCase{"escaped_percent", "50\\% \\cite{x}", {"x@cite"}, {"x@cite:1"}},
        BothCase{"escaped_backslash_then_comment", "a\\\\% \\cite{x}\n\\\\\\% \\cite{y}", {"y@cite"}, {"y@cite:2"}},
        BothCase{"definition_line", "\\newcommand{\\mycite}[1]{\\cite{#1}}\n\\cite{y}", {"#1@cite", "y@cite"},
                 {"y@cite:2"}},
        BothCase{"def_body_over_lines_consumed", "\\def\\x{\n\\cite{a}\n}\n\\cite{b}", {"a@cite", "b@cite"},
                 {"b@cite:4"}},
        BothCase{"brace_on_next_line", "\\cite\n{x}", {"x@cite"}, {"x@cite:1"}},
        BothCase{"no_key_list_past_a_blank_line", "\\cite\n\n{x}", {}, {}},
        BothCase{"nested_braces_in_keys", "\\cite{a{b}c}", {"a{b}c@cite"}, {"a{b}c@cite:1"}},
        BothCase{"unclosed_key_list", "\\cite{a, b\n\nmore", {}, {}},
        BothCase{"several_on_one_line_and_crlf", "\\cite{a}\\citet{b}\r\n\\citep{c}\r\n",
                 {"a@cite", "b@citet", "c@citep"}, {"a@cite:1", "b@citet:1", "c@citep:2"}},
        BothCase{"continuation_line_rest_scanned", "See~\\cite{alpha,\n beta} and \\cite{gamma}.\n\\cite{d}",
                 {"alpha@cite", "beta@cite", "gamma@cite", "d@cite"},
                 {"alpha@cite:1", "beta@cite:1", "gamma@cite:2", "d@cite:3"}},
        BothCase{"continuation_over_three_lines_then_two_more", "\\cite{a,\nb,\nc}\\citep{d} \\cite{e}",
                 {"a@cite", "b@cite", "c@cite", "d@citep", "e@cite"},
                 {"a@cite:1", "b@cite:1", "c@cite:1", "d@citep:3", "e@cite:3"}},
        BothCase{"command_named_like_def_is_no_definition", "\\defword{x}~\\cite{alpha}\n\\definecolor{c}{rgb}{0,0,1} \\cite{b}",
                 {"alpha@cite", "b@cite"}, {"alpha@cite:1", "b@cite:2"}},
        BothCase{"starred_newcommand_is_a_definition", "\\newcommand*{\\x}{\\cite{a}}\n\\cite{b}",
                 {"a@cite", "b@cite"}, {"b@cite:2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The sentence here keeps its citation command, unlike the cleaned one of
// collect_cite_occurrences, and the full stop in [p.~3] does not end it. The paragraph starts
// after the blank line and keeps its last line break. Both keys of the one command share span and
// context.
TEST(ExtractCiteContexts, SpanSentenceParagraphAndFile) {
  const std::string text = "Intro text.\n\nFirst claim. As shown \\citep[p.~3]{a, b}. Next one.\n";
  auto cs = extract_cite_contexts(text, "dir/f.tex");
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].file, "dir/f.tex");
  EXPECT_EQ(text.substr(cs[0].start, cs[0].end - cs[0].start), "\\citep[p.~3]{a, b}");
  EXPECT_EQ(cs[0].context.sentence, "As shown \\citep[p.~3]{a, b}.");
  EXPECT_EQ(cs[0].context.paragraph, "First claim. As shown \\citep[p.~3]{a, b}. Next one.\n");
  EXPECT_EQ(cs[1].context, cs[0].context);
  EXPECT_EQ(cs[1].start, cs[0].start);
}

// Many citations in one paragraph: each gets its own sentence, and every
// context points into the scanned text rather than holding a copy.
TEST(ExtractCiteContexts, LongParagraphSentencesAndViewsIntoTheText) {
  std::string text = "\\section{A}\nOpening words.\n\n";
  for (int i = 0; i < 300; ++i) text += "Claim " + std::to_string(i) + " holds \\cite{k" + std::to_string(i) + "}. ";
  text += "\n\n\\subsection{B}\nLast \\cite{z}.\n";
  // The text has to be complete by now: appending later could move its buffer and leave the
  // contexts pointing at freed memory.
  auto cs = extract_cite_contexts(text, "f");
  ASSERT_EQ(cs.size(), 301u);
  for (int i : {0, 1, 150, 299}) {
    EXPECT_EQ(cs[i].context.sentence,
              "Claim " + std::to_string(i) + " holds \\cite{k" + std::to_string(i) + "}.");
    // Equal addresses, not just equal text: citations of one paragraph view the same bytes.
    EXPECT_EQ(cs[i].context.paragraph.data(), cs[0].context.paragraph.data());
    EXPECT_EQ(cs[i].context.section_path, Strings{"A"});
  }
  EXPECT_GE(cs[0].context.paragraph.data(), text.data());
  EXPECT_LE(cs[0].context.paragraph.data() + cs[0].context.paragraph.size(), text.data() + text.size());
  EXPECT_EQ(cs[300].context.sentence, "Last \\cite{z}.");
  // The 300 claims take indexes 0 to 299, so this is \cite{z}, whose subsection B hangs below
  // section A.
  EXPECT_EQ(cs[300].context.section_path, (Strings{"A", "B"}));
}

// With \r between the two line feeds the blank line does not split the text, so y's paragraph is
// all of it. The same text with bare line feeds splits in two.
TEST(ExtractCiteContexts, CrlfTextIsOneParagraph) {
  const std::string text = "A \\cite{x}.\r\n\r\nB \\cite{y}.\r\n";
  auto cs = extract_cite_contexts(text, "f");
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[1].context.paragraph, text);
  const std::string lf = "A \\cite{x}.\n\nB \\cite{y}.\n";
  EXPECT_EQ(extract_cite_contexts(lf, "f")[1].context.paragraph, "B \\cite{y}.\n");
}

TEST(ExtractCiteContexts, SentenceAfterPieceWithoutLetters) {
  // The "..." between the sentences has no letters; it must neither be taken for the citing
  // sentence nor be put in front of it.
  auto cs = extract_cite_contexts("First. ... Second \\cite{x}.", "f");
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].context.sentence, "Second \\cite{x}.");
}

// TeX reads a line break inside a paragraph as a space, and a control
// symbol or the punctuation of inline math as no sentence end: the citing
// sentence is the whole one, however the author wrapped it.
TEST(ExtractCiteContexts, TheSentenceRunsAcrossLineBreaksAndMath) {
  // Punctuation inside $x = 1.5!$, \(y?\) or \[ x = 1. \] ends nothing. In "It costs \$5. Proved"
  // the escaped dollar opens no math, so the full stop after 5 does end the sentence. A heading
  // before the sentence and an \input line after it stay outside, and line breaks within it are
  // kept as written.
  struct Case {
    const char* text;
    const char* sentence;
  } cases[] = {
      {"We rely on it. Nevertheless,\ntheorem 4.6 of~\\cite{b} implies that\nthe spectrum is an interval.\n",
       "Nevertheless,\ntheorem 4.6 of~\\cite{b} implies that\nthe spectrum is an interval."},
      {"The count is $O\\!\\bigl(n^2\\bigr)$ as shown in~\\cite{b}. Next.",
       "The count is $O\\!\\bigl(n^2\\bigr)$ as shown in~\\cite{b}."},
      {"Take $x = 1.5!$ and \\(y?\\) from \\cite{b}. Then stop.", "Take $x = 1.5!$ and \\(y?\\) from \\cite{b}."},
      {"It costs \\$5. Proved in \\cite{b}. After $$a.$$ more.", "Proved in \\cite{b}."},
      {"First one.\r\nSecond \\cite{b} here.\r\n", "Second \\cite{b} here."},
      {"Ghosts are cited \\cite{b}.\n\\input{more}\n\\bibliography{refs}\n", "Ghosts are cited \\cite{b}."},
      {"\\subsection{B}\nAs shown in\n\\citet{b} we have\n\\[ x = 1. \\]\nwhich ends. Next.",
       "As shown in\n\\citet{b} we have\n\\[ x = 1. \\]\nwhich ends."},
  };
  for (const auto& c : cases) {
    // These cases have no name, so the text itself identifies a failing one.
    SCOPED_TRACE(c.text);
    auto cs = extract_cite_contexts(c.text, "f");
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].context.sentence, c.sentence);
  }
}

// A heading replaces the one at its own level and drops all deeper ones: \section*{Results} clears
// Intro, Setup and Deep. Titles are trimmed but keep inner braces. \sectionmark is no heading, and
// the unclosed \section at the end does no harm to the citations before it.
TEST(ExtractCiteContexts, SectionPaths) {
  const std::string text =
      "\\cite{pre}\n\\section{ Intro }\n\\subsection{Setup}\n\\subsubsection{Deep}\n\\cite{a}\n"
      "\\section*{Results}\\cite{b}\\subsection [s]{Skip}\\sectionmark{x}\\subsection{X {y}}\\cite{c}\n"
      "\\section{unclosed";
  auto cs = extract_cite_contexts(text, "f");
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0].context.section_path, Strings{});
  EXPECT_EQ(cs[1].context.section_path, (Strings{"Intro", "Setup", "Deep"}));
  EXPECT_EQ(cs[2].context.section_path, Strings{"Results"});
  EXPECT_EQ(cs[3].context.section_path, (Strings{"Results", "X {y}"}));

  // A heading that is commented out opens no section.
  auto commented = extract_cite_contexts("\\section{Kept}\n% \\section{Old}\n\\cite{k}\n", "f");
  ASSERT_EQ(commented.size(), 1u);
  EXPECT_EQ(commented[0].context.section_path, Strings{"Kept"});
}

// An odd run of backslashes before % escapes it, an even run does not. With three, the first %
// stays and the line is cut at the second. Unlike blank_tex_comments, this shortens the line; the
// blank before the % is kept.
TEST(StripTexComment, EscapesCountBackslashes) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {{"a % b", "a "}, {"a \\% b", "a \\% b"}, {"a \\\\% b", "a \\\\"},
               {"a \\\\\\% b % c", "a \\\\\\% b "}, {"%x", ""}, {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(strip_tex_comment(c.line), c.want) << c.line;
}

TEST(ScanCiteKeys, LineNumbersAndFile) {
  auto uses = scan_cite_keys("a\nb\n  text \\cite{k}", "paper.tex");
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(uses[0].file, "paper.tex");
  // Lines count from 1, and a last line without a line break counts too.
  EXPECT_EQ(uses[0].line, 3u);
}

}  // namespace
}  // namespace tamrow::latex_bridge
