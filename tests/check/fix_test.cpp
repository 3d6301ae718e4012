#include "check/fix.hpp"

#include "base/files.hpp"
#include "check/run.hpp"
#include "rag/child.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tamrow::check {
namespace {

using tamrow::testing::TempDir;

// A text, what the fix makes of it and how many fixes it counts.
struct FixCase {
  std::string in;
  std::string out;
  std::size_t fixes;
};

template <class Fix>
void expect_fixes(const std::vector<FixCase>& cases, Fix&& fix) {
  for (const auto& c : cases) {
    const FixedLine r = fix(c.in);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.fixes, c.fixes) << c.in;
  }
}

TEST(FixLine, RewritesByTheTable) {
  const std::vector<FixCase> cases = {
      {"a---b \xE2\x80\x94 c \"d\" \\\"e", "a, b, c ``d'' \\\"e", 4},
      // A spaced dash takes its blanks with it; one that ends the line
      // leaves the line break as the space, one before a comment keeps its
      // blank, one before a command gets one.
      {"A --- spaced", "A, spaced", 1},
      {"ends---", "ends,", 1},
      {"ends --- % note", "ends, % note", 1},
      {"word---\\cite{k} next", "word, \\cite{k} next", 1},
      // Four dashes or more are no em dash: the run stays as written.
      {"----", "----", 0},
      {"a ---- b----- and c---d", "a ---- b----- and c, d", 1},
      {"sigma-algebra and Q-tensor, P-tensor, N-body, Sigma-model",
       "\\(\\sigma\\)-algebra and $Q$-tensor, $P$-tensor, $N$-body, $\\Sigma$-model", 5},
      {"already $Q$-tensor and \\(\\sigma\\)-algebra", "already $Q$-tensor and \\(\\sigma\\)-algebra", 0},
      // Only where the rule reports a prefix: after a separator, as a whole word.
      {"Q-tensors aQ-tensor \\emph{Q-tensor}", "Q-tensors aQ-tensor \\emph{$Q$-tensor}", 1},
      {"\"a\" \"b", "``a'' ``b", 3},
      {"plain", "plain", 0},
      // A quotation opened the LaTeX way and closed with a straight quote.
      {"``word\" and ``two\"", "``word'' and ``two''", 2},
      {"``word\" then \"next\"", "``word'' then ``next''", 3},
  };
  expect_fixes(cases, [](const std::string& in) { return fix_line(in); });
}

// Only prose is rewritten: link targets, inline code, escaped characters
// and comments keep every character.
TEST(FixLine, LeavesWhatIsNotProse) {
  const std::vector<FixCase> cases = {
      {"see \\url{http://x.org/a---b?q=\"1\"} now---", "see \\url{http://x.org/a---b?q=\"1\"} now,", 1},
      // Typewriter text, file names and keys, as the rules exempt them.
      {"\\texttt{\"x\"} and \"y\"", "\\texttt{\"x\"} and ``y''", 2},
      {"\\includegraphics[width=2cm]{\"my file\".pdf}", "\\includegraphics[width=2cm]{\"my file\".pdf}", 0},
      {"\\label{sec---a} \\eqref{e---1} \\citep[p.~2]{x---y}", "\\label{sec---a} \\eqref{e---1} \\citep[p.~2]{x---y}", 0},
      {"\\href{https://x.org/Q-tensor---v2}{the Q-tensor---page}",
       "\\href{https://x.org/Q-tensor---v2}{the $Q$-tensor, page}", 2},
      {"\\href {a---b}{c}", "\\href {a---b}{c}", 0},
      {"\\nolinkurl{a---b} \\path{N-body---x}", "\\nolinkurl{a---b} \\path{N-body---x}", 0},
      {"type \\verb|a---\"b\"| or \\verb+x---+ then \"q\"",
       "type \\verb|a---\"b\"| or \\verb+x---+ then ``q''", 2},
      {"\\verb*|\"a\"| and \\lstinline[style=x]!\"b\"---! and \\lstinline{c---}",
       "\\verb*|\"a\"| and \\lstinline[style=x]!\"b\"---! and \\lstinline{c---}", 0},
      {"\\verb|never closed \"x\"", "\\verb|never closed \"x\"", 0},
      {"text---here % a---b \"c\"", "text, here % a---b \"c\"", 1},
      {"50\\% of \"x\" % \"y\"", "50\\% of ``x'' % \"y\"", 2},
      {"a\\\\% \"comment\"", "a\\\\% \"comment\"", 0},
      {"hy\\---phen", "hy\\---phen", 0},
      {"\\url{unclosed---", "\\url{unclosed---", 0},
  };
  expect_fixes(cases, [](const std::string& in) { return fix_line(in); });
}

