// Claims before sections, stale novelty marks, figure provenance, traced
// numbers and proof sketches.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace tamrow::style {
namespace {

using testing::Hit;
using testing::hits_in;
using testing::lines_of;
using testing::Project;

// A claim is reported while no heading has been seen, and a heading on the claim's own line is
// enough to clear it. \paragraph counts as a heading but \subparagraph does not, and headings on
// comment lines are ignored. The claim command is matched by its beginning, so \claims and
// \claimref are reported as well.
TEST(OrphanClaim, ReportsClaimsBeforeTheFirstHeading) {
  const std::string kMsg = "claim appears before any \\chapter/\\section in this file";
  struct Case {
    std::string text;
    std::vector<std::uint32_t> lines;
  };
  const Case cases[] = {
      {"\\claim{A}\n\\section{Intro}\n\\claim{B}\n", {1}},
      {"% \\section{x}\n\\claims{A}\n", {2}},
      {"\\section{X} \\claim{Y}\n", {}},
      {"\\subparagraph{x}\n\\claimref{A}\n", {2}},
      {"\\paragraph{x}\n\\claim{A}\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(hits_in(*make_orphan_claim(), c.text)), c.lines) << c.text;
  EXPECT_EQ(hits_in(*make_orphan_claim(), "\\claim{A}\n").at(0).message, kMsg);

  // The same text that was reported just above gives nothing under these four names, so the rule
  // goes by the file's name as well as its content.
  Project p;
  for (const char* name : {"main.tex", "main-body.tex", "preamble.tex", "preface.tex"})
    p.tex(name, "\\claim{A}\n");
  EXPECT_TRUE(p.run(*make_orphan_claim()).empty());
}

// Fixes both ends of the age calculation, the clock through the injected function and the file's
// time through set_mtime, so no result depends on when the tests run.
class NovelReaffirmTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'700'000'000;
  // In seconds: 30 days of 86,400 seconds, which the message gives back as "30 days".
  static constexpr std::uint64_t kMaxAge = 2'592'000;

  void set_mtime(const std::filesystem::path& p, std::int64_t when) {
    // Sets access and modification time alike, with zero nanoseconds, so that a file can sit
    // exactly on the age limit.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  std::vector<StyleFinding> run() {
    return project.run(*make_novel_reaffirm(kMaxAge, [] { return kNow; }));
  }
  Project project;
};

// A file 3600 seconds short of the limit is silent, and one exactly 2,592,000 seconds old is
// reported. Only the time changes between the two runs, not the text.
TEST_F(NovelReaffirmTest, AgeBoundaryIsInclusive) {
  auto f = project.tex("a.tex", "x\n\\novel{thm1}\n");
  set_mtime(f, kNow - static_cast<std::int64_t>(kMaxAge) + 3600);
  EXPECT_TRUE(run().empty());
  set_mtime(f, kNow - static_cast<std::int64_t>(kMaxAge));
  auto found = run();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].message, "\\novel{thm1} is older than 30 days and has no \\reaffirm marker");
  EXPECT_EQ(found[0].line, 2u);
  EXPECT_EQ(found[0].severity, StyleSeverity::Warn);
  EXPECT_EQ(found[0].file, f);
}

// Keys are compared with their blanks, so " k" does not reaffirm "k". Only the first \novel in a
// line is looked at: in "\novelty and \novel{k}" that is \novelty, and the real mark after it goes
// unreported.
TEST_F(NovelReaffirmTest, KeysAndReaffirmations) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> reported_keys;
  };
  const Case cases[] = {
      {"reaffirmed anywhere", "\\reaffirm{k}\n\\novel{k}\n", {}},
      {"blank inside the braces differs", "\\novel{k}\n\\reaffirm{ k}\n", {"k"}},
      {"first occurrence only", "\\novelty and \\novel{k}\n", {}},
      {"blank before the brace", "\\novel {k}\n", {"k"}},
      {"comment line ignored", "% \\novel{k}\n", {}},
      {"reaffirm on a comment line ignored", "\\novel{k}\n% \\reaffirm{k}\n", {"k"}},
  };
  for (const auto& c : cases) {
    auto f = project.tex("a.tex", c.text);
    // Has to come after the write, which would otherwise leave the file with a current time.
    set_mtime(f, 0);
    std::vector<std::string> got;
    for (const auto& finding : run()) {
      auto m = finding.message;
      // Cuts the key out of the message: "\novel{" is 7 characters long, so for "\novel{k} is
      // older" the brace is at 8 and one character is taken.
      got.push_back(m.substr(7, m.find('}') - 7));
    }
    EXPECT_EQ(got, c.reported_keys) << c.name;
  }
}

