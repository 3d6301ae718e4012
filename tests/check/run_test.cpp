#include "check/run.hpp"

#include "base/files.hpp"
#include "check/baseline.hpp"
#include "style-checks/registry.hpp"
#include "style-checks/unlistable_dir.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tamrow::check {
namespace {

using tamrow::testing::TempDir;

class StyleCheckRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("TAMROW_LATEX_ROOT"); }
  TempDir dir;
};

// Keys name the file relative to the project, so a baseline committed with
// the manuscript matches in any checkout; keys written with full paths by
// earlier versions still silence their findings.
TEST_F(StyleCheckRunTest, BaselineKeysAreProjectRelative) {
  dir.write("latex/a.tex", "\\section{A}\nx---y. Two here.\n");
  const auto base = dir.path() / "base.txt";
  ASSERT_TRUE(run_style_check(StyleCheckRequest{.write_baseline = base}, dir.path()));
  EXPECT_EQ(dir.read("base.txt"), "latex/a.tex:2:em_dashes\n");

  // Another checkout of the same manuscript, with the committed baseline.
  TempDir other;
  other.write("latex/a.tex", "\\section{A}\nx---y. Two here.\n");
  other.write("base.txt", dir.read("base.txt"));
  auto moved = run_style_check(StyleCheckRequest{.baseline = other.path() / "base.txt"}, other.path());
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->findings.empty());

  // An old baseline with full paths is still honoured.
  other.write("old.txt", (other.path() / "latex/a.tex").string() + ":2:em_dashes\n");
  auto old = run_style_check(StyleCheckRequest{.baseline = other.path() / "old.txt"}, other.path());
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->findings.empty());

  style::StyleFinding outside{"x", "/elsewhere/b.tex", 3, "m", style::StyleSeverity::Error};
  EXPECT_EQ(finding_baseline_key(outside, dir.path()), "/elsewhere/b.tex:3:x");
}

// A run that would read nothing fails instead of answering "clean", and
// says where it looked and how to point it elsewhere.
TEST_F(StyleCheckRunTest, NothingToCheckIsAFailureNotClean) {
  auto none = run_style_check({}, dir.path());
  ASSERT_FALSE(none);
  const auto msg = none.error().message();
  EXPECT_NE(msg.find("no LaTeX root found"), std::string::npos) << msg;
  EXPECT_NE(msg.find("latex/"), std::string::npos) << msg;
  EXPECT_NE(msg.find("TAMROW_LATEX_ROOT"), std::string::npos) << msg;

  // The usual layout without latex/: the main document at the top.
  dir.write("main.tex", "\\documentclass{article}\n\\begin{document}\nx\n\\end{document}\n");
  auto top = run_style_check({}, dir.path());
  ASSERT_FALSE(top);
  EXPECT_NE(top.error().message().find("main.tex is at the top of the project: run with "
                                       "TAMROW_LATEX_ROOT=."),
            std::string::npos)
      << top.error().message();
  ::setenv("TAMROW_LATEX_ROOT", ".", 1);
  auto pointed = run_style_check({}, dir.path());
  ::unsetenv("TAMROW_LATEX_ROOT");
  ASSERT_TRUE(pointed) << pointed.error().message();

  std::filesystem::create_directories(dir.path() / "empty/latex");
  auto empty = run_style_check({}, dir.path() / "empty");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("holds no .tex file"), std::string::npos);
}

// With the project itself as the LaTeX root, a source anywhere below it
// counts and anything else does not, spelled either way.
TEST_F(StyleCheckRunTest, ProjectAsLatexRootNeedsASourceBelowIt) {
  struct Case {
    std::vector<std::string> files;
    std::string dir;  // made empty, when not empty
    bool ok;
  };
  const Case cases[] = {
      {{"notes.txt", "tex"}, "", false},
      {{"notes.txt"}, "figures", false},
      {{"notes.txt", "sections/intro.tex"}, "", true},
      {{"paper.TEX.bak", "a.tex"}, "", true},
  };
  for (const char* root : {".", "./", ""}) {
    for (const auto& c : cases) {
      TempDir project;
      for (const auto& f : c.files) project.write(f, "x\n");
      if (!c.dir.empty()) std::filesystem::create_directories(project.path() / c.dir);
      // An empty spelling stands for the project's own full path.
      ::setenv("TAMROW_LATEX_ROOT", *root != '\0' ? root : project.path().c_str(), 1);
      auto r = run_style_check({}, project.path());
      ::unsetenv("TAMROW_LATEX_ROOT");
      ASSERT_EQ(static_cast<bool>(r), c.ok) << root << " " << c.files.back();
      if (!c.ok) {
        EXPECT_NE(r.error().message().find("holds no .tex file"), std::string::npos);
      }
    }
  }
}

