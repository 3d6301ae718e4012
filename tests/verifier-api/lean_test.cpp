// The Lean backend with stand-ins for `lean` and `lake`: whole files judged
// by exit status and `sorry` warnings, declarations by their facts.
#include "verifier-api/backends.hpp"

#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tamrow::verifier {
namespace {

using VS = VerificationStatus;

// Answers --version; warns about `sorry` on standard error for a file that
// holds one; fails a file that holds "error".
constexpr const char* kFakeLean = R"SH(#!/bin/sh
if [ "$1" = "--version" ]; then echo "Lean (version 4.9.0, x86_64-unknown-linux-gnu, Release)"; exit 0; fi
echo "checked $1"
if grep -q error "$1"; then echo "$1:1:0: error: unknown identifier" >&2; exit 1; fi
if grep -q sorry "$1"; then echo "$1:1:8: warning: declaration uses \`sorry\`" >&2; fi
exit 0
)SH";

// `lake env lean --run <script> <module> <decl>`: logs where and how it ran,
// then prints one facts line per known declaration.
std::string fake_lake(const std::filesystem::path& log) {
  // The log leaves out $4, the script path. An unlisted name reaches the last branch, which exits
  // 0 but prints facts about Other.thing, so the caller finds none for the name it asked about.
  // Doubled braces become single ones in the formatted script.
  return fmt::format(R"SH(#!/bin/sh
echo "$PWD|$1 $2 $3|$5|$6" >> '{}'
case "$6" in
  Proj.main_thm) echo '{{"decl":"Proj.main_thm","resolved":true,"type_pp":"1 + 1 = 2","axioms":["propext","Classical.choice"],"uses_sorry":false,"local_deps":[]}}' ;;
  Proj.sorry_thm) echo '{{"decl":"Proj.sorry_thm","resolved":true,"type_pp":"False","axioms":["sorryAx"],"uses_sorry":true,"local_deps":[]}}' ;;
  Proj.missing) echo '{{"decl":"Proj.missing","resolved":false,"type_pp":"","axioms":[],"uses_sorry":false,"local_deps":[]}}' ;;
  *) echo '{{"decl":"Other.thing","resolved":true,"type_pp":"True","axioms":[],"uses_sorry":false,"local_deps":[]}}' ;;
esac
)SH",
                     log.string());
}

// Runs LeanVerifier on artefacts in `dir` with both programs replaced by shell scripts. The lake
// log lives in a directory of its own, so it does not turn up among the files under test.
class LeanBackend : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::TempDir logs;
  testing::FakeBin bin;
  std::filesystem::path lean;
  // Declared last and so destroyed first: the PATH entry goes before `bin` does. It is optional
  // because it can be set only once SetUp runs.
  std::optional<testing::ScopedPathPrepend> path;

  // `lean` is handed to the verifier by full path, while `lake` is given no path and has to be
  // found through PATH.
  void SetUp() override {
    lean = bin.add("lean", kFakeLean);
    bin.add("lake", fake_lake(logs / "lake.log"));
    path.emplace(bin.dir());
  }

  VResult<VerificationRecord> run(const std::string& artefact, std::optional<std::string> entry,
                                  std::optional<std::vector<std::string>> allowed = std::nullopt,
                                  std::string program = "") const {
    // The second argument makes a `sorry` warning fail a whole file; WholeFile shows the same file
    // passing with false.
    const LeanVerifier v(program.empty() ? lean.string() : program, true);
    return v.verify(dir.path(), {"lean", artefact, {}, std::move(entry), std::move(allowed)});
  }
  // Empty when lake has not run, since its first run is what creates the log.
  std::string lake_log() const { return std::filesystem::exists(logs / "lake.log") ? logs.read("lake.log") : ""; }
};

TEST_F(LeanBackend, WholeFile) {
  dir.write("Good.lean", "theorem t : 1 = 1 := rfl\n");
  dir.write("Sorry.lean", "theorem t : 1 = 2 := sorry\n");
  dir.write("Broken.lean", "theorem t : 1 = 1 := error\n");

  auto good = run("Good.lean", std::nullopt);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->status, VS::Verified);
  EXPECT_EQ(good->version, "Lean (version 4.9.0, x86_64-unknown-linux-gnu, Release)");
  EXPECT_FALSE(good->entry);
  EXPECT_FALSE(good->facts);
  const std::string out = "checked " + (dir.path() / "Good.lean").string();
  EXPECT_EQ(good->stdout_text, out + "\n");
  // The record's text keeps the final newline, but the text hashed here has none.
  EXPECT_EQ(good->output_hash, compute_output_hash("lean", "Good.lean", std::nullopt, VS::Verified, out));

  // The warning comes on standard error only, and lean exits 0.
  auto sorry = run("Sorry.lean", std::nullopt);
  ASSERT_TRUE(sorry);
  EXPECT_EQ(sorry->status, VS::Failed);
  EXPECT_NE(sorry->stderr_text.find("declaration uses `sorry`"), std::string::npos);
  EXPECT_EQ(LeanVerifier(lean.string(), false).verify(dir.path(), {"lean", "Sorry.lean", {}, std::nullopt, std::nullopt})->status,
            VS::Verified);

  auto broken = run("Broken.lean", std::nullopt);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, VS::Failed);

  // A lean that cannot be started says nothing about the proof, so it gives an Io error instead of
  // a Failed record.
  auto no_lean = run("Good.lean", std::nullopt, std::nullopt, (bin.dir() / "no-lean").string());
  ASSERT_FALSE(no_lean);
  EXPECT_EQ(no_lean.error().kind, VerifierErrorKind::Io);
  EXPECT_EQ(lake_log(), "");  // the whole-file mode never asks lake
}