// Where '"' is a babel shorthand, "a, "s and "` are letters and quotes of
// the language: no straight quote is rewritten, and a dash after a "-
// shorthand is not taken for an em dash.
TEST(FixLine, BabelShorthandsStayWhenTheLanguageMakesThemActive) {
  const FixOptions german{.babel_shorthands = true};
  const std::vector<FixCase> cases = {
      {"Gr\"o\"se, Stra\"se, \"`Zitat\"' und \"a", "Gr\"o\"se, Stra\"se, \"`Zitat\"' und \"a", 0},
      {"Wort\"---Wort", "Wort\"---Wort", 0},
      {"ein---Strich und der Q-tensor", "ein, Strich und der $Q$-tensor", 2},
      {"\"Q-tensor\"", "\"Q-tensor\"", 0},
  };
  expect_fixes(cases, [&](const std::string& in) { return fix_line(in, german); });
  // Without the language, "` and "' are still German quotation marks (the
  // language may be set where the fix cannot see it: a package of the
  // project's own, polyglossia), never straight quotes to rewrite; a plain
  // pair of straight quotes is.
  const auto plain = fix_line("\"`Zitat\"' und \"x\"");
  EXPECT_EQ(plain.text, "\"`Zitat\"' und ``x''");
  EXPECT_EQ(plain.fixes, 2u);
}

// Math is no prose: "---" there is three minus signs, '"' no quotation and
// "N-body" a difference; none of them is rewritten, whatever delimits the
// math, and what only looks like a delimiter opens none.
TEST(FixLine, LeavesMathAsWritten) {
  const std::vector<FixCase> cases = {
      {"$a = \"b\"$ and \"c\"", "$a = \"b\"$ and ``c''", 2},
      {"\\(x---y\\) and \\[ \"z\" \\] then---", "\\(x---y\\) and \\[ \"z\" \\] then,", 1},
      {"$$N-body \"q\"$$ N-body", "$$N-body \"q\"$$ $N$-body", 1},
      {"\\begin{equation} a---b \\end{equation} x---y", "\\begin{equation} a---b \\end{equation} x, y", 1},
      {"$a$$b---c$ d---e", "$a$$b---c$ d, e", 1},
      // An escaped dollar, a line break with its spacing and inline code
      // open no math.
      {"costs \\$5, \"cheap\"", "costs \\$5, ``cheap''", 2},
      {"a\\\\[2pt] \"x\"", "a\\\\[2pt] ``x''", 2},
      {"\\verb|$| \"x\" $\"y\"$", "\\verb|$| ``x'' $\"y\"$", 2},
  };
  expect_fixes(cases, [](const std::string& in) { return fix_line(in); });
}

// A whole source: math and quotations are followed from line to line, and
// both end with their paragraph.
TEST(FixSource, FollowsMathAndQuotationsAcrossLines) {
  const std::vector<FixCase> cases = {
      {"\\begin{align}\n  f &= \"g\" --- h \\\\\n\\end{align}\nthen---\n",
       "\\begin{align}\n  f &= \"g\" --- h \\\\\n\\end{align}\nthen,\n", 1},
      {"Open $a +\n\"b\"$ \"c\"\n", "Open $a +\n\"b\"$ ``c''\n", 2},
      {"\\[\n a---b\n\\]\n", "\\[\n a---b\n\\]\n", 0},
      // A closing quote at the start of a line closes the quotation opened
      // on the line before.
      {"He said \"this is\n\" and left.\n", "He said ``this is\n'' and left.\n", 2},
      {"a \"quote\n% aside \"x\"\nends\" here\n", "a ``quote\n% aside \"x\"\nends'' here\n", 2},
      // A quotation or math left open ends with its paragraph.
      {"An \"open\n\n\"new\"\n", "An ``open\n\n``new''\n", 3},
      {"$ unclosed\n\n\"q\"\n", "$ unclosed\n\n``q''\n", 2},
      {"a\r\n\r\nb---c", "a\n\nb, c", 1},
  };
  expect_fixes(cases, [](const std::string& in) { return fix_source(in); });
}