TEST_F(StyleCheckRunTest, UnknownCheckNameIsRefused) {
  dir.write("latex/a.tex", "x---y\n");
  EXPECT_EQ(unknown_check_names({"em_dashes", "em_dash", "nope"}),
            (std::vector<std::string>{"em_dash", "nope"}));
  auto r = run_style_check(StyleCheckRequest{.checks = {"em_dash"}}, dir.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unknown check 'em_dash' (valid checks: em_dashes, overfull,"),
            std::string::npos)
      << r.error().message();
}

// An unreadable directory below the LaTeX root hides nothing else: the rest
// is checked and the run names what it passed over.
TEST_F(StyleCheckRunTest, UnreadableDirectoryIsNamedAndTheRestChecked) {
  dir.write("latex/a.tex", "\\section{A}\nx---y. Two here.\n");
  style::testing::UnlistableDir cache(dir.path() / "latex/_minted-main");
  auto r = run_style_check(StyleCheckRequest{.checks = {"em_dashes"}}, dir.path());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->findings.size(), 1u);
  EXPECT_EQ(r->findings[0].file, dir.path() / "latex/a.tex");
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_NE(r->skipped[0].find("_minted-main"), std::string::npos) << r->skipped[0];
}

// Sources are read once and spread over threads by file; the answer is
// still each rule's own findings, rule by rule in registry order.
TEST_F(StyleCheckRunTest, SharedReadingGivesEachRulesOwnFindingsInOrder) {
  for (int i = 0; i < 12; ++i)
    dir.write("latex/ch" + std::to_string(i) + "/s.tex",
              "\\section{S}\nx---y and \"q\". A lone one.\n\nWe use a suitable map. "
              "It is honest.\n\\begin{theorem}\nFor a suitable f.\n\\end{theorem}\n");
  dir.write("latex/main.tex", "\\documentclass{article}\n\\begin{document}\n\\input{ch3/s}\n"
                              "\\end{document}\n");
  std::vector<style::StyleFinding> want;
  for (const auto& c : style::all_style_checks()) {
    auto one = c->run(dir.path());
    want.insert(want.end(), one.begin(), one.end());
  }
  ASSERT_GT(want.size(), 24u);
  EXPECT_EQ(run_all_style_checks(dir.path()), want);
}

TEST_F(StyleCheckRunTest, KeyOfAFindingWithoutLine) {
  style::StyleFinding f{"overfull", "main.log", std::nullopt, "m", style::StyleSeverity::Error};
  EXPECT_EQ(finding_baseline_key(f), "main.log:0:overfull");
  EXPECT_TRUE(is_outside_baseline({}, f));
  EXPECT_FALSE(is_outside_baseline({"main.log:0:overfull"}, f));
}

// The run answers with records: the findings left after the check filter
// and the baseline, and what the fix pass and the baseline writer did.
TEST_F(StyleCheckRunTest, FilterBaselineAndFixAsRecords) {
  dir.write("latex/a.tex", "\\section{A}\nx---y and \"q\". More here.\n");
  const auto file = dir.path() / "latex/a.tex";

  auto all = run_style_check({}, dir.path());
  ASSERT_TRUE(all);
  const auto counts = count_style_findings(all->findings);
  EXPECT_EQ(counts.errors, 2u);
  EXPECT_FALSE(all->baseline_entries);

  auto dashes = run_style_check(StyleCheckRequest{.checks = {"em_dashes"}}, dir.path());
  ASSERT_TRUE(dashes);
  ASSERT_EQ(dashes->findings.size(), 1u);
  EXPECT_EQ(dashes->findings[0].check, "em_dashes");
  EXPECT_EQ(dashes->findings[0].file, file);
  EXPECT_EQ(dashes->findings[0].line, 2u);

  const auto base = dir.path() / "base.txt";
  auto written = run_style_check(StyleCheckRequest{.checks = {"em_dashes"}, .write_baseline = base},
                                 dir.path());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->baseline_entries, 1u);
  auto silenced = run_style_check(StyleCheckRequest{.baseline = base}, dir.path());
  ASSERT_TRUE(silenced);
  ASSERT_EQ(silenced->findings.size(), 1u);
  EXPECT_EQ(silenced->findings[0].check, "quote_style");

  std::optional<std::size_t> heard;
  auto fixed = run_style_check(StyleCheckRequest{.fix = true}, dir.path(),
                               [&](std::size_t n) { heard = n; });
  ASSERT_TRUE(fixed);
  EXPECT_EQ(heard, 3u);
  EXPECT_TRUE(fixed->findings.empty());
  // Without the fix option the callback is never called.
  bool called = false;
  ASSERT_TRUE(run_style_check({}, dir.path(), [&](std::size_t) { called = true; }));
  EXPECT_FALSE(called);
}