// lean_target picks the directory lake runs in and the module name it is asked for.
// Proj/Proj/Sub/Basic.lean lies under Proj/lakefile.toml, so the root is Proj and the rest of the
// path, without its extension, becomes Proj.Sub.Basic. With no lakefile.toml above the file, the
// given root is used.
TEST_F(LeanBackend, ProjectRootAndModule) {
  dir.write("Proj/lakefile.toml", "name = \"proj\"\n");
  dir.write("Proj/Proj/Sub/Basic.lean", "");
  dir.write("Loose/Calc.Extra.lean", "");
  dir.write("Other/lakefile.lean", "");  // a Lean lakefile does not mark a project
  dir.write("Other/A/B.lean", "");
  testing::TempDir outside;
  outside.write("X/Y.lean", "");
  // Outside the root the module is built from the whole path: "/.tmp.….X.Y".
  std::string outside_module = (outside.path().relative_path() / "X/Y").string();
  // relative_path has dropped the leading slash, so it is not turned into a dot here; the next
  // line puts it back. /tmp/t/X/Y becomes tmp.t.X.Y and then /.tmp.t.X.Y.
  std::replace(outside_module.begin(), outside_module.end(), '/', '.');
  outside_module = "/." + outside_module;

  const struct {
    std::filesystem::path artefact;
    std::filesystem::path root;
    std::string module;
  } cases[] = {
      {dir / "Proj/Proj/Sub/Basic.lean", dir / "Proj", "Proj.Sub.Basic"},
      {dir / "Loose/Calc.Extra.lean", dir.path(), "Loose.Calc.Extra"},
      {dir / "Other/A/B.lean", dir.path(), "Other.A.B"},
      {outside / "X/Y.lean", dir.path(), outside_module},
  };
  for (const auto& c : cases) {
    const auto t = lean_target(c.artefact, dir.path());
    EXPECT_EQ(t.project_root, c.root) << c.artefact;
    EXPECT_EQ(t.module, c.module) << c.artefact;
  }
}

TEST_F(LeanBackend, Declarations) {
  dir.write("Proj/lakefile.toml", "name = \"proj\"\n");
  dir.write("Proj/Proj/Basic.lean", "");

  auto ok = run("Proj/Proj/Basic.lean", "Proj.main_thm");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, VS::Verified);  // propext and Classical.choice are allowed by default
  ASSERT_TRUE(ok->facts);
  // For a declaration the text is the `type_pp` of its facts, not the JSON line that lake printed.
  EXPECT_EQ(ok->stdout_text, "1 + 1 = 2");
  EXPECT_EQ(ok->stderr_text, "");
  EXPECT_EQ(ok->entry, "Proj.main_thm");
  // The hash covers the facts as write_formal_facts writes them, so it does not hang on how lake
  // laid out its output.
  EXPECT_EQ(ok->output_hash, compute_output_hash("lean", "Proj/Proj/Basic.lean", std::string("Proj.main_thm"),
                                                 VS::Verified, compose::formal::write_formal_facts(*ok->facts)));
  // The first field is the working directory: lake must run in the project root, not in the root
  // given to verify.
  EXPECT_NE(lake_log().find((dir / "Proj").string() + "|env lean --run|Proj.Basic|Proj.main_thm"), std::string::npos)
      << lake_log();

  // The theorem uses propext and Classical.choice, so an empty list of allowed axioms turns the
  // same facts into a failure.
  auto strict = run("Proj/Proj/Basic.lean", "Proj.main_thm", std::vector<std::string>{});
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->status, VS::Failed);

  // lake exits 0 here as well; the verdict comes from the facts, which report `uses_sorry` and the
  // axiom sorryAx.
  auto sorry = run("Proj/Proj/Basic.lean", "Proj.sorry_thm");
  ASSERT_TRUE(sorry);
  EXPECT_EQ(sorry->status, VS::Failed);

  // An unresolved name is an answer, so the record keeps its facts. The unknown name below gets no
  // matching facts at all, and that is an error.
  auto missing = run("Proj/Proj/Basic.lean", "Proj.missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, VS::NotFound);
  ASSERT_TRUE(missing->facts);
  EXPECT_FALSE(missing->facts->resolved);

  auto none = run("Proj/Proj/Basic.lean", "Proj.unknown");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "encoding error: no facts for Proj.unknown");
}

// In this mode lake checks the declaration and lean is asked just for its version, so a missing
// lean costs the version string and not the verdict.
TEST_F(LeanBackend, DeclarationWithoutLeanHasUnknownVersion) {
  dir.write("Proj/lakefile.toml", "");
  dir.write("Proj/Proj/Basic.lean", "");
  auto r = run("Proj/Proj/Basic.lean", "Proj.main_thm", std::nullopt, (bin.dir() / "no-lean").string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, VS::Verified);
  EXPECT_EQ(r->version, "unknown");
}

}  // namespace
}  // namespace tamrow::verifier
