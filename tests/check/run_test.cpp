#include "check/run.hpp"

#include "check/baseline.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tamrow::check {
namespace {

using tamrow::testing::TempDir;

class StyleCheckRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("TAMROW_LATEX_ROOT"); }
  TempDir dir;
};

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

}  // namespace
}  // namespace tamrow::check
