/*
 * Puts one command at a time into the same sentence and checks that four ways of reading it agree
 * on its keys: the contexts, the key scan, the occurrences, and the command search followed by
 * citation_keys. A table supplies the commands, among them texts that must not count as citations.
 * Two further tests cover the ground below that, the matching of braces and brackets and the
 * blanking of comments.
 */
#include "latex-bridge/cite_commands.hpp"
#include "latex-bridge/citations.hpp"
#include "latex-bridge/cite_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrow::latex_bridge {
namespace {

using Strings = std::vector<std::string>;

struct CommandCase {
  const char* name;
  std::string text;  // one citation in a sentence, unless `keys` is empty
  // The name without its backslash but with its star, as the scans report it.
  std::string command;
  // In source order, across all key lists of a multi-citation. Empty means that every scan must
  // find nothing, and command is then not compared.
  Strings keys;
};

class CitationCommands : public ::testing::TestWithParam<CommandCase> {};

// Every scan reads a command the same way: the contexts, the key scan, the
// citing sentence (which loses the whole command) and the search for
// commands itself.
TEST_P(CitationCommands, EveryScanReadsTheCommand) {
  const auto& c = GetParam();
  // The in_a_comment text ends in a line break, so "well." falls on the next line, outside the
  // comment.
  const std::string text = "We know " + c.text + " well.";

  Strings contexts;
  for (const auto& ctx : extract_cite_contexts(text, "f.tex")) {
    contexts.push_back(ctx.key);
    EXPECT_EQ(ctx.command, c.command);
    // The span runs from the backslash to the last closing brace, optional arguments included.
    // Each key has its own context, so the two keys of \cite{a,% first and b} both give this same
    // span.
    EXPECT_EQ(text.substr(ctx.start, ctx.end - ctx.start), c.text);
  }
  // When nothing is found the loop body never runs, so this comparison is what checks the cases
  // without keys.
  EXPECT_EQ(contexts, c.keys);

  Strings uses;
  for (const auto& use : scan_cite_keys(text, "f.tex")) {
    uses.push_back(use.key);
    EXPECT_EQ(use.command, c.command);
  }
  EXPECT_EQ(uses, c.keys);

  const auto occurrences = collect_cite_occurrences(text, "f.tex");
  if (c.keys.empty()) {
    EXPECT_TRUE(occurrences.empty());
  } else {
    // Contexts and uses come one per key, occurrences one per command: \citep*[see][p.~5]{a,b}
    // gives two of the former and one of the latter.
    ASSERT_EQ(occurrences.size(), 1u);
    EXPECT_EQ(occurrences[0].keys, c.keys);
    EXPECT_EQ(occurrences[0].sentence, "We know well.");
    EXPECT_EQ(occurrences[0].macro_name, c.command);
  }

  Strings found;
  for (const auto& cmd : find_citation_commands(text))
    for (auto& k : citation_keys(text, cmd)) found.push_back(std::move(k));
  EXPECT_EQ(found, c.keys);
}

// The names become test names, which googletest requires to be unique and free of blanks and
// punctuation, hence cite_star for \cite*. In the key list a comment swallows its line break too,
// so ab%, a line break and cd make the single key abcd. Up to two optional arguments may precede a
// key list; a third makes the whole text no citation.
INSTANTIATE_TEST_SUITE_P(
    Table, CitationCommands,
    ::testing::Values(
        CommandCase{"cite", "\\cite{a}", "cite", {"a"}},
        CommandCase{"cite_star", "\\cite*{a}", "cite*", {"a"}},
        CommandCase{"citep_two_optionals", "\\citep[e.g.,][]{A1}", "citep", {"A1"}},
        CommandCase{"citep_one_optional", "\\citep[p.~2]{A5}", "citep", {"A5"}},
        CommandCase{"citep_star_two_optionals", "\\citep*[see][p.~5]{a,b}", "citep*", {"a", "b"}},
        CommandCase{"citet_star", "\\citet*{a}", "citet*", {"a"}},
        CommandCase{"Citet", "\\Citet{a}", "Citet", {"a"}},
        CommandCase{"Citep", "\\Citep[see]{a}", "Citep", {"a"}},
        CommandCase{"citealt", "\\citealt{a}", "citealt", {"a"}},
        CommandCase{"citealp_star", "\\citealp*[cf.][]{a}", "citealp*", {"a"}},
        CommandCase{"citenum", "\\citenum{a}", "citenum", {"a"}},
        CommandCase{"citeauthor", "\\citeauthor{a}", "citeauthor", {"a"}},
        CommandCase{"citeauthor_star", "\\citeauthor*{a}", "citeauthor*", {"a"}},
        CommandCase{"Citeauthor", "\\Citeauthor{a}", "Citeauthor", {"a"}},
        CommandCase{"citeyear", "\\citeyear{a}", "citeyear", {"a"}},
        CommandCase{"citeyearpar", "\\citeyearpar{a}", "citeyearpar", {"a"}},
        CommandCase{"nocite", "\\nocite{*}", "nocite", {"*"}},
        CommandCase{"footcite", "\\footcite[12]{a}", "footcite", {"a"}},
        CommandCase{"footcitetext", "\\footcitetext{a}", "footcitetext", {"a"}},
        CommandCase{"textcite", "\\textcite{a}", "textcite", {"a"}},
        CommandCase{"Textcite", "\\Textcite{a}", "Textcite", {"a"}},
        CommandCase{"parencite", "\\parencite[see][10]{a}", "parencite", {"a"}},
        CommandCase{"Parencite", "\\Parencite{a}", "Parencite", {"a"}},
        CommandCase{"parencite_star", "\\parencite*{a}", "parencite*", {"a"}},
        CommandCase{"autocite", "\\autocite{a}", "autocite", {"a"}},
        CommandCase{"Autocite", "\\Autocite[][3]{a}", "Autocite", {"a"}},
        CommandCase{"smartcite", "\\smartcite{a}", "smartcite", {"a"}},
        CommandCase{"supercite", "\\supercite{a}", "supercite", {"a"}},
        CommandCase{"fullcite", "\\fullcite{a}", "fullcite", {"a"}},
        CommandCase{"footfullcite", "\\footfullcite{a}", "footfullcite", {"a"}},
        CommandCase{"citetitle", "\\citetitle{a}", "citetitle", {"a"}},
        CommandCase{"multi_citation", "\\textcites[see][1]{a}[2]{b,c}", "textcites", {"a", "b", "c"}},
        CommandCase{"multi_citation_parens", "\\parencites{a}{b}", "parencites", {"a", "b"}},
        CommandCase{"blanks_and_a_line_break_between_parts", "\\citep [see]\n [p.~5] {a}", "citep", {"a"}},
        CommandCase{"optional_argument_with_braces", "\\citep[{see [x]}][]{a}", "citep", {"a"}},
        CommandCase{"comment_inside_key_list", "\\cite{a,% first\n  b}", "cite", {"a", "b"}},
        CommandCase{"comment_joins_a_key_over_lines", "\\cite{ab%\ncd}", "cite", {"abcd"}},
        // Not citations: another command, a name that only begins like
        // one, a command without its key list, three optional arguments.
        CommandCase{"citex_is_no_citation", "\\citex{a}", "", {}},
        CommandCase{"CITE_is_no_citation", "\\CITE{a}", "", {}},
        CommandCase{"no_key_list", "\\citep[see]", "", {}},
        CommandCase{"unclosed_optional", "\\citep[see{a}", "", {}},
        CommandCase{"three_optionals", "\\citep[a][b][c]{a}", "", {}},
        CommandCase{"escaped_brace_does_not_close", "\\cite{a\\}", "", {}},
        CommandCase{"in_a_comment", "% \\cite{a}\n", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TexGroups, MatchesBracesAndOptionalArguments) {
  // Offsets: `[` at 8 and 14, the last `{` at 19.
  const std::string_view s = "{a{b}\\{}[x{]}][y\n\n]{";
  // An end is the offset just past the closing character, and npos means there is none. The group
  // at 0 closes at 7 and so ends at 8; the bracket at 8 skips the ] at 11, which lies in braces,
  // and closes at 13.
  const TexGroups g{s};
  EXPECT_EQ(g.brace_end(0), 8u);  // the escaped brace is text
  EXPECT_EQ(g.brace_end(2), 5u);
  EXPECT_EQ(g.bracket_end(8), 14u);  // the `]` inside braces is not its end
  EXPECT_EQ(g.bracket_end(14), std::string_view::npos);  // a blank line ends no optional argument
  EXPECT_EQ(g.brace_end(19), std::string_view::npos);
  EXPECT_EQ(g.brace_end(1), std::string_view::npos);  // no brace there
}

// Comment characters become blanks one for one and line breaks stay, so offsets into the result
// also fit the source. The % after a single backslash is text; after two it starts a comment,
// because the backslashes pair up.
TEST(BlankTexComments, KeepsOffsetsAndEscapes) {
  EXPECT_EQ(blank_tex_comments("a % b\n50\\% c\\\\%d"), "a    \n50\\% c\\\\  ");
}

}  // namespace
}  // namespace tamrow::latex_bridge