class ApplyFixes : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("TAMROW_LATEX_ROOT"); }
  TempDir dir;
};

TEST_F(ApplyFixes, RewritesOnlyUnprotectedLinesAndKeepsTheMode) {
  auto f = dir.write("latex/a.tex",
                     "x---y\n"
                     "% a---b\n"
                     "\\begin{tikzpicture}\n"
                     "\"in\"---tikz\n"
                     "\\end{tikzpicture} ---\n"
                     "\\begin{verbatim} \"q\" \\end{verbatim}\n"
                     "still---protected\n"
                     "\\end{lstlisting}\n"
                     "\"open\"\n");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  auto n = apply_style_fixes(dir.path());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->fixes, 3u);
  EXPECT_EQ(dir.read("latex/a.tex"),
            "x, y\n"
            "% a---b\n"
            "\\begin{tikzpicture}\n"
            "\"in\"---tikz\n"
            "\\end{tikzpicture} ---\n"
            "\\begin{verbatim} \"q\" \\end{verbatim}\n"
            "still---protected\n"
            "\\end{lstlisting}\n"
            "``open''\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A pass killed before its rename leaves its temporary beside the chapter
// and its lock file; the next pass removes both and fixes the chapter, and
// never touches a file of the user's that merely looks similar.
TEST_F(ApplyFixes, AKilledPassLeavesNothingAfterTheNextOne) {
  dir.write("latex/main.tex", "\\documentclass{article}\n\\input{sections/a}\n");
  dir.write("latex/sections/a.tex", "x---y\n");
  dir.write("latex/sections/.notes.txt.0123456789abcdef.tmp", "the user's");
  const auto sections = dir.path() / "latex" / "sections";
  auto ours = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(sections)) {
      const auto target = fs::atomic_tmp_target(e.path().filename().string());
      if (target && target->ends_with(".tex")) out.push_back(e.path().filename().string());
    }
    return out;
  };
  const auto died = tamrow::testing::run_in_child([&] {
    tamrow::testing::die_at_next_rename();
    auto n = apply_style_fixes(dir.path());
    return n ? std::string("survived") : n.error().message();
  });
  ASSERT_TRUE(died.killed) << died.output;
  ASSERT_EQ(ours().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "latex" / kFixLockName));
  EXPECT_EQ(dir.read("latex/sections/a.tex"), "x---y\n");

  auto n = apply_style_fixes(dir.path());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->fixes, 1u);
  EXPECT_EQ(dir.read("latex/sections/a.tex"), "x, y\n");
  EXPECT_TRUE(ours().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "latex" / kFixLockName));
  EXPECT_EQ(dir.read("latex/sections/.notes.txt.0123456789abcdef.tmp"), "the user's");
}

TEST_F(ApplyFixes, CodeBodiesAndGermanChaptersKeepTheirText) {
  dir.write("latex/main.tex",
            "\\documentclass{article}\n\\usepackage[english,ngerman]{babel}\n"
            "\\begin{document}\n\\input{kapitel}\n\\end{document}\n");
  const std::string chapter =
      "Die Stra\"se hei\"st \"`Hauptstra\"se\"'.\n"
      "\\begin{minted}{python}\nprint(\"a---b\")\n\\end{minted}\n"
      "\\begin{Verbatim}\nx = \"y---z\"\n\\end{Verbatim}\n"
      "Ein---Strich.\n";
  dir.write("latex/kapitel.tex", chapter);
  auto n = apply_style_fixes(dir.path());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->fixes, 1u);
  std::string want = chapter;
  want.replace(want.find("Ein---Strich"), 12, "Ein, Strich");
  EXPECT_EQ(dir.read("latex/kapitel.tex"), want);

  // A document in a language without shorthands gets its quotes fixed; a
  // commented-out babel line does not count.
  TempDir english;
  english.write("latex/main.tex", "\\documentclass{article}\n\\usepackage[english]{babel}\n"
                                  "\\begin{document}\nSay \"hi\".\n% \\usepackage[ngerman]{babel}\n"
                                  "\\end{document}\n");
  auto m = apply_style_fixes(english.path());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->fixes, 2u);
  EXPECT_NE(english.read("latex/main.tex").find("Say ``hi''."), std::string::npos);
}

