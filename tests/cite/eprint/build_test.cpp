/*
 * Checks the build of a PDF from unpacked LaTeX sources, which tries one engine after another
 * through latexmk. A fake latexmk placed first on PATH takes its orders from FAKE_TEX_ variables
 * and logs its arguments, working directory and environment, so no TeX installation is needed. The
 * tests choose which engine succeeds, hangs or writes an empty PDF, then look at the result, the
 * log and what is left in a private TMPDIR. As the environment belongs to the whole process, each
 * change to it has to be undone.
 */
#include "cite/eprint/build.hpp"

#include "fake_latexmk.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace tamrow::cite::eprint {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using tamrow::testing::FakeBin;
using tamrow::testing::ScopedPathPrepend;
using tamrow::testing::TempDir;

class LatexBuild : public ::testing::Test {
 protected:
  // path is built from bin.dir(), so bin must stay declared before it.
  LatexBuild() : path(bin.dir()) {
    bin.add("latexmk", testing::kFakeLatexmk);
    ::setenv("FAKE_TEX_LOG", (logs / "calls.log").c_str(), 1);
    // Build directories go to a private TMPDIR, where leftovers can be seen.
    if (const char* t = std::getenv("TMPDIR")) old_tmp = t;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // With none of these set, the fake fails for every engine; clearing them keeps values from
    // outside the test away.
    for (const char* v : {"FAKE_TEX_OK", "FAKE_TEX_HANG", "FAKE_TEX_EMPTY"}) ::unsetenv(v);
    // The main file lies in a subfolder, so the log can show that latexmk runs in that file's own
    // folder.
    sources.write("src/paper.tex", "\\documentclass{article}\\begin{document}x\\end{document}");
    sources.write("src/fig.png", "png");
  }
  ~LatexBuild() override {
    for (const char* v : {"FAKE_TEX_LOG", "FAKE_TEX_OK", "FAKE_TEX_HANG", "FAKE_TEX_EMPTY"}) ::unsetenv(v);
    if (old_tmp) ::setenv("TMPDIR", old_tmp->c_str(), 1); else ::unsetenv("TMPDIR");
  }
  // A log that does not exist reads as an empty string, which is how a test shows that latexmk was
  // never started.
  std::string calls() const {
    std::ifstream in(logs / "calls.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FakeBin bin;
  ScopedPathPrepend path;
  TempDir logs;
  TempDir sources;
  TempDir tmp;
  // Empty if TMPDIR was not set, in which case the destructor unsets it instead of restoring a
  // value.
  std::optional<std::string> old_tmp;
  LatexBuildOptions options{.timeout = 20s};
};

TEST_F(LatexBuild, LadderStopsAtTheFirstEngineThatMakesAPdf) {
  ::setenv("FAKE_TEX_OK", "-xelatex", 1);
  auto r = build_eprint_pdf_with_latexmk(sources.path(), "src/paper.tex", options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->engine, LatexEngine::Xelatex);
  ASSERT_TRUE(r->build_dir);
  // A copy of the path, needed after the handle is reset below.
  const fsys::path dir = r->build_dir->path();
  // rfind with position 0 only tests whether the name starts with the prefix.
  EXPECT_EQ(dir.filename().string().rfind("tamrow-arxiv-build-", 0), 0u);
  // Attempts are numbered from 0, each in its own folder: -pdf failed in build-0 and xelatex
  // succeeded in build-1.
  EXPECT_EQ(r->pdf, dir / "build-1/src/paper.pdf");
  EXPECT_TRUE(fsys::exists(dir / "build-1/src/fig.png"));
  const std::string log = calls();
  EXPECT_NE(log.find("args: -norc -pdf -interaction=nonstopmode -halt-on-error -file-line-error -no-shell-escape paper.tex"),
            std::string::npos) << log;
  EXPECT_NE(log.find("cwd: " + (dir / "build-1/src").string()), std::string::npos) << log;
  EXPECT_EQ(log.find("-lualatex"), std::string::npos) << log;
  // Dropping the handle removes the directory; keep_build leaves it.
  r->build_dir.reset();
  EXPECT_FALSE(fsys::exists(dir));
}

// The three guards against a hostile bundle: its latexmkrc (Perl, run by
// latexmk unless told -norc) never runs, TeX's shell escape is off, and
// TeX may touch files only below its working directory.
TEST_F(LatexBuild, BundleCannotRunCodeOrReachOutsideItsDirectory) {
  ::setenv("FAKE_TEX_OK", "-pdf", 1);
  const fsys::path marker = logs / "rc-ran";
  sources.write("src/latexmkrc", "touch '" + marker.string() + "'\n");
  auto r = build_eprint_pdf_with_latexmk(sources.path(), "src/paper.tex", options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fsys::exists(marker)) << "the bundle's latexmkrc ran";
  const std::string log = calls();
  EXPECT_NE(log.find(" -norc "), std::string::npos);
  EXPECT_NE(log.find(" -no-shell-escape "), std::string::npos);
  // The leading space matters: without it the search would also match inside -no-shell-escape.
  EXPECT_EQ(log.find(" -shell-escape "), std::string::npos);
  EXPECT_NE(log.find("env: openin_any=p openout_any=p"), std::string::npos) << log;
}

TEST_F(LatexBuild, MainFileOutsideTheSourcesIsRefused) {
  ::setenv("FAKE_TEX_OK", "-pdf", 1);
  // A parent path, an absolute path, an empty name and a path that folds back to the source folder
  // itself are refused before latexmk starts.
  for (const char* main : {"../paper.tex", "/etc/paper.tex", "", "src/.."}) {
    auto r = build_eprint_pdf_with_latexmk(sources.path(), main, options);
    ASSERT_FALSE(r) << main;
    EXPECT_EQ(r.error().kind, LatexBuildError::Kind::NoMainTex) << main;
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(LatexBuild, HangingAttemptIsKilledAtTheLimitAndTheLadderGoesOn) {
  ::setenv("FAKE_TEX_HANG", "-pdf", 1);
  ::setenv("FAKE_TEX_OK", "-lualatex", 1);
  ::setenv("FAKE_TEX_EMPTY", "-xelatex", 1);  // an empty PDF is no success
  // The limit holds for each attempt, not for the whole ladder: -pdf uses up its 300 ms and the
  // later engines still get their turn.
  options.timeout = 300ms;
  options.keep_build = true;
  auto r = build_eprint_pdf_with_latexmk(sources.path(), "src/paper.tex", options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->engine, LatexEngine::Lualatex);
  // With keep_build no handle is returned, so nothing removes the folder when the result goes
  // away.
  EXPECT_FALSE(r->build_dir);
  EXPECT_TRUE(fsys::exists(r->pdf));
  // The four steps up lead from paper.pdf through src, the numbered attempt folder and the build
  // folder to TMPDIR.
  EXPECT_EQ(r->pdf.parent_path().parent_path().parent_path().parent_path(), tmp.path());
}

TEST_F(LatexBuild, AllEnginesFailingGivesTheLastLogTailAndCleansUp) {
  auto r = build_eprint_pdf_with_latexmk(sources.path(), "src/paper.tex", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LatexBuildError::Kind::AllEnginesFailed);
  EXPECT_EQ(r.error().last_engine, LatexEngine::Lualatex);
  EXPECT_EQ(r.error().log_tail.rfind("-lualatex log line 6\n", 0), 0u) << r.error().log_tail;  // the last 40 of 45
  EXPECT_EQ(r.error().message(),
            "all engines failed (last lualatex); -lualatex log line 42 \xe2\x8f\x8e -lualatex log line 43 \xe2\x8f\x8e "
            "-lualatex log line 44 \xe2\x8f\x8e -lualatex log line 45");
  EXPECT_TRUE(fsys::is_empty(tmp.path()));

  // An empty ladder is a failure with a fixed text, as there is no log to quote.
  options.engines = {};
  auto none = build_eprint_pdf_with_latexmk(sources.path(), "src/paper.tex", options);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().log_tail, "no engines were attempted");
}

TEST(LatexBuildNoProgram, MissingLatexmkIsAFailedAttempt) {
  TempDir sources, empty_bin;
  sources.write("main.tex", "x");
  const char* old = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty_bin.path().c_str(), 1);
  auto r = build_eprint_pdf_with_latexmk(sources.path(), "main.tex", LatexBuildOptions{.engines = {LatexEngine::Pdflatex}});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  // A program that cannot be started leaves no log, so the tail is this fixed text.
  EXPECT_EQ(r.error().log_tail, "(no log produced)");
}

TEST(JoinLastLines, KeepsFourLinesInOrder) {
  // Of five lines the first is dropped, the carriage return is removed, and the final line feed
  // does not count as a further empty line.
  EXPECT_EQ(join_last_lines("a\nb\r\nc\nd\ne\n"), "b \xe2\x8f\x8e c \xe2\x8f\x8e d \xe2\x8f\x8e e");
  EXPECT_EQ(join_last_lines(""), "");
  EXPECT_EQ(join_last_lines("only"), "only");
}

TEST(CacheHelpers, BodyPathAndCacheDirectory) {
  TempDir b;
  b.write("2101.00001/v1/body.bin", "x");
  fsys::create_directories(b / "2101.00001/v1/unpacked");
  // The body is looked for in the given folder and beside an unpacked folder, never further down,
  // so the folder above v1 gives nothing.
  EXPECT_EQ(resolve_bundle_body_path(b / "2101.00001/v1/unpacked"), b / "2101.00001/v1/body.bin");
  EXPECT_EQ(resolve_bundle_body_path(b / "2101.00001/v1"), b / "2101.00001/v1/body.bin");
  EXPECT_EQ(resolve_bundle_body_path(b / "2101.00001"), std::nullopt);

  ::setenv("TAMROW_ROOT", b.path().c_str(), 1);
  // The variable is unset before the result is checked, so a failing ASSERT cannot leave it set
  // for later tests.
  auto dir = eprint_cache_dir();
  ::unsetenv("TAMROW_ROOT");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, b / "eprint");
}

}  // namespace
}  // namespace tamrow::cite::eprint
