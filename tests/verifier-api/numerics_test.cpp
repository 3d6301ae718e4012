// Numerics scripts: the language of a script, the command line of each
// runner (stand-in programs record what they were given), the verdict
// against a pinned hash, and which scripts and pins are read at all.
#include "verifier-api/numerics.hpp"

#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tamrow::verifier {
namespace {

using namespace std::chrono_literals;
using VS = VerificationStatus;
using RL = RunnerLanguage;

TEST(NumericsRunners, DetectionAndRegisteredText) {
  testing::TempDir root;
  root.write("x.py/keep", "");  // a directory named like a script
  root.write("crate/Cargo.toml", "");
  // The first row shows that a directory counts as Rust before its extension is looked at.
  // Extensions match by exact case, and ".py" has none, because a leading dot starts a file name.
  // A Cargo.toml path is known by its name alone.
  const struct {
    const char* script;
    std::optional<RL> language;
  } cases[] = {
      {"x.py", RL::Rust},             {"crate", RL::Rust},
      {"absent/Cargo.toml", RL::Rust},  // need not exist
      {"Cargo.toml.bak", std::nullopt}, {"calc.py", RL::Python},
      {".py", std::nullopt},          {"SCRIPT.PY", std::nullopt},
      {"calc.wl", RL::Wolfram},       {"calc.wls", RL::Wolfram},
      {"calc.m", std::nullopt},       {"model.jl", RL::Julia},
      {"dir/..", std::nullopt},       {"noext", std::nullopt},
      {"a.b/c", std::nullopt},        {"bad.\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_runner_language(root.path(), c.script), c.language) << c.script;
  EXPECT_EQ(describe_registered_runners(),
            "python (.py), rust (a directory or Cargo.toml path), julia (.jl), wolfram (.wl or .wls)");
  // The defaults are bare program names, to be looked up on PATH, and no hash is pinned.
  const auto d = default_numerics_runner();
  EXPECT_EQ(d.python_program, "uv");
  EXPECT_EQ(d.rust_program, "cargo");
  EXPECT_EQ(d.julia_program, "julia");
  EXPECT_EQ(d.wolfram_program, "wolframscript");
  EXPECT_FALSE(d.expected_hash);
}

// Each stand-in appends "<cwd>|<args>" to the log and prints a fixed result.
std::string recorder(const std::filesystem::path& log) {
  // $* joins the arguments with spaces, so the log cannot tell one argument holding a space from
  // two. The fixed 42 is the output that PinnedHashes builds its pin from.
  return fmt::format("#!/bin/sh\necho \"$PWD|$*\" >> '{}'\necho 42\n", log.string());
}

class NumericsRun_ : public ::testing::Test {
 protected:
  testing::TempDir root;
  testing::TempDir logs;
  testing::FakeBin bin;
  NumericsRunner runner;

  void SetUp() override {
    runner.python_program = bin.add("uv", recorder(logs / "log")).string();
    runner.rust_program = bin.add("cargo", recorder(logs / "log")).string();
    runner.julia_program = bin.add("julia", recorder(logs / "log")).string();
    runner.wolfram_program = bin.add("wolframscript", recorder(logs / "log")).string();
  }
  // Uses EXPECT because ASSERT cannot return from a function that has a result. After an error the
  // caller gets an empty NumericsRun and its own checks still run.
  NumericsRun run_ok(const std::string& script, RL lang, const VerifierSettings& s = {}) const {
    auto r = run_numerics_script(runner, root.path(), script, lang, s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : NumericsRun{};
  }
  std::string log() const { return logs.read("log"); }
};

// The five runs append to one log, so a single comparison checks their command lines and their
// order. A crate directory and a path to its Cargo.toml must come out as the same kind of
// --manifest-path argument.
TEST_F(NumericsRun_, CommandLines) {
  root.write("s/calc.py", "");
  root.write("crate/Cargo.toml", "");
  root.write("other/Cargo.toml", "");
  root.write("s/model.jl", "");
  root.write("s/calc.wls", "");
  const std::string r = root.path().string();
  // Scripts run in the directory of the test process, not in the root, which is why every path in
  // the log is absolute.
  const std::string cwd = std::filesystem::current_path().string();
  run_ok("s/calc.py", RL::Python);
  run_ok("crate", RL::Rust);
  run_ok("other/Cargo.toml", RL::Rust);
  run_ok("s/model.jl", RL::Julia);
  run_ok("s/calc.wls", RL::Wolfram);
  EXPECT_EQ(log(), fmt::format("{0}|run --script {1}/s/calc.py\n"
                               "{0}|run --quiet --manifest-path {1}/crate/Cargo.toml --\n"
                               "{0}|run --quiet --manifest-path {1}/other/Cargo.toml --\n"
                               "{0}|--project={1} {1}/s/model.jl\n"
                               "{0}|-file {1}/s/calc.wls\n",
                               cwd, r));
}

TEST_F(NumericsRun_, PythonFallsBackOnlyWhenUvIsMissing) {
  root.write("calc.py", "import sys\nprint('py', len(sys.argv))\n");
  runner.python_program = (bin.dir() / "no-uv").string();
  auto fallback = run_ok("calc.py", RL::Python);
  EXPECT_EQ(fallback.stdout_text, "py 1\n");  // the script path is the only argument
  EXPECT_EQ(fallback.status, VS::Verified);

  // A uv that is there but cannot be run is an error, with no fallback.
  const auto locked = bin.add("uv-locked", "#!/bin/sh\necho never\n");
  ::chmod(locked.c_str(), 0644);
  // The file has no execute bit, so starting it is refused even for root, and the test holds
  // whoever runs it.
  runner.python_program = locked.string();
  auto denied = run_numerics_script(runner, root.path(), "calc.py", RL::Python, {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, VerifierErrorKind::Io);

  // `runner` still names the locked program, yet the error is about the script: a missing script
  // is reported ahead of a program that cannot run.
  auto missing = run_numerics_script(runner, root.path(), "gone.py", RL::Python, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "artefact not found: " + (root / "gone.py").string());
}

TEST_F(NumericsRun_, PinnedHashes) {
  root.write("calc.wl", "");
  // The hash takes in the script name, the language and the verdict besides the output. A pin made
  // for Verified therefore cannot match a run that failed, even when it printed the same text.
  const std::string pinned = compute_output_hash("numerics", "calc.wl", std::string("wolfram"), VS::Verified, "42");
  // With no pin set, a clean exit is enough, and the resulting hash is the value one would pin.
  auto free = run_ok("calc.wl", RL::Wolfram);
  EXPECT_EQ(free.status, VS::Verified);
  EXPECT_EQ(free.output_hash, pinned);

  runner.expected_hash = pinned;
  EXPECT_EQ(run_ok("calc.wl", RL::Wolfram).status, VS::Verified);

  // Output that differs only in surrounding white space hashes alike.
  runner.wolfram_program = bin.add("ws-spaced", "#!/bin/sh\nprintf '\\n  42 \\n\\n'\n").string();
  EXPECT_EQ(run_ok("calc.wl", RL::Wolfram).output_hash, pinned);

  runner.wolfram_program = bin.add("ws-changed", "#!/bin/sh\necho 43\n").string();
  // This program exits 0, so the mismatch with the pin is what fails the run.
  auto changed = run_ok("calc.wl", RL::Wolfram);
  EXPECT_EQ(changed.status, VS::Failed);
  // The recorded hash is made with the final verdict, Failed, and not with the Verified that the
  // exit status alone would give.
  EXPECT_EQ(changed.output_hash, compute_output_hash("numerics", "calc.wl", std::string("wolfram"), VS::Failed, "43"));

  // The right output with a failing exit: failed, and its hash is not the pin.
  runner.wolfram_program = bin.add("ws-exit1", "#!/bin/sh\necho 42\nexit 1\n").string();
  auto exit1 = run_ok("calc.wl", RL::Wolfram);
  EXPECT_EQ(exit1.status, VS::Failed);
  EXPECT_NE(exit1.output_hash, pinned);

  // exec replaces the shell with sleep, so stopping the one process ends the run and leaves no
  // child behind holding the output pipe.
  runner.wolfram_program = bin.add("ws-hang", "#!/bin/sh\nexec sleep 60\n").string();
  // Running out of time gives a Failed record with a note, not an error; 300 ms is shown as 0.3 s.
  auto hung = run_ok("calc.wl", RL::Wolfram, VerifierSettings{.check_limit = 300ms});
  EXPECT_EQ(hung.status, VS::Failed);
  EXPECT_EQ(hung.stop_note, "timed out after 0.3 s");
}

TEST(NumericsScripts, OnlyScriptsInsideTheRoot) {
  testing::TempDir root;
  testing::TempDir elsewhere;
  elsewhere.write("evil.py", "");
  root.write("s/ok.py", "");
  // The path link/evil.py looks as if it were inside the root, so the check has to follow links
  // and not just compare text.
  std::filesystem::create_directory_symlink(elsewhere.path(), root / "link");
  const struct {
    std::string script;
    bool inside;
  } cases[] = {
      {"s/ok.py", true},
      {"s/../s/ok.py", true},
      {"s/new.py", true},  // not there yet: found missing when it runs
      {"../x.py", false},
      {"s/../../x.py", false},
      {elsewhere.path().string() + "/evil.py", false},
      {"link/evil.py", false},  // a link that leads out
  };
  // Dots are resolved before the comparison: s/../s/ok.py comes back to s and stays inside, while
  // s/../../x.py climbs one level above the root.
  for (const auto& c : cases) EXPECT_EQ(script_inside_root(root.path(), c.script), c.inside) << c.script;
}

// The pin for a script sits beside it under the script's name plus ".assert". The scripts
// themselves are not created here, so reading a pin does not depend on them.
TEST(NumericsScripts, ExpectedHashFiles) {
  testing::TempDir root;
  testing::TempDir elsewhere;
  // 64 hex digits, the length of a SHA-256 in hex.
  const std::string hash(64, 'a');
  root.write("a.py.assert", "\n\n  " + hash + "  \n\n");
  // Made of valid hex digits throughout, but far longer than a hash.
  root.write("big.py.assert", std::string(5000, 'a'));
  root.write("bad.py.assert", "\xff");
  root.write("dir.py.assert/x", "");
  elsewhere.write("out.py.assert", hash);
  // The target holds a well-formed hash, so what rules it out is that the link leads outside the
  // root.
  std::filesystem::create_symlink(elsewhere / "out.py.assert", root / "out.py.assert");
  // Blank lines and spaces around the hash are dropped. Each unusable file below reads just like
  // an absent one, as nullopt, so a caller cannot tell the two apart.
  EXPECT_EQ(read_expected_hash(root.path(), "a.py"), hash);
  EXPECT_EQ(read_expected_hash(root.path(), "none.py"), std::nullopt);
  EXPECT_EQ(read_expected_hash(root.path(), "big.py"), std::nullopt);
  EXPECT_EQ(read_expected_hash(root.path(), "bad.py"), std::nullopt);
  EXPECT_EQ(read_expected_hash(root.path(), "dir.py"), std::nullopt);
  EXPECT_EQ(read_expected_hash(root.path(), "out.py"), std::nullopt);
}

}  // namespace
}  // namespace tamrow::verifier
