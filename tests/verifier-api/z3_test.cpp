// The Z3 backend: the expectation comment, z3's answer and the verdict, on
// real SMT-LIB problems run by the real z3.
#include "verifier-api/backends.hpp"

#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::verifier {
namespace {

using namespace std::chrono_literals;
using VS = VerificationStatus;

// A line counts when its first non-blank character is ";" and the text after it, trimmed, starts
// with "expect:" in lower case. The value is trimmed too, so the carriage return in "unsat\r\n"
// goes. A comment that follows code on the same line is ignored, and without a match the result is
// nullopt, not an empty string.
TEST(Z3Expectation, FirstCommentWithText) {
  const struct {
    std::string problem;
    std::optional<std::string> expected;
  } cases[] = {
      {";expect:sat\n", "sat"},
      {"  ;  expect:  sat  \n", "sat"},
      {"; expect:\n; expect: unsat\n", "unsat"},    // an empty one is skipped
      {";; expect: sat\n", std::nullopt},           // after ";" the rest starts with ";"
      {";; expect: sat\n; expect: unsat", "unsat"},  // a last line without a line feed counts
      {"; expect: unsat\r\n(check-sat)\r\n", "unsat"},
      {"; expect: sat\n; expect: unsat\n", "sat"},  // only the first counts
      {"(check-sat) ; expect: sat\n", std::nullopt},
      {"; Expect: sat\n", std::nullopt},
      {"(check-sat)\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(z3_expectation(c.problem), c.expected) << c.problem;
}

// The answer is trimmed, carriage return included, and later lines such as a model are left out.
// Output with nothing but white space gives an empty answer.
TEST(Z3Answer, FirstNonBlankLine) {
  EXPECT_EQ(z3_answer("\n  \r\n  sat  \r\n(model)\n"), "sat");
  EXPECT_EQ(z3_answer("sat\n(\n  (define-fun x () Int 1)\n)\n"), "sat");
  EXPECT_EQ(z3_answer(" \n\n"), "");
}

// The expectation is quoted and escaped but the answer is put in as it is. A missing expectation
// is written as None without quotes, so it cannot be confused with an expected text "None".
TEST(Z3HashedText, QuotedExpectation) {
  EXPECT_EQ(z3_hashed_text(std::string("unsat"), "unsat"), "expected=Some(\"unsat\"); got=unsat");
  EXPECT_EQ(z3_hashed_text(std::nullopt, "sat"), "expected=None; got=sat");
  EXPECT_EQ(z3_hashed_text(std::string("a\"b\\c\td"), ""), "expected=Some(\"a\\\"b\\\\c\\td\"); got=");
}

// No integer is both above 2 and below 1, so z3 answers unsat.
constexpr const char* kUnsat =
    "; expect: unsat\n(declare-const x Int)\n(assert (> x 2))\n(assert (< x 1))\n(check-sat)\n";
// Satisfiable with x = 4. The model makes z3 print more lines after its answer, which tests that
// the first line alone decides.
constexpr const char* kSatWithModel =
    "; expect: sat\n(declare-const x Int)\n(assert (= x 4))\n(check-sat)\n(get-model)\n";

// As the return type rules out ASSERT, a result without a record is reported here and replaced by
// an empty one, so that the caller's checks can still run.
VerificationRecord verify_ok(const Z3Verifier& z3, const testing::TempDir& dir, const std::string& artefact) {
  auto r = z3.verify(dir.path(), {"z3", artefact, {}, std::nullopt, std::nullopt});
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : VerificationRecord{};
}

TEST(Z3Verifier, RealProblems) {
  testing::TempDir dir;
  dir.write("lemma.smt2", kUnsat);
  dir.write("model.smt2", kSatWithModel);
  dir.write("upper.smt2", std::string("; expect: SAT\n") + (kSatWithModel + 15));
  dir.write("none.smt2", "(check-sat)\n");
  // Asking for the model of an unsat problem makes z3 exit 1 after it
  // printed the answer.
  dir.write("error.smt2", std::string(kUnsat) + "(get-model)\n");
  const Z3Verifier z3("z3");

  auto lemma = verify_ok(z3, dir, "lemma.smt2");
  EXPECT_EQ(lemma.status, VS::Verified);
  EXPECT_EQ(lemma.verifier, "z3");
  EXPECT_EQ(lemma.artefact, "lemma.smt2");
  EXPECT_EQ(lemma.stdout_text, "unsat\n");
  // The hashed text is built from the expectation and the answer, not from the raw output, so
  // extra lines such as a model do not change it.
  EXPECT_EQ(lemma.output_hash,
            compute_output_hash("z3", "lemma.smt2", std::nullopt, VS::Verified, "expected=Some(\"unsat\"); got=unsat"));
  EXPECT_TRUE(lemma.version.starts_with("Z3 version 4.")) << lemma.version;

  auto model = verify_ok(z3, dir, "model.smt2");
  EXPECT_EQ(model.status, VS::Verified);
  // The record keeps the whole output, model included, though the verdict needs just its first
  // line.
  EXPECT_NE(model.stdout_text.find("define-fun x"), std::string::npos) << model.stdout_text;

  EXPECT_EQ(verify_ok(z3, dir, "upper.smt2").status, VS::Failed);  // case counts
  auto none = verify_ok(z3, dir, "none.smt2");
  // Without an expectation the check cannot pass, whatever z3 answers.
  EXPECT_EQ(none.status, VS::Failed);  // z3 exited 0, but nothing was expected
  EXPECT_EQ(none.output_hash, compute_output_hash("z3", "none.smt2", std::nullopt, VS::Failed, "expected=None; got=sat"));

  auto error = verify_ok(z3, dir, "error.smt2");
  // The verdict follows the answer, not the exit status: unsat was expected and printed, so the
  // later error does not turn it into a failure.
  EXPECT_EQ(error.status, VS::Verified);
  EXPECT_TRUE(error.stdout_text.starts_with("unsat\n(error ")) << error.stdout_text;
}

// z3 reads an argument holding "=" as a parameter setting; such paths (the
// name or a directory on the way) still verify.
TEST(Z3Verifier, PathsWithEqualsSigns) {
  testing::TempDir dir;
  dir.write("a=b.smt2", kUnsat);
  dir.write("k=v/lemma.smt2", kUnsat);
  const Z3Verifier z3("z3");
  // The first path has the sign in the file name, the second in a directory.
  for (const char* artefact : {"a=b.smt2", "k=v/lemma.smt2"}) {
    auto r = verify_ok(z3, dir, artefact);
    EXPECT_EQ(r.status, VS::Verified) << artefact << ": " << r.stdout_text << r.stderr_text;
    // The record keeps the name as it was requested, however the path is handed to z3; this name
    // also goes into the hash.
    EXPECT_EQ(r.artefact, artefact);
  }
}

TEST(Z3Verifier, AProblemPastItsLimitFails) {
  testing::TempDir dir;
  // Forces z3 into a long search: x*x*x + y*y*y = z*z*z over large positives.
  dir.write("hard.smt2",
            "; expect: unsat\n(declare-const x Int)\n(declare-const y Int)\n(declare-const z Int)\n"
            "(assert (> x 100000))(assert (> y 100000))(assert (> z 100000))\n"
            "(assert (= (+ (* x x x x x) (* y y y y y)) (* z z z z z)))\n(check-sat)\n");
  // The short limit keeps the test quick; the search is meant to be still running when it ends.
  const Z3Verifier z3("z3", VerifierSettings{.check_limit = 300ms});
  auto r = verify_ok(z3, dir, "hard.smt2");
  EXPECT_EQ(r.status, VS::Failed);
  // Running out of time gives a Failed record with this message, not an error. The text is
  // searched for and not compared whole, so other output on standard error does not matter.
  EXPECT_NE(r.stderr_text.find("timed out after 0.3 s"), std::string::npos) << r.stderr_text;
}

TEST(Z3Verifier, Failures) {
  testing::TempDir dir;
  // The byte 0xff never occurs in valid UTF-8, so this problem exists but cannot be read as text.
  // That is an Io error; Encoding is what a bad artefact path gives.
  dir.write("bad.smt2", "; expect: sat\n\xff\n");
  const Z3Verifier z3("z3");
  auto missing = z3.verify(dir.path(), {"z3", "gone.smt2", {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "artefact not found: " + (dir.path() / "gone.smt2").string());
  auto bad = z3.verify(dir.path(), {"z3", "bad.smt2", {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, VerifierErrorKind::Io);

  dir.write("ok.smt2", kUnsat);
  // The problem itself is good, so the error comes from starting the program. Here a missing z3 is
  // an Io error, while version() reports the same condition as a toolchain that was not found.
  auto no_z3 = Z3Verifier((dir.path() / "no-z3").string()).verify(dir.path(), {"z3", "ok.smt2", {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(no_z3);
  EXPECT_EQ(no_z3.error().kind, VerifierErrorKind::Io);
}

// Covers three ways for the probe to fail: a non-zero exit, a run past the limit and a program
// that does not exist. All of them end as "toolchain not found".
TEST(Z3Verifier, VersionProbe) {
  testing::FakeBin bin;
  const auto failing = bin.add("z3", "#!/bin/sh\nexit 3\n");
  // With exec the shell becomes sleep, so stopping the started process leaves no child behind.
  const auto hanging = bin.add("z3-hang", "#!/bin/sh\nexec sleep 60\n");
  auto v = Z3Verifier(failing.string()).version();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "toolchain not found: z3 --version failed");
  // The probe has its own limit, apart from the one for checks; 200 ms appears as 0.2 in the
  // message.
  auto h = Z3Verifier(hanging.string(), VerifierSettings{.probe_limit = 200ms}).version();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "toolchain not found: " + hanging.string() + ": timed out after 0.2 s");
  auto gone = Z3Verifier((bin.dir() / "nothing").string()).version();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("toolchain not found: " + (bin.dir() / "nothing").string() + ": "))
      << gone.error().message();
}

}  // namespace
}  // namespace tamrow::verifier