// An escaped percent sign is text, not the start of a comment; what a
// comment says opens no protected block and names no language.
TEST_F(ApplyFixes, EscapedPercentAndTrailingComments) {
  dir.write("latex/a.tex",
            "Half---50\\% of runs. % see \\begin{verbatim} below\n"
            "More---text with \"quotes\".\n"
            "\\begin{verbatim}\n"
            "raw---\"kept\" % \\end{comment}\n"
            "\\end{verbatim}\n"
            "After---done. % a \"comment\"---kept\n");
  auto n = apply_style_fixes(dir.path());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->fixes, 5u);
  EXPECT_EQ(dir.read("latex/a.tex"),
            "Half, 50\\% of runs. % see \\begin{verbatim} below\n"
            "More, text with ``quotes''.\n"
            "\\begin{verbatim}\n"
            "raw---\"kept\" % \\end{comment}\n"
            "\\end{verbatim}\n"
            "After, done. % a \"comment\"---kept\n");

  // The language set-up after an escaped percent sign on the same line
  // still counts: the German chapter keeps its shorthands.
  TempDir german;
  german.write("latex/main.tex",
               "\\documentclass{article}\n"
               "\\newcommand{\\half}{50\\%}\\usepackage[ngerman]{babel}\n"
               "\\begin{document}\nDie Stra\"se---hier.\n\\end{document}\n");
  auto m = apply_style_fixes(german.path());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->fixes, 1u);
  EXPECT_NE(german.read("latex/main.tex").find("Die Stra\"se, hier."), std::string::npos);
}

TEST_F(ApplyFixes, LineEndsAndUntouchedFiles) {
  auto crlf_clean = dir.write("latex/clean.tex", "a\r\nb\r\n");
  dir.write("latex/crlf.tex", "a---b\r\nc\r\n");
  dir.write("latex/nofinal.tex", "a---b\nc");
  struct stat before {};
  ASSERT_EQ(::stat(crlf_clean.c_str(), &before), 0);
  auto n = apply_style_fixes(dir.path());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->fixes, 2u);
  EXPECT_EQ(dir.read("latex/clean.tex"), "a\r\nb\r\n");
  EXPECT_EQ(dir.read("latex/crlf.tex"), "a, b\nc\n");
  EXPECT_EQ(dir.read("latex/nofinal.tex"), "a, b\nc");
  struct stat after {};
  ASSERT_EQ(::stat(crlf_clean.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a file without fixes is not rewritten
}

// A source that fails to read stops the pass before anything is written;
// one the checks pass over (not UTF-8, over the size cap) is left as it is
// and named, and the other sources are fixed.
TEST_F(ApplyFixes, UnreadableSourceFailsThePassAndOneTheChecksSkipIsNamed) {
  std::filesystem::create_directories(dir.path() / "latex/figures.tex");
  dir.write("latex/main.tex", "x---y\n");
  auto r = apply_style_fixes(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("reading " + (dir.path() / "latex/figures.tex").string(), 0), 0u)
      << r.error().message();
  EXPECT_EQ(dir.read("latex/main.tex"), "x---y\n");

  // A FIFO named like a source is passed over as the checks pass over it,
  // never waited on for a writer.
  TempDir other;
  other.write("latex/bad.tex", "caf\xE9---\n");
  other.write("latex/good.tex", "x---y\n");
  ASSERT_EQ(::mkfifo((other.path() / "latex/pipe.tex").c_str(), 0600), 0);
  auto pass = apply_style_fixes(other.path());
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_EQ(pass->fixes, 1u);
  EXPECT_EQ(other.read("latex/bad.tex"), "caf\xE9---\n");
  EXPECT_EQ(other.read("latex/good.tex"), "x, y\n");
  std::set<std::pair<std::filesystem::path, std::string>> left;
  for (const auto& u : pass->not_fixed) left.emplace(u.file, u.reason);
  EXPECT_EQ(left, (std::set<std::pair<std::filesystem::path, std::string>>{
                      {other.path() / "latex/bad.tex", "not valid UTF-8"},
                      {other.path() / "latex/pipe.tex", "a FIFO, not a regular file"}}));
}

// A source that is a link is fixed where it lives: the link stays a link,
// the shared original gets the fix.
TEST_F(ApplyFixes, LinkedSourceIsFixedAtItsTarget) {
  auto shared = dir.write("shared/chapter.tex", "x---y\n");
  std::filesystem::create_directories(dir.path() / "latex");
  const auto link = dir.path() / "latex/chapter.tex";
  std::filesystem::create_symlink(shared, link);
  auto n = apply_style_fixes(dir.path());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->fixes, 1u);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(dir.read("shared/chapter.tex"), "x, y\n");
}

