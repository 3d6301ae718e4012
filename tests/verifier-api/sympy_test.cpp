// The SymPy backend on real identity scripts run by the real interpreter.
#include "verifier-api/backends.hpp"

#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tamrow::verifier {
namespace {

using namespace std::chrono_literals;
using VS = VerificationStatus;

// Debian's interpreter, with Debian's SymPy.
constexpr const char* kPython = "/usr/bin/python3";

// A check that ends in Failed still comes back as a record; an error such as a missing artefact
// leaves the result without one. ASSERT macros need a function that returns void, so this one uses
// EXPECT and hands back an empty record, and the caller goes on without reading an absent value.
VerificationRecord verify_ok(const SympyVerifier& py, const testing::TempDir& dir, const std::string& artefact) {
  auto r = py.verify(dir.path(), {"sympy", artefact, {}, std::nullopt, std::nullopt});
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : VerificationRecord{};
}

TEST(SympyVerifier, IdentityScripts) {
  testing::TempDir dir;
  dir.write("identity.py",
            "import sympy as sp\nx = sp.symbols('x')\n"
            "assert sp.simplify(sp.sin(x)**2 + sp.cos(x)**2 - 1) == 0\nprint('ok')\nprint()\nprint('  ')\n");
  dir.write("wrong.py",
            "import sympy as sp\nx = sp.symbols('x')\nprint('checking')\n"
            "assert sp.expand((x + 1)**2) == x**2 + 1, 'not an identity'\n");
  // The flush matters: SIGKILL gives Python no chance to write out its buffer, so without it the
  // line could be lost before it reaches the captured output.
  dir.write("killed.py", "import os, signal\nprint('before', flush=True)\nos.kill(os.getpid(), signal.SIGKILL)\n");
  const SympyVerifier py(kPython);

  auto ok = verify_ok(py, dir, "identity.py");
  EXPECT_EQ(ok.status, VS::Verified);
  EXPECT_EQ(ok.verifier, "sympy");
  EXPECT_EQ(ok.stdout_text, "ok\n\n  \n");  // kept whole
  // Only the trailing white space is cut from the hashed text.
  EXPECT_EQ(ok.output_hash, compute_output_hash("sympy", "identity.py", std::nullopt, VS::Verified, "ok"));
  // regex_match needs the whole string to match, so a stray line feed in the version fails. The
  // third SymPy number is optional: 1.12 and 1.13.3 both pass.
  EXPECT_TRUE(std::regex_match(ok.version, std::regex(R"(SymPy \d+\.\d+(\.\d+)? on Python 3\.\d+\.\d+)"))) << ok.version;

  auto wrong = verify_ok(py, dir, "wrong.py");
  EXPECT_EQ(wrong.status, VS::Failed);
  EXPECT_NE(wrong.stderr_text.find("AssertionError: not an identity"), std::string::npos) << wrong.stderr_text;
  // The text printed before the assertion is hashed without its line feed; the traceback on
  // standard error plays no part.
  EXPECT_EQ(wrong.output_hash, compute_output_hash("sympy", "wrong.py", std::nullopt, VS::Failed, "checking"));

  auto killed = verify_ok(py, dir, "killed.py");
  // Death by a signal is a failed check, not an error, and what was printed before it is kept.
  EXPECT_EQ(killed.status, VS::Failed);
  EXPECT_EQ(killed.stdout_text, "before\n");
}

TEST(SympyVerifier, LeadingWhiteSpaceStaysInTheHash) {
  testing::TempDir dir;
  dir.write("indent.py", "print('  ok')\n");
  auto r = verify_ok(SympyVerifier(kPython), dir, "indent.py");
  EXPECT_EQ(r.output_hash, compute_output_hash("sympy", "indent.py", std::nullopt, VS::Verified, "  ok"));
}

// A Python without SymPy (the real interpreter started with -S) fails the
// probe: the check still runs and its version is "unknown".
TEST(SympyVerifier, PythonWithoutSympy) {
  testing::TempDir dir;
  testing::FakeBin bin;
  // exec replaces the shell, so the process the verifier started becomes Python itself, and "$@"
  // passes the arguments on unchanged.
  const auto bare = bin.add("bare-python", "#!/bin/sh\nexec /usr/bin/python3 -S \"$@\"\n");
  dir.write("plain.py", "print(1 + 1)\n");
  const SympyVerifier py(bare.string());
  auto probe = py.version();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "toolchain not found: sympy not importable");
  auto r = verify_ok(py, dir, "plain.py");
  EXPECT_EQ(r.status, VS::Verified);
  EXPECT_EQ(r.version, "unknown");
}

TEST(SympyVerifier, StoppedRunsFail) {
  testing::TempDir dir;
  dir.write("loop.py", "print('started', flush=True)\nwhile True:\n    pass\n");
  dir.write("flood.py", "import sys\nwhile True:\n    sys.stdout.write('y' * 65536)\n");
  auto looped = verify_ok(SympyVerifier(kPython, VerifierSettings{.check_limit = 1500ms}), dir, "loop.py");
  EXPECT_EQ(looped.status, VS::Failed);
  // The limit of 1500 ms is written as 1.5. The loop prints to standard output, so the message
  // stands alone here.
  EXPECT_EQ(looped.stderr_text, "timed out after 1.5 s");

  auto flooded = verify_ok(SympyVerifier(kPython, VerifierSettings{.max_output = 1 << 20}), dir, "flood.py");
  EXPECT_EQ(flooded.status, VS::Failed);
  // Each write is 65536 bytes, so 16 of them make exactly 1048576 and the next one passes the
  // limit. The output up to the limit is kept.
  EXPECT_EQ(flooded.stdout_text.size(), std::size_t{1} << 20);
  EXPECT_EQ(flooded.stderr_text, "output exceeded 1048576 bytes; the check was stopped");
}

TEST(SympyVerifier, Failures) {
  testing::TempDir dir;
  dir.write("a.py", "print('x')\n");
  auto missing = SympyVerifier(kPython).verify(dir.path(), {"sympy", "b.py", {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, VerifierErrorKind::ArtefactNotFound);
  // An empty interpreter name (TAMROW_PYTHON set to nothing) cannot start.
  auto empty = SympyVerifier("").verify(dir.path(), {"sympy", "a.py", {}, std::nullopt, std::nullopt});
  // a.py exists, so this error comes from starting the interpreter and not from the search for the
  // artefact.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, VerifierErrorKind::Io);
  EXPECT_TRUE(empty.error().message().starts_with("io error: ")) << empty.error().message();
}

}  // namespace
}  // namespace tamrow::verifier
