// The Lean extractor runner against a fake `lake` on PATH: the private
// script directory, the argv, output lines, failures and the time limit.
#include "compose/formal/extractor.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace tamrow::compose::formal {
namespace {

// Follows the Lean extractor from its embedded script to parsed facts. write_lean_extractor puts
// the script into a directory of its own, run_lake_env_lean starts `lake` from PATH with it, and
// the JSON lines printed become facts records. Shell scripts play the part of `lake`, and the PATH
// guard has to live until the runner returns. This sample line holds only the required keys and
// contains no single quote, so the scripts can echo it inside single quotes.
const char kFactsLine[] =
    R"({"decl":"Foo.a","resolved":true,"type_pp":"1 = 1","axioms":["propext"],"uses_sorry":false,"local_deps":[]})";

TEST(LeanExtractor, ScriptGoesToAFreshPrivateDirectory) {
  auto a = write_lean_extractor();
  auto b = write_lean_extractor();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(a->dir(), b->dir());
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset and falls back to /tmp.
  const std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  EXPECT_EQ(a->dir().parent_path(), base);
  EXPECT_EQ(a->dir().filename().string().rfind("tamrow-lean", 0), 0u) << a->dir();
  struct stat st {};
  // lstat does not follow links, so a symlink in place of the directory would fail the next check.
  ASSERT_EQ(::lstat(a->dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(a->path());
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, lean_extractor_source());
  // The script opens with `/-` and a newline, three characters, before its title.
  EXPECT_EQ(body.find("Tamrow formal-CI extractor."), 3u);

  // The path is copied first because the move empties `a`. `gone` then owns the directory and is
  // destroyed at the end of its block, while `a` still exists, so removal must follow ownership
  // and not the original object.
  const auto dir = a->dir();
  { auto gone = std::move(*a); }
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the directory goes with its owner";
}

TEST(LeanExtractor, RunsLakeAndReadsFactLines) {
  testing::TempDir project;
  testing::FakeBin bin;
  // Records its arguments, its working directory and the script directory's mode.
  bin.add("lake", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ARGS_OUT\"\npwd >> \"$ARGS_OUT\"\n"
                  "stat -c %a \"$(dirname \"$4\")\" >> \"$ARGS_OUT\"\n"
                  "echo 'Building Foo'\necho\nprintf '%s\\r\\n' '" +
                      std::string(kFactsLine) + "'\necho '  " + kFactsLine + "'\n");
  testing::ScopedPathPrepend path(bin.dir());
  const auto args_out = project / "args.txt";
  ::setenv("ARGS_OUT", args_out.c_str(), 1);
  // Must stay alive until the run returns, since its directory is deleted with it.
  auto script = write_lean_extractor();
  ASSERT_TRUE(script);
  auto facts = run_lake_env_lean(project.path(), script->path(), "Foo", {"Foo.a", "Foo.b"});
  ::unsetenv("ARGS_OUT");
  ASSERT_TRUE(facts) << facts.error().message();
  // The fake ignores the declarations asked for and prints the same line twice, once ending in CR
  // LF and once indented. Both must parse, and the progress text and the blank line must be
  // skipped.
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_EQ((*facts)[0].decl, "Foo.a");
  EXPECT_EQ((*facts)[0].axioms, std::vector<std::string>{"propext"});
  // Seven arguments, one a line, then the working directory and the script directory's mode. The
  // path is made canonical because the temporary directory may be reached through a symlink.
  EXPECT_EQ(project.read("args.txt"), "env\nlean\n--run\n" + script->path().string() + "\nFoo\nFoo.a\nFoo.b\n" +
                                          std::filesystem::canonical(project.path()).string() + "\n700\n");
}

TEST(LeanExtractor, FailuresBecomeVerifierErrors) {
  testing::TempDir project;
  struct Case {
    const char* name;
    std::string script;
    VerifierErrorKind kind;
    std::string message;
  };
  // A JSON object that lacks a key is an error, unlike plain progress text, which is skipped. In
  // the last case `exec` replaces the shell with sleep, so stopping the process leaves no child
  // behind that could hold the output open.
  const Case cases[] = {
      {"non-zero exit drops printed lines",
       std::string("#!/bin/sh\necho '") + kFactsLine + "'\necho 'unknown module Foo' >&2\nexit 1\n",
       VerifierErrorKind::Encoding, "encoding error: extractor failed: unknown module Foo\n"},
      {"malformed line", "#!/bin/sh\necho '{\"decl\":\"x\"}'\n", VerifierErrorKind::Encoding,
       "missing field `resolved`"},
      {"trailing text after the object", std::string("#!/bin/sh\necho '") + kFactsLine + " x'\n",
       VerifierErrorKind::Encoding, "encoding error: "},
      {"hang past the limit", "#!/bin/sh\nexec sleep 30\n", VerifierErrorKind::TimedOut, "timed out: "},
  };
  for (const auto& c : cases) {
    testing::FakeBin bin;
    bin.add("lake", c.script);
    testing::ScopedPathPrepend path(bin.dir());
    LakeRunOptions opts;
    // Applies to all the cases, so the scripts that do not hang must finish within it too.
    opts.time_limit = std::chrono::milliseconds(200);
    // x.lean does not exist; these scripts do not look at their arguments.
    auto r = run_lake_env_lean(project.path(), project / "x.lean", "Foo", {"Foo.a"}, opts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.name << ": " << r.error().message();
  }

  // An empty directory becomes the whole of PATH, since merely putting it first would still let a
  // real `lake` further along be found.
  testing::TempDir empty_bin;
  testing::ScopedPathPrepend only(empty_bin.path());
  ::setenv("PATH", empty_bin.path().c_str(), 1);  // restored by the guard
  // Even with no declarations to ask for, the runner tries to start `lake` and reports that it is
  // missing.
  auto missing = run_lake_env_lean(project.path(), project / "x.lean", "Foo", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, VerifierErrorKind::ToolchainNotFound);
  EXPECT_EQ(missing.error().message().rfind("toolchain not found: lake env lean: ", 0), 0u)
      << missing.error().message();
}

TEST(LeanExtractor, OutputWithoutFactLinesIsAnEmptyList) {
  auto none = parse_extractor_output("progress\n\n  \n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tamrow::compose::formal

namespace tamrow::compose::formal {
namespace {

// The program carries the repository's script byte for byte, and the script
// writes the sixteen keys in the record's order.
TEST(LeanExtractor, EmbeddedScriptIsTheRepositoryFile) {
  std::ifstream in(std::string(TAMROW_SOURCE_DIR) + "/src/compose/formal/extractor_script.lean", std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lean_extractor_source(), file);
  EXPECT_EQ(file.rfind("/-\nTamrow formal-CI extractor.\n", 0), 0u);
  EXPECT_NE(file.find("\nUsage: lake env lean --run extractor.lean <Module> <Decl> [<Decl> ...]\n"),
            std::string::npos);
  EXPECT_NE(file.find("\nimport Lean\n"), std::string::npos);
  EXPECT_NE(file.find("def glosserVersion : String := \"1\""), std::string::npos);

  // The search for keys starts at this definition, so mentions earlier in the script do not count.
  const auto body = file.find("\ndef line ");
  ASSERT_NE(body, std::string::npos);
  std::size_t pos = body;
  for (const char* key : {"decl", "resolved", "type_pp", "type_hash", "axioms", "uses_sorry", "local_deps", "prose",
                          "legend", "glosser_version", "spec_present", "spec_pp", "spec_prose", "spec_iff_ok",
                          "spec_rhs_matches", "spec_axioms"}) {
    // The keys stand inside a Lean string literal, hence the backslash before each quote. Matching
    // the opening quote keeps `axioms` from being found inside `spec_axioms`, and searching on
    // from the previous key makes a wrong order show up as a missing key.
    const auto at = file.find(std::string("\\\"") + key + "\\\":", pos);
    ASSERT_NE(at, std::string::npos) << key << " missing or out of order";
    pos = at;
  }
}

}  // namespace
}  // namespace tamrow::compose::formal