// A source the rules cannot read is named with why, in walk order: a
// Latin-1 chapter, one over the size cap (sparse, so the test writes
// nothing of its size), one that cannot be opened and a FIFO, which is
// never waited on. The rest is checked, a linked chapter too; a directory
// named like a source is no source and is not named.
TEST_F(StyleCheckRunTest, SourcesThatCannotBeReadAreNamedWithWhy) {
  dir.write("latex/a.tex", "x---y\n");
  dir.write("latex/b_latin1.tex", "caf\xE9---\"q\"\n");
  const auto big = dir.write("latex/c_big.tex", "");
  std::filesystem::resize_file(big, fs::kMaxWholeFileBytes + 1);
  std::filesystem::create_symlink(dir.path() / "gone.tex", dir.path() / "latex/d_dangling.tex");
  std::filesystem::create_directories(dir.path() / "latex/e_dir.tex");
  ASSERT_EQ(::mkfifo((dir.path() / "latex/f_fifo.tex").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.write("shared/g.tex", "u---v\n"), dir.path() / "latex/g_linked.tex");
  auto r = run_style_check(StyleCheckRequest{.checks = {"em_dashes"}}, dir.path());
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::filesystem::path> flagged;
  for (const auto& f : r->findings) flagged.push_back(f.file);
  std::sort(flagged.begin(), flagged.end());
  EXPECT_EQ(flagged, (std::vector<std::filesystem::path>{dir.path() / "latex/a.tex", dir.path() / "latex/g_linked.tex"}));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : r->skipped_sources) got.emplace_back(s.file.filename().string(), s.reason);
  std::sort(got.begin(), got.end());  // the file system's listing order is its own
  const std::vector<std::pair<std::string, std::string>> want = {
      {"b_latin1.tex", "not valid UTF-8"},
      {"c_big.tex", "larger than the 256 MiB limit"},
      {"d_dangling.tex", "cannot be read: No such file or directory"},
      {"f_fifo.tex", "a FIFO, not a regular file"},
  };
  EXPECT_EQ(got, want);
}

// The includes that point out of the LaTeX root are named in source order
// and as written, whether the rules that run read the sources (and the
// includes are judged on the same reading, on several workers) or not.
TEST_F(StyleCheckRunTest, SkippedIncludesInSourceOrderWhateverRulesRun) {
  // Enough text that the sources are spread over more than one worker.
  const std::string filler(std::size_t{48} << 10, 'x');
  dir.write("latex/a.tex", "\\input{/etc/hostname}\n{\\include{../up}}\n% \\input{/hidden}\n" + filler + "\n");
  dir.write("latex/b.tex", filler + "\n\\input{inside}\n");
  dir.write("latex/c/d.tex", "{{\\input{x/../../y}}}\n\\input{/abs}\n" + filler + "\n");
  for (int i = 0; i < 6; ++i) dir.write("latex/e" + std::to_string(i) + ".tex", filler + "\n");
  const auto root = dir.path() / "latex";
  const std::vector<SkippedInclude> want = {
      {root / "a.tex", "/etc/hostname", "absolute path"},
      {root / "a.tex", "../up", "parent-dir traversal"},
      {root / "c/d.tex", "x/../../y", "parent-dir traversal"},
      {root / "c/d.tex", "/abs", "absolute path"},
  };
  EXPECT_EQ(skipped_includes(dir.path()), want);
  for (const auto& checks : std::vector<std::vector<std::string>>{{}, {"em_dashes"}, {"overfull"}}) {
    auto run = run_style_check(StyleCheckRequest{.checks = checks}, dir.path());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->skipped_includes, want) << (checks.empty() ? "all" : checks.front());
  }
}

}  // namespace
}  // namespace tamrow::check
