/*
 * Exercises the build command end to end against a temporary project, with shell scripts standing
 * in for the compilers. A test writes sources and scripts, puts the script directory on the path
 * and calls run_build_in, which forks, runs the command in the child and hands back exit status,
 * standard output and error text. The scripts append to one shared file, so a test can also check
 * which programs ran, in what order and in which directory. The envelope test at the end needs no
 * process: it compares the JSON of build_envelope byte for byte.
 */
#include "cli/commands/build.hpp"

#include "output/context.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace tamrow::cli::commands {
namespace {

using tamrow::testing::FakeBin;
using tamrow::testing::ScopedPathPrepend;
using tamrow::testing::TempDir;

struct BuildRun {
  // Stays -1 when the child did not end by exiting, for example when a signal killed it.
  int status = -1;
  std::string out;
  std::string error;  // the command's error message, when it returned one
};

// `tamrow build` in a child process, as the program runs it: the output
// context set up, standard output captured, the exit status observed.
BuildRun run_build_in(const std::filesystem::path& cwd, const TempDir& scratch) {
  const auto out_file = scratch.path() / "stdout";
  const auto err_file = scratch.path() / "error";
  // Text still buffered here would be copied into the child by the fork and come out twice, since
  // freopen flushes the old stream first.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    // 98 and 97 mark a failed setup and differ from the 0, 1 and 10 the tests expect. _Exit skips
    // destructors and exit handlers, so the child does not tear down objects that belong to the
    // parent.
    if (::chdir(cwd.c_str()) != 0) std::_Exit(98);
    if (std::freopen(out_file.c_str(), "w", stdout) == nullptr) std::_Exit(97);
    output::init(output::OutputCtx{});
    auto s = run_build_command();
    // _Exit does not flush stdio, so without this the captured output could be lost.
    std::fflush(stdout);
    if (s) std::_Exit(*s);
    // The unnamed stream closes at the end of this statement, which puts the message on disk
    // before _Exit.
    std::ofstream(err_file) << s.error().message();
    std::_Exit(1);
  }
  BuildRun r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // With no error file in scratch the second stream fails to open and reads as empty, so error is
  // then "".
  std::ifstream o(out_file), e(err_file);
  r.out.assign(std::istreambuf_iterator<char>(o), {});
  r.error.assign(std::istreambuf_iterator<char>(e), {});
  return r;
}

class BuildCommand : public ::testing::Test {
 protected:
  // The forked child inherits this environment. A root set in the developer's shell would point
  // the build away from project, and colour codes would break the exact comparisons of output.
  void SetUp() override {
    ::unsetenv("TAMROW_LATEX_ROOT");
    ::setenv("NO_COLOR", "1", 1);
    project.write("latex/main.tex", "\\documentclass{article}\n\\begin{document}\nHi.\n\\end{document}\n");
    calls = bin.dir() / "calls";
  }
  // A fake compiler that records each call and writes the files a LaTeX
  // run leaves behind.
  void fake_xelatex(const std::string& log_line, int status = 0) {
    // The log line sits in single quotes and is printed through %s, so backslashes as in \hbox
    // survive, but it must not hold a single quote itself. Calls are appended while main.log is
    // rewritten on each pass, and both files are written before the exit even when status is not
    // 0.
    bin.add("xelatex", "#!/bin/sh\necho \"xelatex $* in $(pwd)\" >> '" + calls.string() +
                           "'\nprintf '%s\\n' '" + log_line + "' > main.log\n: > main.pdf\nexit " +
                           std::to_string(status) + "\n");
  }
  void fake_biber(int status) {
    bin.add("biber", "#!/bin/sh\necho \"biber $*\" >> '" + calls.string() + "'\nexit " +
                         std::to_string(status) + "\n");
  }
  // Gives "" when no script ran, because the file does not exist until the first call.
  std::string read_calls() {
    std::ifstream in(calls);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir project;
  TempDir scratch;
  FakeBin bin;
  std::filesystem::path calls;
};

TEST_F(BuildCommand, RunsThePassesInOrderAndIgnoresAFailingBiber) {
  fake_xelatex("This is XeTeX");
  fake_biber(2);
  // Has to be in place before run_build_in forks, since the child takes its search path from this
  // process.
  ScopedPathPrepend path(bin.dir());
  auto r = run_build_in(project.path(), scratch);
  EXPECT_EQ(r.status, 0) << r.error;
  const auto latex = (project.path() / "latex").string();
  EXPECT_EQ(r.out,
            "[tamrow] pre-build checks\n0 errors, 0 warnings\n"
            "[tamrow] xelatex pass 1\n[tamrow] biber\n[tamrow] xelatex pass 2\n"
            "[tamrow] xelatex pass 3\n[tamrow] post-build overfull check\n0 errors, 0 warnings\n"
            "[tamrow] build OK -> " + latex + "/main.pdf\n");
  const std::string pass = "xelatex -interaction=nonstopmode main.tex in " + latex + "\n";
  // Biber runs once, between the first and second pass, and its exit status 2 neither stops the
  // later passes nor changes the final 0.
  EXPECT_EQ(read_calls(), pass + "biber main\n" + pass + pass);
}

TEST_F(BuildCommand, FreshLogFindingsEndTheBuildWithStatusTen) {
  // 12.5pt is above the 5pt threshold, so the passes succeed and the check of the log afterwards
  // sets the status.
  fake_xelatex("Overfull \\hbox (12.5pt too wide) in paragraph at lines 3--4");
  ScopedPathPrepend path(bin.dir());
  auto r = run_build_in(project.path(), scratch);
  EXPECT_EQ(r.status, 10);
  EXPECT_NE(r.out.find("[tamrow] post-build overfull check\nERROR [overfull] main.log -- overfull "
                       "hbox/vbox of 12.5pt exceeds threshold of 5pt\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("build OK"), std::string::npos);
}

TEST_F(BuildCommand, ErrorFindingsBeforeTheBuildStopItEarly) {
  fake_xelatex("");
  // The three hyphens are an error finding, so the build stops with 10 before a pass starts and
  // the calls file stays empty.
  project.write("latex/sec.tex", "a---b\n");
  ScopedPathPrepend path(bin.dir());
  auto r = run_build_in(project.path(), scratch);
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.out.find("xelatex pass 1"), std::string::npos);
  EXPECT_EQ(read_calls(), "");
}

TEST_F(BuildCommand, FailuresAndTheirMessages) {
  fake_xelatex("", 1);
  ScopedPathPrepend path(bin.dir());
  auto failed = run_build_in(project.path(), scratch);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.error, "xelatex exited exit status: 1");
  // The output ends at the heading of the failing pass: neither biber nor a second pass follows an
  // xelatex that exits with 1.
  EXPECT_EQ(failed.out, "[tamrow] pre-build checks\n0 errors, 0 warnings\n[tamrow] xelatex pass 1\n");

  TempDir bare;
  auto none = run_build_in(bare.path(), scratch);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.error, "no latex/ directory at " + bare.path().string());
  EXPECT_EQ(none.out, "");