TEST_F(NovelReaffirmTest, SameKeyInTwoFilesIsReportedOnceForTheFirst) {
  auto a = project.tex("a.tex", "\\novel{k}\n");
  auto b = project.tex("b.tex", "\n\\novel{k}\n");
  set_mtime(a, 0);
  set_mtime(b, 0);
  auto found = run();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, a);
}

// A figure is judged once its end is reached, and the finding is placed on the line of its \begin.
// Nothing else on that opening line is seen: a \handdrawn there does not count, and an \end there
// does not close the figure, so "\begin{figure}\end{figure}" runs on to the next \end and takes in
// b.png. An unclosed figure and the starred form give nothing. Paths are compared with case, so
// figures/Auto is not figures/auto.
TEST(FigureHanddrawn, EvaluatesEachClosedFigure) {
  auto fig = [](const std::string& body) {
    return "\\begin{figure}\n" + body + "\n\\end{figure}\n";
  };
  auto msg = [](const std::string& path) {
    return "figure " + path +
           " has neither \\handdrawn nor a numerics/* path; mark it or move it under "
           "figures/auto/";
  };
  struct Case {
    std::string text;
    std::vector<Hit> hits;
  };
  const Case cases[] = {
      {fig("\\includegraphics[width=0.5\\linewidth]{figures/photo.png}"),
       {{1, msg("figures/photo.png")}}},
      {fig("\\includegraphics{figures/photo.png}\n\\handdrawn"), {}},
      {fig("\\sketchpermitted{x}\\includegraphics{a.png}"), {}},
      {fig("\\includegraphics{numerics/out/fit.pdf}"), {}},
      {fig("\\includegraphics{figures/auto/x.pdf}"), {}},
      {fig("\\includegraphics{figures/generated/y.pdf}"), {}},
      {fig("\\includegraphics{figures/Auto/x.pdf}"), {{1, msg("figures/Auto/x.pdf")}}},
      {fig("no graphics"), {}},
      {fig("\\includegraphics [w]{a.png}"), {}},
      {fig("\\includegraphics {a.png}"), {{1, msg("a.png")}}},
      {"\\begin{figure} \\handdrawn\n\\includegraphics{a.png}\n\\end{figure}\n", {{1, msg("a.png")}}},
      {"\\begin{figure*}\n\\includegraphics{a.png}\n\\end{figure*}\n", {}},
      {"\\begin{figure}\\end{figure}\nx\n\\includegraphics{b.png}\n\\end{figure}\n", {{1, msg("b.png")}}},
      {"\\begin{figure}\n\\includegraphics{a.png}\n", {}},
      {"\\begin{figure}\n% \\handdrawn\n\\includegraphics{a.png}\n\\end{figure}\n", {{1, msg("a.png")}}},
  };
  for (const auto& c : cases) {
    auto found = hits_in(*make_figure_handdrawn(), c.text);
    EXPECT_EQ(found, c.hits) << c.text;
  }
  // The table compares lines and messages only, so the severity is checked separately.
  Project p;
  p.tex("f.tex", fig("\\includegraphics{a.png}"));
  EXPECT_EQ(p.run(*make_figure_handdrawn()).at(0).severity, StyleSeverity::Warn);
}

