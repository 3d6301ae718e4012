// `tamrow check` as a user meets it: the built program run in a project
// directory, judged by its exit status and what it prints. A run that
// checked nothing must never end as clean.
#include "style-checks/unlistable_dir.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace tamrow::testing {
namespace {

const std::string kMain =
    "\\documentclass{article}\n\\begin{document}\nAn x---y dash. And more.\n\\end{document}\n";

TEST(CheckCommandRun, VerdictsAndExitStatuses) {
  Harness h;
  TempDir project;
  project.write("main.tex", kMain);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::vector<std::string> err_has;
    std::string out_has;
  };
  const Case cases[] = {
      // The usual layout, main.tex at the top and no latex/: nothing is
      // read, so the run fails as a directory not found and says where it
      // looked.
      {"no latex root", {"--format", "human", "check"}, {}, 20,
       {"no LaTeX root found", "latex/", "TAMROW_LATEX_ROOT", "main.tex is at the top"}, ""},
      {"no latex root, json", {"--format", "json", "check"}, {}, 20, {"\"code\":\"E2003\"", "TAMROW_LATEX_ROOT"}, ""},
      {"pointed at the paper", {"--format", "human", "check"}, {{"TAMROW_LATEX_ROOT", "."}}, 10,
       {}, "1 errors, 0 warnings"},
      // A misspelt check name is a usage error naming the valid ones.
      {"unknown check", {"check", "--check", "em_dash"}, {{"TAMROW_LATEX_ROOT", "."}}, 2,
       {"'em_dash'", "em_dashes", "quote_style"}, ""},
      {"known check", {"--format", "human", "check", "--check", "em_dashes"},
       {{"TAMROW_LATEX_ROOT", "."}}, 10, {}, "[em_dashes]"},
  };
  for (const auto& c : cases) {
    auto r = h.run({c.args, "", project.path(), c.env});
    ASSERT_TRUE(r.exit_code.has_value()) << c.name;
    EXPECT_EQ(*r.exit_code, c.status) << c.name << "\n" << r.out << r.err;
    for (const auto& part : c.err_has)
      EXPECT_NE(r.err.find(part), std::string::npos) << c.name << ": " << r.err;
    if (c.status != 10) {
      EXPECT_EQ(r.out.find("0 errors"), std::string::npos) << c.name << ": " << r.out;
      EXPECT_EQ(r.out.find("clean"), std::string::npos) << c.name << ": " << r.out;
    }
    if (!c.out_has.empty())
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.name << ": " << r.out;
  }
}

// A chapter that is not UTF-8 is named and the run is not clean, even with
// nothing else to report.
TEST(CheckCommandRun, SourceThatIsNotUtf8IsNamedNotClean) {
  Harness h;
  TempDir project;
  project.write("latex/a.tex", "Plain words. And more of them.\n");
  project.write("latex/b.tex", "Caf\xE9 words---with a \"quote\". And more.\n");
  auto r = h.run({{"--format", "human", "check"}, "", project.path(), {}});
  ASSERT_TRUE(r.exit_code.has_value());
  EXPECT_EQ(*r.exit_code, 11) << r.out << r.err;
  EXPECT_NE(r.out.find("notice: not checked: latex/b.tex (not valid UTF-8)"), std::string::npos) << r.out;
}

// A FIFO named like a chapter is named and never waited on: the run ends
// at once, not clean; `check --fix` passes over it the same way and fixes
// the rest.
TEST(CheckCommandRun, FifoNamedLikeASourceIsNamedNotWaitedOn) {
  Harness h;
  h.set_timeout(std::chrono::seconds(20));
  TempDir project;
  project.write("latex/a.tex", "An x---y dash. And more.\n");
  ASSERT_EQ(::mkfifo((project.path() / "latex/x.tex").c_str(), 0600), 0);
  auto r = h.run({{"--format", "human", "check"}, "", project.path(), {}});
  ASSERT_TRUE(r.exit_code.has_value()) << "check waited on the FIFO";
  EXPECT_NE(*r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("notice: not checked: latex/x.tex (a FIFO, not a regular file)"), std::string::npos) << r.out;
  auto fixed = h.run({{"--format", "human", "check", "--fix"}, "", project.path(), {}});
  ASSERT_TRUE(fixed.exit_code.has_value()) << "check --fix waited on the FIFO";
  EXPECT_NE(fixed.out.find("notice: not fixed: latex/x.tex (a FIFO, not a regular file)"), std::string::npos)
      << fixed.out << fixed.err;
  EXPECT_EQ(project.read("latex/a.tex"), "An x, y dash. And more.\n");
}

// A directory no one can list below the paper (a tool's cache owned by
// another user) is named on standard error and the rest is still checked.
TEST(CheckCommandRun, UnreadableDirectoryDoesNotHideTheRest) {
  Harness h;
  TempDir project;
  project.write("latex/sec.tex", "An x---y dash. And more.\n");
  style::testing::UnlistableDir cache(project.path() / "latex/_minted-main");
  auto r = h.run({{"--format", "human", "check", "--check", "em_dashes"}, "", project.path(), {}});
  ASSERT_TRUE(r.exit_code.has_value());
  EXPECT_EQ(*r.exit_code, 10) << r.out << r.err;
  EXPECT_NE(r.out.find("sec.tex:1"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("warning: not checked: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("_minted-main"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tamrow::testing
