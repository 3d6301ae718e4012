/*
 * Checks the scan that pairs PDFs in literature/ with Markdown files of the same stem in
 * summaries/, and the renderer that turns the resulting report into text and a status. The tests
 * lay out a small tree with chosen modification times, scan it, and compare the report or its
 * rendering; one runs the whole command in a child process to see the status it returns. Times
 * decide whether an existing summary is stale, so they are set explicitly and not left to the
 * clock.
 */
#include "cli/commands/stale_summaries.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamrow::cli::commands {
namespace {

using testing::TempDir;

// Writes the file first and sets its times second, because writing would reset the modification
// time. The ASSERT returns from this helper only: after a failure the calling test is marked as
// failed but goes on.
void touch(const TempDir& dir, const std::string& rel, std::int64_t secs) {
  const auto p = dir.write(rel, "x");
  timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

output::EnvelopeMeta fixed_meta() { return output::new_envelope_meta_at("stale-summaries", {}, true); }

struct Files {
  std::vector<std::pair<std::string, std::int64_t>> files;  // path, mtime
};

TEST(StaleSummaries, FindsMissingAndStaleSummaries) {
  struct Case {
    const char* name;
    Files fixture;
    std::string human;  // with "{cwd}" for the directory
    std::string json;
    std::uint8_t status;
  };
  // The extension must be .pdf in lower case, so X.PDF and notes.txt are left out and scanned_pdfs
  // is 1. A file named just .pdf has no extension, report.v2.pdf loses only its last suffix, and
  // equal times count as fresh. In the third case 300 - 200 gives the delta of 100, and the status
  // becomes 10. A tree without literature/ is clean, with status 0.
  const std::vector<Case> cases = {
      {"fresh",
       {{{"literature/a.pdf", 100}, {"summaries/a.md", 200}, {"literature/notes.txt", 1}, {"literature/X.PDF", 1}}},
       "[tamrow] all summaries up to date in {cwd}\n",
       R"({"ok":true,"verdict":{"kind":"clean"},"data":{"stale":[],"missing":[],"scanned_pdfs":1},)"
       R"("evidence":"freshness:pdf-vs-summary:v1",)"
       R"("meta":{"command":"stale-summaries","schema_version":"1","tamrow_version":"0.3.7"}})",
       0},
      {"same age is fresh",
       {{{"literature/report.v2.pdf", 100}, {"summaries/report.v2.md", 100}, {"literature/.pdf", 500}}},
       "[tamrow] all summaries up to date in {cwd}\n",
       R"({"ok":true,"verdict":{"kind":"clean"},"data":{"stale":[],"missing":[],"scanned_pdfs":1},)"
       R"("evidence":"freshness:pdf-vs-summary:v1",)"
       R"("meta":{"command":"stale-summaries","schema_version":"1","tamrow_version":"0.3.7"}})",
       0},
      {"missing before stale",
       {{{"literature/a.pdf", 300}, {"summaries/a.md", 200}, {"literature/b.pdf", 1}}},
       "PDFs with no summary:\n  - {cwd}/literature/b.pdf\n"
       "stale summaries (PDF newer):\n  - {cwd}/literature/a.pdf\n      summary: {cwd}/summaries/a.md\n"
       "      delta: +100 sec\n",
       R"({"ok":true,"verdict":{"kind":"flagged"},"data":{"stale":[{"pdf":"{cwd}/literature/a.pdf",)"
       R"("summary":"{cwd}/summaries/a.md","delta_seconds":100}],"missing":["{cwd}/literature/b.pdf"],)"
       R"("scanned_pdfs":2},"diagnostics":[)"
       R"({"range":{"file":"literature/b.pdf","start":{"line":0,"character":0},"end":{"line":0,"character":0}},)"
       R"("severity":"error","code":"E2008","source":"stale-summaries",)"
       R"("message":"PDF has no matching summary: literature/b.pdf"},)"
       R"({"range":{"file":"summaries/a.md","start":{"line":0,"character":0},"end":{"line":0,"character":0}},)"
       R"("severity":"warning","code":"E2008","source":"stale-summaries",)"
       R"("message":"summary is older than PDF by 100 sec; re-read recommended"}],)"
       R"("evidence":"freshness:pdf-vs-summary:v1",)"
       R"("meta":{"command":"stale-summaries","schema_version":"1","tamrow_version":"0.3.7"}})",
       10},
      {"no literature directory",
       {{{"summaries/a.md", 1}}},
       "[tamrow] no literature/ directory at {cwd}\n",
       R"({"ok":true,"verdict":{"kind":"clean"},"data":{"stale":[],"missing":[],"scanned_pdfs":0},)"
       R"("evidence":"freshness:pdf-vs-summary:v1",)"
       R"("meta":{"command":"stale-summaries","schema_version":"1","tamrow_version":"0.3.7"}})",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [rel, t] : c.fixture.files) touch(dir, rel, t);
    auto report = scan_stale_summaries(dir.path());
    ASSERT_TRUE(report.has_value()) << report.error().message();
    // Completes the expected text once the directory is known. The search starts over after each
    // replacement, which ends because the directory's path does not itself contain the
    // placeholder.
    auto fill = [&](std::string s) {
      for (auto at = s.find("{cwd}"); at != std::string::npos; at = s.find("{cwd}"))
        s.replace(at, 5, dir.path().string());
      return s;
    };
    auto human = render_stale_summaries(*report, dir.path(), output::OutputFormat::Human, false, fixed_meta());
    ASSERT_TRUE(human.has_value());
    EXPECT_EQ(human->text, fill(c.human));
    EXPECT_EQ(human->status, c.status);
    for (auto format : {output::OutputFormat::Json, output::OutputFormat::NdJson}) {
      auto machine = render_stale_summaries(*report, dir.path(), format, false, fixed_meta());
      ASSERT_TRUE(machine.has_value());
      EXPECT_EQ(machine->text, fill(c.json) + "\n");
      EXPECT_EQ(machine->status, c.status);
    }
  }
}

// Without summaries/ the scan still succeeds, and both PDFs are missing rather than stale, since
// staleness needs two times to compare.
TEST(StaleSummaries, MissingSummariesDirectoryMakesEveryPdfMissing) {
  TempDir dir;
  touch(dir, "literature/a.pdf", 1);
  touch(dir, "literature/b.pdf", 1);
  auto report = scan_stale_summaries(dir.path());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->scanned_pdfs, 2u);
  EXPECT_EQ(report->missing.size(), 2u);
  EXPECT_TRUE(report->stale.empty());
}

// The command hands its status back to the caller (which still has logging
// to shut down) rather than ending the process.
void run_in(const std::filesystem::path& root) {
  // The codes tell the parent what happened: 99 for a failed chdir, 1 for a command that returned
  // an error, otherwise 50 plus the status, so a flagged result of 10 arrives as 60.
  if (::chdir(root.c_str()) != 0) std::_Exit(99);
  output::init(output::OutputCtx{});
  auto s = run_stale_summaries();
  tamrow::testing::exit_removing_temp_dirs(s ? 50 + *s : 1);
}

TEST(StaleSummaries, CommandReturnsItsStatus) {
  // In this style the child runs the test binary again and repeats this test from its start, so it
  // makes temporary directories of its own. Exiting skips the destructors on its stack, hence the
  // exit helper in run_in.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir found;
  touch(found, "literature/a.pdf", 1);
  EXPECT_EXIT(run_in(found.path()), ::testing::ExitedWithCode(60), "");
  TempDir clean;
  EXPECT_EXIT(run_in(clean.path()), ::testing::ExitedWithCode(50), "");
}

TEST(StaleSummaries, StyledHeadersInColour) {
  TempDir dir;
  touch(dir, "literature/a.pdf", 1);
  auto report = scan_stale_summaries(dir.path());
  ASSERT_TRUE(report.has_value());
  auto out = render_stale_summaries(*report, dir.path(), output::OutputFormat::Human, true, fixed_meta());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text.rfind("\x1b[1;31mPDFs with no summary:\x1b[0m\n", 0), 0u) << out->text;
}