// The scripts are empty because only their existence matters. The sibling's name is the script's
// full name with .assert added, as in fit.py.assert. The script s{x}t shows that braces inside a
// group must balance before the group ends.
TEST(NumVerify, ChecksFormScriptAndSibling) {
  Project p;
  p.write("scripts/fit.py", "");
  p.write("scripts/fit.py.assert", "");
  p.write("scripts/bare.py", "");
  p.write("scripts/noext", "");
  p.write("scripts/noext.assert", "");
  p.write("scripts/s{x}t", "");
  p.write("scripts/s{x}t.assert", "");
  const std::string malformed = "malformed \\numverify (expected three brace groups)";
  struct Case {
    std::string line;
    std::optional<std::string> message;
    StyleSeverity severity = StyleSeverity::Error;
  };
  // The three groups may be set apart by blanks or tabs but must share one line. A longer command
  // such as \numverifyx is still taken for \numverify and fails the form. Lines that define the
  // command are skipped, and after a good first use a malformed second one on the same line is not
  // reported.
  const Case cases[] = {
      {"\\numverify{a}{scripts/fit.py}{b}", std::nullopt},
      {"\\numverify{a}\n{scripts/fit.py}{b}", malformed},
      {"\\numverify {a} {scripts/fit.py}\t{b} trailing", std::nullopt},
      {"\\numverify{a}{scripts/noext}{b}", std::nullopt},
      {"\\numverify{a}{scripts/s{x}t}{c}", std::nullopt},
      {"\\numverify{a}{scripts/bare.py}{b}",
       "\\numverify has no sibling .assert file (drift cannot be detected): " +
           (p.root() / "scripts/bare.py.assert").string(),
       StyleSeverity::Warn},
      {"\\numverify{a}{scripts/gone.py}{b}", "\\numverify references missing script: scripts/gone.py"},
      {"\\numverify{a}{b}", malformed},
      {"\\numverify{a} x {b}{c}", malformed},
      {"\\numverifyx{a}{b}{c}", malformed},
      {"\\numverify{a}{b}{c", malformed},
      {"\\newcommand{\\numverify}[3]{}", std::nullopt},
      {"  \\def\\numverify{}", std::nullopt},
      {"% \\numverify{a}", std::nullopt},
      {"\\numverify{a}{scripts/fit.py}{b} \\numverify{x}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Replaces n.tex for each case, while the scripts written above stay for all of them.
    p.tex("n.tex", c.line + "\n");
    auto found = p.run(*make_numverify());
    if (!c.message) {
      EXPECT_TRUE(found.empty()) << c.line;
      // Leaves before the assertion below, which demands exactly one finding.
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.line;
    EXPECT_EQ(found[0].message, *c.message) << c.line;
    EXPECT_EQ(found[0].severity, c.severity) << c.line;
    EXPECT_EQ(found[0].line, 1u);
  }
}

// Two line numbers are in play: the hit carries the line of the phrase, the message the line where
// the proof began. The phrase is quoted in lower case, whatever the source has.
TEST(ProofSketches, HandWavingAndSketchPermission) {
  auto phrase = [](const std::string& p, int start) {
    return "hand-wave phrase '" + p + "' inside proof starting at line " + std::to_string(start) +
           "; use full rigorous proof or \\sketchpermitted{<reason>}";
  };
  const std::string sketch = "\\proofsketch without preceding \\sketchpermitted{<reason>}";
  struct Case {
    std::string text;
    std::vector<Hit> hits;
  };
  const Case cases[] = {
      {"x\n\\begin{proof}\nThis is Obviously true\n\\end{proof}\n", {{3, phrase("obvious", 2)}}},
      {"This is Obviously true\n", {}},
      {"\\begin{proof} Obvious.\n\\end{proof}\n", {{1, phrase("obvious", 1)}}},
      {"\\begin{proof}\nWe sketch the proof; obvious.\n",
       {{2, phrase("we sketch the proof", 1)}, {2, phrase("obvious", 1)}}},
      {"\\begin{proof}\nobvious\n\\sketchpermitted{short} obvious\nobvious\n\\end{proof}\n",
       {{2, phrase("obvious", 1)}}},
      {"\\sketchpermitted{x}\n\\begin{proof}\nobvious\n", {{3, phrase("obvious", 2)}}},
      {"obvious \\end{proof}\n\\begin{proof}\nok \\end{proof} obvious\n", {}},
      {"\\proofsketch\n", {{1, sketch}}},
      {"\\begin{proof}\nx \\proofsketch \\end{proof}\n", {{2, sketch}}},
      {"\\begin{proof}\n\\proofsketch\n\\end{proof}\n", {}},
      {"\\begin{proof}\n\\sketchpermitted{r}\n\\end{proof}\n\\proofsketch\n", {}},
      {"% \\begin{proof}\nobvious\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hits_in(*make_proof_sketches(), c.text), c.hits) << c.text;
}

}  // namespace
}  // namespace tamrow::style
