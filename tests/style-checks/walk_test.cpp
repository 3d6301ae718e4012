/*
 * Checks which files the LaTeX source walk hands to its callback, and how a text is cut into lines
 * and skipped blocks. The walk tests write files into a Project and compare the names or paths
 * that come back. The line tests pass in-memory strings straight to the helpers and need no files.
 * The last test runs a whole check over one text, to show that skipped lines still count in the
 * numbering.
 */
#include "style-checks/style_check.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tamrow::style {
namespace {

using testing::Project;

// Returns the visited paths relative to the latex directory. A set compares equal whatever order
// the walk took, so the tests do not depend on directory order.
std::set<std::string> walked_names(const Project& p) {
  std::set<std::string> out;
  walk_tex_sources(p.root() / "latex", [&](const Path& file, std::string_view) {
    out.insert(file.lexically_relative(p.root() / "latex").string());
  });
  return out;
}

TEST(TexSourceWalk, TakesOnlyReadableUtf8FilesWithTheTexExtension) {
  Project p;
  p.tex("a.tex", "x");
  p.tex("a.b.tex", "x");
  p.tex("sub/deep/c.tex", "x");
  p.tex("sec.TEX", "x");
  // A name whose only dot comes first has an empty extension in std::filesystem, so this file does
  // not count, while a.b.tex does because only its last suffix is looked at.
  p.tex(".tex", "x");
  p.tex("notes.tex.bak", "x");
  // 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it here, so the text is not
  // valid UTF-8.
  p.tex("latin1.tex", "caf\xE9");
  std::filesystem::create_directories(p.root() / "latex/dir.tex");
  EXPECT_EQ(walked_names(p), (std::set<std::string>{"a.tex", "a.b.tex", "sub/deep/c.tex"}));
}

// One directory that cannot be listed (a tool's cache owned by another
// user, say) is passed over and named; everything else is still read.
TEST(TexSourceWalk, UnreadableDirectoryIsPassedOverAndNamed) {
  Project p;
  p.tex("a.tex", "x");
  p.tex("z/b.tex", "x");
  // Declared after the project, so it is destroyed first and takes its chain down while the
  // project still exists.
  testing::UnlistableDir cache(p.root() / "latex/_minted-main");
  EXPECT_EQ(walked_names(p), (std::set<std::string>{"a.tex", "z/b.tex"}));
  std::vector<std::string> skipped;
  EXPECT_EQ(tex_source_paths(p.root() / "latex", &skipped).size(), 2u);
  ASSERT_EQ(skipped.size(), 1u);
  // The path named lies somewhere down the chain, hence a search for the part that is known.
  EXPECT_NE(skipped[0].find("_minted-main"), std::string::npos) << skipped[0];
}

TEST(TexSourceWalk, MissingRootYieldsNothing) {
  Project p;
  EXPECT_TRUE(walked_names(p).empty());
}

TEST(TexSourceWalk, YieldsTheRootJoinedPathAndTheText) {
  Project p;
  p.tex("ch/one.tex", "body\n");
  std::vector<std::pair<Path, std::string>> seen;
  walk_tex_sources(p.root() / "latex", [&](const Path& f, std::string_view t) {
    // Copied, so the checks below do not depend on how long the walk keeps the text alive.
    seen.emplace_back(f, std::string(t));
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, p.root() / "latex" / "ch" / "one.tex");
  EXPECT_EQ(seen[0].second, "body\n");
}

TEST(TexSourceWalk, ReadsFileLinksButDoesNotEnterDirectoryLinks) {
  Project p;
  p.write("elsewhere/x.tex", "x");
  p.write("elsewhere/inner/y.tex", "y");
  std::filesystem::create_directories(p.root() / "latex");
  std::filesystem::create_symlink(p.root() / "elsewhere/x.tex", p.root() / "latex/linked.tex");
  std::filesystem::create_directory_symlink(p.root() / "elsewhere/inner", p.root() / "latex/dir");
  EXPECT_EQ(walked_names(p), (std::set<std::string>{"linked.tex"}));
}

TEST(SourceLines, CutsAtLineFeedsDroppingCarriageReturns) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  // A line feed ends a line and does not open another: "a\n" is one line, "a\n\n" is "a" and an
  // empty one.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(source_lines(c.text), c.lines) << c.text;
}

// A text long enough that its line feeds fall everywhere within blocks of
// bytes read together, and lines of every length up to a few blocks.
TEST(SourceLines, LongTextsAreCutLikeShortOnes) {
  std::string text;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < 200; ++i) {
    std::string line(i % 41, static_cast<char>('a' + i % 26));
    // From three characters up the middle is never the last position (length 3 gives index 1), so
    // this '\r' cannot land before the line feed and be dropped.
    if (i % 5 == 1 && line.size() >= 3) line[line.size() / 2] = '\r';  // a lone '\r' stays
    want.push_back(line);
    text += line;
    text += i % 3 == 0 ? "\r\n" : "\n";
  }
  text += "tail\r";  // no line feed: the '\r' stays
  want.push_back("tail\r");
  const auto lines = source_lines(text);
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << "line " << i;
}

TEST(LineRules, CommentLinesAreThoseWhoseFirstNonBlankIsPercent) {
  EXPECT_TRUE(is_comment_line("% x"));
  EXPECT_TRUE(is_comment_line("  \t%x"));
  EXPECT_TRUE(is_comment_line("\xE2\x80\x83%x"));  // em space is white space
  EXPECT_FALSE(is_comment_line("text % comment"));
  EXPECT_FALSE(is_comment_line(""));
  EXPECT_FALSE(is_comment_line("\\%"));
}

TEST(LineRules, BlockSkipperSharesOneFlagAcrossMarkers) {
  BlockSkipper b({"\\begin{verbatim}", "\\begin{lstlisting}"},
                 {"\\end{verbatim}", "\\end{lstlisting}"});
  struct Step {
    std::string_view line;
    bool skipped;
  };
  // The steps share one skipper, so their order matters: each result depends on the flag left by
  // the lines before it.
  const Step steps[] = {
      {"prose", false},
      {"\\end{verbatim} stray", true},  // an end marker outside a block is skipped
      {"after", false},
      {"\\begin{verbatim}\\end{verbatim}", true},  // both on one line opens a block
      {"inside", true},
      {"\\end{lstlisting}", true},  // any end marker closes any block
      {"out again", false},
  };
  for (const auto& s : steps) EXPECT_EQ(b.skip(s.line), s.skipped) << s.line;
}

TEST(LineRules, LineNumbersSaturateAt32Bits) {
  EXPECT_EQ(line_number(0), 1u);
  EXPECT_EQ(line_number(4294967294u), 4294967295u);
  // Narrowing 2^40 + 1 to 32 bits would give 1; the result must stick at the maximum.
  EXPECT_EQ(line_number(std::size_t{1} << 40), 4294967295u);
}

TEST(LineRules, FindingsKeepCountingThroughSkippedBlocks) {
  std::string text = "\\begin{verbatim}\n";
  for (int i = 0; i < 8; ++i) text += "--- inside\n";
  text += "\\end{verbatim}\n--- after\n";
  EXPECT_EQ(testing::lines_of(testing::hits_in(*make_em_dashes(), text)),
            std::vector<std::uint32_t>{11});
}

}  // namespace
}  // namespace tamrow::style