TEST(StaleSummaries, UnreadableLiteratureIsTheCommandsError) {
  TempDir dir;
  // An absent literature/ is a clean result, but one that exists and cannot be listed is an error
  // and must not pass for up to date.
  dir.write("literature", "a plain file, not a directory");
  auto report = scan_stale_summaries(dir.path());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), "Not a directory");
}

TEST(StaleSummaries, PathThatIsNotUtf8CannotBeWrittenAsJson) {
  TempDir dir;
  touch(dir, "literature/\xff.pdf", 1);
  auto report = scan_stale_summaries(dir.path());
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->missing.size(), 1u);
  // Its stem is not text, so the summary looked for is summaries/.md.
  touch(dir, "summaries/.md", 5);
  report = scan_stale_summaries(dir.path());
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->missing.empty());

  // Time 9 against the summary's 5 makes the pair stale, so the report once more holds a path that
  // is not UTF-8.
  touch(dir, "literature/\xff.pdf", 9);
  report = scan_stale_summaries(dir.path());
  ASSERT_TRUE(report.has_value());
  auto machine = render_stale_summaries(*report, dir.path(), output::OutputFormat::Json, false, fixed_meta());
  ASSERT_FALSE(machine.has_value());
  EXPECT_EQ(machine.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(render_stale_summaries(*report, dir.path(), output::OutputFormat::Human, false, fixed_meta()).has_value());
}

}  // namespace
}  // namespace tamrow::cli::commands
