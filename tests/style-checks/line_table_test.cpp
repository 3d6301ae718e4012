// The per-file line facts the rules share: each flag must say what the
// per-line routines (is_comment_line, BlockSkipper) say of the same line,
// and a search of the whole text must name exactly the lines that hold the
// word, so that a rule reading the table finds what reading every line
// would.
#include "style-checks/style_check.hpp"

#include "base/text.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tamrow::style {
namespace {

using testing::hits_in;
using testing::lines_of;

// Line numbers (1-based) of the lines fn picks.
template <class Fn>
std::vector<std::uint32_t> picked(std::size_t n, Fn fn) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i)
    if (fn(i)) out.push_back(line_number(i));
  return out;
}

TEST(LineTable, FlagsAgreeWithTheRoutinesEveryRuleUsedPerLine) {
  const std::string texts[] = {
      "",
      "\n",
      "plain\n% comment\n  \t% indented comment\n\xC2\xA0% after a no-break space\nx % not\n",
      "a\r\n\\begin{verbatim}\r\nhidden\r\n\\end{verbatim}\r\nshown",
      // A begin marker on a comment line still opens the block; a line with
      // both markers opens it; an end without a begin only skips itself.
      "% \\begin{verbatim}\nin\n\\end{verbatim}\\begin{verbatim}\nstill in\n\\end{verbatim}\n"
      "out\n\\end{verbatim}\nout\n",
      "\\begin{verbatim*}\nstarred is not verbatim\n\\begin{verbatim}",
      "caf\xC3\xA9\nascii\n\xE2\x80\x94\n",
      "0123456789abcdefghij\nklmnopqrstuvwxyz\xC3\xA9\n0123456789abcdef0123456789\n"
      "0123456789abcdef\xC3\xA9\xC3\xA9\n\xE2\x80\x94",
  };
  for (const auto& text : texts) {
    const Lines lines = source_lines(text);
    const LineTable table(text, lines);
    ASSERT_EQ(table.size(), lines.size()) << text;
    BlockSkipper verbatim({kBeginVerbatim}, {kEndVerbatim});
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool non_ascii = std::any_of(lines[i].begin(), lines[i].end(),
                                         [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      EXPECT_EQ(table.has(i, LineTable::kVerbatim), verbatim.skip(lines[i])) << text << " line " << i;
      EXPECT_EQ(table.has(i, LineTable::kComment), is_comment_line(lines[i])) << text << " line " << i;
      EXPECT_EQ(table.has(i, LineTable::kNonAscii), non_ascii) << text << " line " << i;
    }
  }
}

// Blocks of several kinds at once: a begin of one kind and an end of
// another close each other, as they do for BlockSkipper over all markers.
TEST(LineTable, BlocksOfSeveralEnvironmentsFollowTheBlockHabit) {
  const std::string texts[] = {
      "a\n\\begin{lstlisting}\n\"x\"\n\\end{lstlisting}\nb\n",
      "\\begin{tikzpicture}\nin\n\\end{tikzcd}\nout\n\\end{tikzpicture}\nout\n",
      "\\begin{verbatim}\\end{verbatim}\nin\n\\begin{lstlisting}\nin\n\\end{lstlisting}\nout",
      "\\begin{figure}\nnot a block\n\\end{figure}\n\\begin{tikzcd}\nopen to the end\nstill",
      "no blocks\nat all\n",
  };
  const std::initializer_list<std::string_view> blocks = {"verbatim", "lstlisting", "tikzpicture",
                                                          "tikzcd"};
  for (const auto& text : texts) {
    const Lines lines = source_lines(text);
    const LineTable table(text, lines);
    std::vector<std::uint8_t> marks(lines.size(), 0);
    table.mark_blocks(blocks, 4, marks);
    BlockSkipper skipper({"\\begin{verbatim}", "\\begin{lstlisting}", "\\begin{tikzpicture}",
                          "\\begin{tikzcd}"},
                         {"\\end{verbatim}", "\\end{lstlisting}", "\\end{tikzpicture}",
                          "\\end{tikzcd}"});
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(marks[i] == 4, skipper.skip(lines[i])) << text << " line " << i;
  }
}

TEST(LineTable, WholeTextSearchNamesEachLineThatHoldsTheWordOnce) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view needle;
    bool folded;
    std::vector<std::uint32_t> lines;
  };
  const Case cases[] = {
      {"first and last byte", "---x\nnone\nx---", "---", false, {1, 3}},
      {"twice on a line, once reported", "------ and ---\n--\n---\n", "---", false, {1, 3}},
      {"just before a carriage return", "x---\r\ny\r\n---", "---", false, {1, 3}},
      {"just after a line break", "ab\nbc\n", "bc", false, {2}},
      {"empty lines between", "\n\nhonest\n\n", "honest", false, {3}},
      {"case kept when not folded", "Honest\nhonest\n", "honest", false, {2}},
      {"ASCII case folded", "HONEST\nhOnEsTy\ndishonest\nhon est\n", "honest", true, {1, 2, 3}},
      {"only ASCII letters fold", "\xC3\x84honest\n", "\xC3\xA4honest", true, {}},
      {"no final line feed", "x\n\\numverify", "\\numverify", false, {2}},
  };
  for (const auto& c : cases) {
    const Lines lines = source_lines(c.text);
    const LineTable table(c.text, lines);
    std::vector<std::uint32_t> got;
    table.each_line_holding(c.needle, c.folded,
                            [&](std::size_t i) { got.push_back(line_number(i)); });
    EXPECT_EQ(got, c.lines) << c.name;
    // The same lines as the per-line tests would pick.
    EXPECT_EQ(got, picked(lines.size(), [&](std::size_t i) {
                return c.folded ? contains_folded(lines[i], c.needle) : contains(lines[i], c.needle);
              }))
        << c.name;
  }
}

