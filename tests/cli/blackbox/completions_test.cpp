// `tamrow completions <SHELL>` from the built program.
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrow::testing {
namespace {

// Runs `completions` and checks what must hold whatever the shell: a zero exit, a silent standard
// error and a script that reaches nested commands. The script must be the same bytes under
// `--format json` and under the `pwsh` alias, and an unknown shell must exit 2 with nothing on
// standard output.
TEST(CompletionsCommand, EveryShellGetsAScriptForTheWholeTree) {
  Harness h;
  for (const char* shell : {"bash", "zsh", "fish", "powershell", "pwsh", "elvish"}) {
    SCOPED_TRACE(shell);
    auto r = h.run({{"completions", shell}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("tamrow"), std::string::npos);
    // Nested commands are completed too, not only the top level.
    EXPECT_NE(r.out.find("llm-judge"), std::string::npos);
  }
}

TEST(CompletionsCommand, PlainTextWhateverTheFormatAndPwshIsPowershell) {
  Harness h;
  auto plain = h.run({{"completions", "powershell"}});
  auto json = h.run({{"--format", "json", "completions", "powershell"}});
  auto alias = h.run({{"completions", "pwsh"}});
  ASSERT_EQ(plain.exit_code, 0);
  // front() below needs a non-empty string, so an empty script has to stop the test here.
  ASSERT_FALSE(plain.out.empty());
  EXPECT_EQ(json.out, plain.out);
  EXPECT_EQ(alias.out, plain.out);
  EXPECT_NE(plain.out.front(), '{');
}

TEST(CompletionsCommand, UnknownShellIsAUsageError) {
  Harness h;
  auto r = h.run({{"completions", "tcsh"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("tcsh"), std::string::npos);
}

}  // namespace
}  // namespace tamrow::testing
