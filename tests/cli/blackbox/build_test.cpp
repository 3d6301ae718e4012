// `tamrow --format json build` as an agent meets it: standard output holds
// exactly one envelope, whatever the checks find and whatever the compilers
// print; the progress lines and the compilers' chatter go to standard error.
#include "base/files.hpp"
#include "support/fake_exe.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamrow::testing {
namespace {

const std::string kMain = "\\documentclass{article}\n\\begin{document}\nHi.\n\\end{document}\n";

// A compiler that talks on standard output and leaves `log_line` in the log.
std::string fake_xelatex(const std::string& calls, const std::string& log_line) {
  return "#!/bin/sh\necho \"xelatex pass in $(pwd)\" >> '" + calls +
         "'\necho 'This is XeTeX, chatting on stdout'\nprintf '%s\\n' '" + log_line +
         "' > main.log\n: > main.pdf\n";
}

TEST(BuildCommandRun, JsonFormatPrintsOneEnvelopeAndProgressOnStderr) {
  struct Case {
    const char* name;
    std::string extra_file;  // a second source under latex/, when set
    std::string log_line;
    int status;
    bool built;
    bool post_ran;
    int passes;  // xelatex runs
  } cases[] = {
      {"clean build", "", "all fine", 0, true, true, 3},
      {"overfull box in the fresh log", "", "Overfull \\hbox (12.5pt too wide) in paragraph at lines 3--4", 10,
       false, true, 3},
      {"error before the passes", "a---b\n", "all fine", 10, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    TempDir project;
    FakeBin bin;
    const auto calls = bin.dir() / "calls";
    bin.add("xelatex", fake_xelatex(calls.string(), c.log_line));
    bin.add("biber", "#!/bin/sh\necho 'biber on stdout'\n");
    h.prepend_path(bin.dir());
    project.write("latex/main.tex", kMain);
    if (!c.extra_file.empty()) project.write("latex/sec.tex", c.extra_file);

    auto r = h.run({{"--format", "json", "build"}, "", project.path(), {}});
    ASSERT_TRUE(r.exit_code.has_value());
    EXPECT_EQ(*r.exit_code, c.status) << r.out << r.err;

    // Exactly one line on standard output, and it is the envelope.
    ASSERT_FALSE(r.out.empty()) << r.err;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    const auto env = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(env.is_discarded()) << r.out;
    EXPECT_EQ(env.at("meta").at("command"), "build") << r.out;
    const auto& data = env.at("data");
    EXPECT_EQ(data.at("built"), c.built);
    if (c.built) {
      EXPECT_EQ(data.at("pdf"), (project.path() / "latex/main.pdf").string());
    } else {
      EXPECT_TRUE(data.at("pdf").is_null());
    }
    EXPECT_EQ(data.at("post_build").is_null(), !c.post_ran);
    if (c.status == 10) {
      const auto& decisive = c.post_ran ? data.at("post_build") : data.at("pre_build");
      EXPECT_EQ(decisive.at("errors"), 1) << r.out;
    }

    EXPECT_NE(r.err.find("[tamrow] pre-build checks"), std::string::npos) << r.err;
    if (c.passes > 0) {
      EXPECT_NE(r.err.find("[tamrow] xelatex pass 3"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("This is XeTeX, chatting on stdout"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("biber on stdout"), std::string::npos) << r.err;
    }
    std::string ran;
    if (auto text = fs::read_file(calls)) ran = *text;
    std::size_t passes = 0;
    for (auto at = ran.find("xelatex pass"); at != std::string::npos; at = ran.find("xelatex pass", at + 1)) ++passes;
    EXPECT_EQ(passes, static_cast<std::size_t>(c.passes));
  }
}

// The human form is unchanged: the progress and the reports on standard
// output, the status the same.
TEST(BuildCommandRun, HumanFormKeepsProgressOnStdout) {
  Harness h;
  TempDir project;
  FakeBin bin;
  bin.add("xelatex", fake_xelatex((bin.dir() / "calls").string(), "all fine"));
  h.prepend_path(bin.dir());
  project.write("latex/main.tex", kMain);
  auto r = h.run({{"--format", "human", "build"}, "", project.path(), {}});
  ASSERT_TRUE(r.exit_code.has_value());
  EXPECT_EQ(*r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[tamrow] pre-build checks\n0 errors, 0 warnings\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[tamrow] build OK -> "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("{\"ok\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tamrow::testing
