/*
 * Checks the tokenizer and the brace matcher used to read LaTeX. Token lists are rendered as short
 * strings, so a table row can state the expected kinds and texts in one line. A separate test
 * checks the byte spans, which that rendering leaves out, and the last one calls match_brace_group
 * directly at chosen positions.
 */
#include "latex-bridge/latex_extract/tokens.hpp"

#include <gtest/gtest.h>

namespace tamrow::latex_bridge {
namespace {

using K = LatexTokenKind;

// Compact rendering of a token list, e.g. "Command(begin) Text( ) Group(x)".
std::string render(const std::vector<LatexToken>& tokens) {
  // Indexed by the numeric value of the kind, so the names must follow the order of the
  // enumerators; a new kind needs its name at the same place.
  static const char* names[] = {"Command", "Group", "Begin", "End", "BracketOpen",
                                "BracketClose", "DD", "Comment", "Text"};
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ' ';
    out += names[static_cast<int>(t.kind)];
    // Tells absent text from empty text: a double dollar renders as DD, a lone trailing backslash
    // as Command().
    if (t.text) out += "(" + *t.text + ")";
  }
  return out;
}

struct TokCase {
  const char* name;
  std::string text;
  std::string want;
};

class Tokenize : public ::testing::TestWithParam<TokCase> {};

TEST_P(Tokenize, Renders) { EXPECT_EQ(render(tokenize_latex(GetParam().text)), GetParam().want); }

// An escape takes one character, so in \$$ the first dollar belongs to the command and the second
// is plain text rather than half of a display delimiter. For a non-ASCII character it takes all of
// its bytes. A blank after \begin prevents a Begin token, and a comment leaves the line feed to
// the text after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tokenize,
    ::testing::Values(
        TokCase{"empty", "", ""},
        TokCase{"inline_math_is_text", "a $x$ b", "Text(a $x$ b)"},
        TokCase{"double_dollar", "$$x$$", "DD Text(x) DD"},
        TokCase{"begin_with_blank_is_command", "\\begin {equation}", "Command(begin) Text( ) Group(equation)"},
        TokCase{"environment", "\\begin{align*}x\\end{align*}", "Begin(align*) Text(x) End(align*)"},
        TokCase{"line_break_with_length", "\\\\[2pt]", "Command(\\) Text([2pt])"},
        TokCase{"escaped_dollar", "\\$$", "Command($) Text($)"},
        TokCase{"bracket_math", "\\[x\\]", "BracketOpen Text(x) BracketClose"},
        TokCase{"comment_stops_at_line_feed", "a%c $$\nb", "Text(a) Comment(%c $$) Text(\nb)"},
        TokCase{"escaped_percent", "50\\% x", "Text(50) Command(%) Text( x)"},
        TokCase{"group_is_opaque", "{\\label{a} $$}", "Group(\\label{a} $$)"},
        TokCase{"escaped_brace_in_group", "{a\\}b}c", "Group(a\\}b) Text(c)"},
        TokCase{"unbalanced_brace_is_text", "x{y", "Text(x{y)"},
        TokCase{"unbalanced_braces_are_one_run", "x{{y{", "Text(x{{y{)"},
        TokCase{"command_name_stops_at_star", "\\section*{A}", "Command(section) Text(*) Group(A)"},
        TokCase{"non_ascii_control_symbol", "\\\xC3\xA9x", "Command(\xC3\xA9) Text(x)"},
        TokCase{"lone_trailing_backslash", "a\\", "Text(a) Command()"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tokenize, SpansAddressTheSource) {
  const std::string text = "ab\\label{x} %c\n$$";
  auto tokens = tokenize_latex(text);
  // The seven are ab, \label, {x}, the blank, the comment, the line feed and the double dollar.
  ASSERT_EQ(tokens.size(), 7u);
  std::string rebuilt;
  // Joining the spans must give back the source, which proves that they leave no gap and do not
  // overlap.
  for (const auto& t : tokens) rebuilt += text.substr(t.start, t.end - t.start);
  EXPECT_EQ(rebuilt, text);
  EXPECT_EQ(tokens[1].kind, K::Command);
  EXPECT_EQ(tokens[1].start, 2u);
  // The command's span includes its backslash: \label has six characters, from 2 up to but not
  // including 8.
  EXPECT_EQ(tokens[1].end, 8u);
}

TEST(MatchBraceGroup, Cases) {
  auto g = match_brace_group("x{a{b}\\}c}d", 1);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->content, "a{b}\\}c");
  // The inner pair is balanced and the escaped brace at 7 is skipped, so the group closes at 9 and
  // end is one past it.
  EXPECT_EQ(g->end, 10u);
  EXPECT_FALSE(match_brace_group("x{a", 1));
  EXPECT_FALSE(match_brace_group("x{a", 0));       // not at a brace
  EXPECT_FALSE(match_brace_group("{a\\}", 0));     // escaped closer does not close
  EXPECT_FALSE(match_brace_group("{a\\", 0));      // lone trailing backslash
  EXPECT_FALSE(match_brace_group("{", 5));         // out of range
  auto pct = match_brace_group("{a%}", 0);          // `%` means nothing in a group
  ASSERT_TRUE(pct);
  EXPECT_EQ(pct->content, "a%");
}

}  // namespace
}  // namespace tamrow::latex_bridge