  // A plain file called latex passes the existence test, but the checks
  // before the first pass find no sources in it and stop the build there,
  // saying so, before any compiler is started.
  TempDir file_not_dir;
  file_not_dir.write("latex", "");
  auto spawn = run_build_in(file_not_dir.path(), scratch);
  EXPECT_EQ(spawn.status, 1);
  // rfind with position 0 can only match at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(spawn.error.rfind("style checks failed before build: no LaTeX root found: ", 0), 0u)
      << spawn.error;
  EXPECT_EQ(spawn.out.find("xelatex pass 1"), std::string::npos) << spawn.out;
}

// The machine answer of a build, member by member, for a clean build and for
// one stopped by the checks before the passes.
TEST(BuildEnvelope, MembersInOrder) {
  const auto meta = output::new_envelope_meta_at("build", time::UtcTime{}, true);
  // Both envelopes end alike. The version comes from the constant, so a new release does not break
  // the test.
  const std::string tail =
      std::string(R"("evidence":"ci:style-checks:v1","meta":{"command":"build","schema_version":"1",)") +
      R"("tamrow_version":")" + output::kTamrowVersion + "\"}}\n";
  const style::StyleFinding dash{"dashes", "latex/sec.tex", 2, "use --- for a dash", style::StyleSeverity::Error};
  const style::StyleFinding note{"hygiene", "latex/main.tex", std::nullopt, "note", style::StyleSeverity::Info};

  // An empty list for the second argument means the later check ran and found nothing, which gives
  // a full post_build object. A clean envelope has no diagnostics member.
  EXPECT_EQ(build_envelope({}, std::vector<style::StyleFinding>{}, std::filesystem::path("latex/main.pdf"), meta),
            std::string(R"({"ok":true,"verdict":{"kind":"clean"},"data":{"built":true,"pdf":"latex/main.pdf",)"
                        R"("pre_build":{"errors":0,"warnings":0,"infos":0,"raw":[]},)"
                        R"("post_build":{"errors":0,"warnings":0,"infos":0,"raw":[]}},)") +
                tail);

  EXPECT_EQ(build_envelope({dash, note}, std::nullopt, std::nullopt, meta),
            std::string(R"({"ok":true,"verdict":{"kind":"flagged"},"data":{"built":false,"pdf":null,)"
                        R"("pre_build":{"errors":1,"warnings":0,"infos":1,"raw":[)"
                        R"({"check":"dashes","severity":"error","file":"latex/sec.tex","line":2,)"
                        R"("message":"use --- for a dash"},)"
                        R"({"check":"hygiene","severity":"info","file":"latex/main.tex","line":null,)"
                        R"("message":"note"}]},)"
                        R"("post_build":null},)"
                        R"("diagnostics":[{"range":{"file":"latex/sec.tex","start":{"line":1,"character":0},)"
                        R"("end":{"line":1,"character":0}},"severity":"error","code":"E7002",)"
                        R"("source":"style-checks/dashes","message":"use --- for a dash"},)"
                        R"({"range":{"file":"latex/main.tex","start":{"line":0,"character":0},)"
                        R"("end":{"line":0,"character":0}},"severity":"information","code":"E7002",)"
                        R"("source":"style-checks/hygiene","message":"note"}],)") +
                tail);
}

}  // namespace
}  // namespace tamrow::cli::commands