// A link that leads out of the project (a cloned paper can carry one to any
// file of the user's) is not written through: the file it names keeps its
// text and the pass says which source it left unfixed.
TEST_F(ApplyFixes, LinkOutOfTheProjectIsNotFixed) {
  TempDir outside;
  const auto victim = outside.write("notes.tex", "mine---as written\n");
  dir.write("latex/main.tex", "x---y\n");
  const auto link = dir.path() / "latex/chapter.tex";
  std::filesystem::create_symlink(victim, link);
  auto pass = apply_style_fixes(dir.path());
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_EQ(pass->fixes, 1u);
  EXPECT_EQ(outside.read("notes.tex"), "mine---as written\n");
  EXPECT_EQ(dir.read("latex/main.tex"), "x, y\n");
  ASSERT_EQ(pass->not_fixed.size(), 1u);
  EXPECT_EQ(pass->not_fixed[0].file, link);
  EXPECT_NE(pass->not_fixed[0].reason.find("outside the project"), std::string::npos) << pass->not_fixed[0].reason;
}

// The writer's temporary never takes the name of a file of the user's, and
// nothing but the fixed source itself changes in its directory.
TEST_F(ApplyFixes, UsersOwnTmpFileSurvives) {
  dir.write("latex/chapter.tex", "x---y\n");
  dir.write("latex/chapter.tex.tmp", "my notes\n");
  auto n = apply_style_fixes(dir.path());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(dir.read("latex/chapter.tex"), "x, y\n");
  EXPECT_EQ(dir.read("latex/chapter.tex.tmp"), "my notes\n");
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "latex"))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"chapter.tex", "chapter.tex.tmp"}));
}

// The fix and the rules it answers agree line for line: every line the fix
// changes was reported, and after the fix nothing is left to report, so
// no finding of these rules is one that can never clear.
TEST_F(ApplyFixes, ChangesOnlyReportedLinesAndLeavesNothingToReport) {
  const std::string before =
      "A --- spaced and \\texttt{\"raw\"} kept, \"said\" here.\n"
      "\\includegraphics{\"my file\".pdf} and \\url{http://x.org/a---b}\n"
      "\\href{http://x.org/---}{the---page} \\label{s---a} G\\\"odel\n"
      "quiet % a---b \"c\"\n"
      "\\begin{lstlisting}\nx = \"a---b\"\n\\end{lstlisting}\n"
      "last---\\cite{k}\n"
      "math $a = \"b\"$ and\n\\begin{align}\n x &= y --- z \\\\\n\\end{align}\n";
  dir.write("latex/a.tex", before);
  const std::vector<std::string> rules = {"em_dashes", "quote_style"};
  std::set<std::uint32_t> reported;
  for (const auto& f : run_all_style_checks(dir.path(), rules)) reported.insert(f.line.value_or(0));
  EXPECT_EQ(reported, (std::set<std::uint32_t>{1, 3, 8}));
  auto n = apply_style_fixes(dir.path());
  ASSERT_TRUE(n) << n.error().message();
  const std::string after = dir.read("latex/a.tex");
  EXPECT_EQ(after,
            "A, spaced and \\texttt{\"raw\"} kept, ``said'' here.\n"
            "\\includegraphics{\"my file\".pdf} and \\url{http://x.org/a---b}\n"
            "\\href{http://x.org/---}{the, page} \\label{s---a} G\\\"odel\n"
            "quiet % a---b \"c\"\n"
            "\\begin{lstlisting}\nx = \"a---b\"\n\\end{lstlisting}\n"
            "last, \\cite{k}\n"
            "math $a = \"b\"$ and\n\\begin{align}\n x &= y --- z \\\\\n\\end{align}\n");
  EXPECT_TRUE(run_all_style_checks(dir.path(), rules).empty());
}

TEST_F(ApplyFixes, MissingLatexRootFixesNothing) {
  auto n = apply_style_fixes(dir.path());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->fixes, 0u);
}

}  // namespace
}  // namespace tamrow::check