// The search looks at many places at once; a word must be found at every
// place, near the ends of the text and of its lines, and a near miss never.
TEST(LineTable, WholeTextSearchFindsTheWordAtEveryPlace) {
  const std::string_view needles[] = {"\\cite{", "ab", "---", "\\begin{proof}"};
  for (auto needle : needles) {
    for (std::size_t size = 0; size < 70; ++size) {
      for (std::size_t at = 0; at <= size; ++at) {
        // Filler made of the needle's own bytes (a near miss: the needle with
        // its last byte changed) and line breaks every 23 bytes.
        std::string text;
        for (std::size_t i = 0; i < size; ++i)
          text.push_back(i % 23 == 22 ? '\n' : needle[i % (needle.size() - 1)]);
        text.insert(at, needle);
        const Lines lines = source_lines(text);
        const LineTable table(text, lines);
        std::vector<std::uint32_t> got;
        table.each_line_holding(needle, false,
                                [&](std::size_t i) { got.push_back(line_number(i)); });
        const auto want = picked(lines.size(), [&](std::size_t i) { return contains(lines[i], needle); });
        ASSERT_EQ(got, want) << "needle " << needle << " in " << text;
        ASSERT_FALSE(want.empty());
        // Folded: every other letter of the text in capitals, the needle
        // given in lower case.
        std::string upper = text;
        for (std::size_t i = 0; i < upper.size(); i += 2)
          if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 32);
        const Lines upper_lines = source_lines(upper);
        const LineTable upper_table(upper, upper_lines);
        std::vector<std::uint32_t> folded;
        upper_table.each_line_holding(needle, true,
                                      [&](std::size_t i) { folded.push_back(line_number(i)); });
        ASSERT_EQ(folded, want) << "folded needle " << needle << " in " << upper;
        for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(upper_table.lowered(i), text::to_lower(lines[i]));
      }
    }
  }
}

TEST(LineTable, EnvironmentMarkersAreFoundWhereverTheyStand) {
  const std::string text =
      "\\begin{proof}\\end{proof}\n"
      "\\begin{proof*}\n"
      "x \\begin{proof}[Sketch]\n"
      "\\end{proo\n"
      "\\begin{\n"
      "  \\end{proof} \\begin{lemma}\n";
  const Lines lines = source_lines(text);
  const LineTable table(text, lines);
  std::vector<std::uint8_t> marks(lines.size(), 0);
  table.mark_environment("proof", 1, 2, marks);
  EXPECT_EQ(marks, (std::vector<std::uint8_t>{3, 0, 1, 0, 0, 2}));
  // Every marker in text order, with the rest of its line.
  std::vector<std::string> seen;
  for (const auto& e : table.environments())
    seen.push_back(std::to_string(line_number(e.line)) + (e.ends ? " end " : " begin ") +
                   std::string(e.after));
  EXPECT_EQ(seen, (std::vector<std::string>{"1 begin proof}\\end{proof}", "1 end proof}",
                                            "2 begin proof*}", "3 begin proof}[Sketch]",
                                            "4 end proo", "5 begin ", "6 end proof} \\begin{lemma}",
                                            "6 begin lemma}"}));
}

// The rules look only at lines the table picks by a word; these lines hold
// the word only in a form that a byte search does not see, and must still
// be found.
TEST(LineTable, RulesStillSeeWhatOnlyUnicodeCaseRulesMatch) {
  // U+017F LATIN SMALL LETTER LONG S is "s" to a case-blind pattern.
  const std::string long_s = "\xC5\xBF";
  EXPECT_EQ(lines_of(hits_in(*make_rigour_banned(),
                             "\\begin{theorem}\nLet f be " + long_s + "uitable.\nfor " + long_s +
                                 "ome x\n\\end{theorem}\n")),
            (std::vector<std::uint32_t>{2, 3}));
  // U+212A KELVIN SIGN lowers to "k": lines that are not ASCII are lowered
  // with the full Unicode rules.
  EXPECT_EQ(lines_of(hits_in(*make_proof_sketches(),
                             "\\begin{proof}\nWe s\xE2\x84\xAA" "etch the proof.\n\\end{proof}\n")),
            (std::vector<std::uint32_t>{2}));
}

}  // namespace
}  // namespace tamrow::style

namespace tamrow::style {
namespace {

// Cut on several threads, a text comes out in the same lines as cut on one,
// wherever its stretches happen to end: at a line feed, inside a CR LF pair,
// on a text that ends with no line feed, or with blank lines only.
TEST(LineCut, SeveralThreadsCutTheSameLines) {
  const std::string mb(std::size_t{1} << 20, 'x');
  const std::string cases[] = {
      mb + "\r\n" + mb + "\n\n" + mb + "\r\n" + mb + "tail",
      mb + "\n" + mb + "\n" + mb + "\n" + mb + "\n",
      std::string(std::size_t{3} << 20, '\n'),
      mb + mb + mb,
      "short\r\ntext\n",
  };
  for (const auto& text : cases) {
    for (const std::size_t threads : {1, 2, 3, 4, 9}) {
      Lines one, several;
      cut_lines(text, one);
      cut_lines(text, several, threads);
      ASSERT_EQ(several.size(), one.size()) << text.size() << " bytes on " << threads << " threads";
      for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(several[i].data(), one[i].data()) << "line " << i;
        ASSERT_EQ(several[i].size(), one[i].size()) << "line " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tamrow::style
