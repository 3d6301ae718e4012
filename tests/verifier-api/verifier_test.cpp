// The records every backend shares: the output hash, the choice of Python,
// the quoted form of texts in messages, the axiom policy and the errors.
#include "verifier-api/verifier.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tamrow::verifier {
namespace {

using VS = VerificationStatus;

// The digests are literals, so a change in key order, spacing or escaping fails here. Tests that
// compare two calls of compute_output_hash would not notice it, since both sides would change
// together.
TEST(OutputHash, HashesTheCompactSortedObject) {
  // SHA-256 of {"artefact":"a.py","entry":null,"status":"verified","stdout":"ok","verifier":"sympy"}
  EXPECT_EQ(compute_output_hash("sympy", "a.py", std::nullopt, VS::Verified, "ok"),
            "72ccf159aa4cdbf3252cda7b4342eb393a65dfe890b1435c768a060a94f02ab6");
  // An empty entry is a string, not null.
  EXPECT_EQ(compute_output_hash("sympy", "a.py", std::string(), VS::Verified, "ok"),
            "53ad51da2b55a386853f5cd5a7472b5372d5a381db3633bba6ea530488088c8b");
  // Tab and quote escaped, U+007F and non-ASCII raw, other controls as \u00xx.
  EXPECT_EQ(compute_output_hash("z3", "p.smt2", std::nullopt, VS::Failed, "a\tb\"c\x7f\xc3\xa9\x01"),
            "cb17cf9aa68a0a1b06bfbc8ab05a44aaac7c9db8c2ab5a5dde539986c9270d9a");
  // This is the kind of text the Z3 backend hashes; its quotes have to be escaped once more inside
  // the JSON string.
  EXPECT_EQ(compute_output_hash("z3", "p.smt2", std::nullopt, VS::Verified, "expected=Some(\"unsat\"); got=unsat"),
            "8ed670f5b6210fb6d5e474dea8c38c587aeaa6f7b13a51868a3c232a942771a7");
}

// Each call below differs from the base in one argument, so a field dropped from the hash makes
// its own line fail.
TEST(OutputHash, EveryHashedFieldCounts) {
  const auto base = compute_output_hash("sympy", "a.py", std::nullopt, VS::Verified, "ok");
  EXPECT_NE(base, compute_output_hash("z3", "a.py", std::nullopt, VS::Verified, "ok"));
  EXPECT_NE(base, compute_output_hash("sympy", "b.py", std::nullopt, VS::Verified, "ok"));
  EXPECT_NE(base, compute_output_hash("sympy", "a.py", std::string("x"), VS::Verified, "ok"));
  EXPECT_NE(base, compute_output_hash("sympy", "a.py", std::nullopt, VS::Failed, "ok"));
  // The hash function does not trim: a trailing blank gives another hash. Cutting white space is
  // left to the backend, before it passes the text in.
  EXPECT_NE(base, compute_output_hash("sympy", "a.py", std::nullopt, VS::Verified, "ok "));
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(base.size(), 64u);
}

// Timing, standard error and version stay out of the hash: two records of
// the same outcome agree whatever those were.
TEST(OutputHash, RecordsOfOneOutcomeShareTheHash) {
  // Supplies finish_record with a name and a version without running a tool. The test builds its
  // records directly, so verify is there just to complete the interface and returns an error.
  class Fixed final : public Verifier {
   public:
    explicit Fixed(std::string v) : v_(std::move(v)) {}
    std::string_view name() const override { return "sympy"; }
    VResult<std::string> version() const override { return v_; }
    VResult<VerificationRecord> verify(const std::filesystem::path&, const VerificationRequest&) const override {
      return tl::unexpected(verifier_error(VerifierErrorKind::Io, "unused"));
    }
   private:
    std::string v_;
  };
  const VerificationRequest req{"sympy", "a.py", {}, std::nullopt, std::nullopt};
  // The text to hash ("ok") is passed apart from the raw standard output ("ok\n"), so the two
  // records can differ in the latter and still share a hash.
  const auto a = finish_record(Fixed("SymPy 1"), req, VS::Verified, "ok", "ok\n", "", 5);
  const auto b = finish_record(Fixed("SymPy 2"), req, VS::Verified, "ok", "ok\n\n", "noise", 900);
  EXPECT_EQ(a.output_hash, b.output_hash);
  EXPECT_EQ(a.output_hash, compute_output_hash("sympy", "a.py", std::nullopt, VS::Verified, "ok"));
  EXPECT_EQ(b.version, "SymPy 2");
}

// Sets a variable for the length of a scope and puts the old state back at its end, so one case
// does not leak into the next. A null value unsets the variable, while "" sets it to nothing; the
// tests need both. The environment belongs to the whole process, so no other thread should read it
// meanwhile.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not stay
    // valid after a change.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
 private:
  // The pointer is kept, not the text, so the name must outlive the object; string literals do.
  const char* name_;
  // Empty when the variable was not set before, which tells the destructor to unset it and not to
  // leave an empty value behind.
  std::optional<std::string> old_;
};

TEST(ResolvePython, TakesTheVariableAsItStands) {
  const struct {
    const char* value;
    std::string expected;
  } cases[] = {
      {nullptr, "python3"},
      {"/opt/py/bin/python", "/opt/py/bin/python"},
      {"", ""},                 // an empty value is used, and cannot start
      {"py\xff", "python3"},    // not UTF-8: ignored
  };
  for (const auto& c : cases) {
    // Destroyed at the end of each pass, so the next case starts from the original environment.
    EnvVar v("TAMROW_PYTHON", c.value);
    EXPECT_EQ(resolve_python(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(QuotedDebug, EscapesWhatDoesNotPrint) {
  EXPECT_EQ(quoted_debug("unsat"), "\"unsat\"");
  EXPECT_EQ(quoted_debug("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length is given because the text starts with a zero byte, where a constructor without it
  // would stop and yield an empty string.
  EXPECT_EQ(quoted_debug(std::string("\0\t\r\n", 4)), "\"\\0\\t\\r\\n\"");
  // Control characters become hex in braces without leading zeros. This is not the JSON form used
  // for the hash, where U+007F stays raw.
  EXPECT_EQ(quoted_debug("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quoted_debug("\xc3\xa9 x"), "\"\xc3\xa9 x\"");  // letters and the blank print
}

TEST(VerifierErrorMessage, EveryVariant) {
  EXPECT_EQ(verifier_error(VerifierErrorKind::ToolchainNotFound, "z3: gone").message(), "toolchain not found: z3: gone");
  EXPECT_EQ(verifier_error(VerifierErrorKind::ArtefactNotFound, "/w/a.py").message(), "artefact not found: /w/a.py");
  EXPECT_EQ(verifier_error(VerifierErrorKind::Io, "denied").message(), "io error: denied");
  EXPECT_EQ(verifier_error(VerifierErrorKind::Encoding, "bad").message(), "encoding error: bad");
  // The extension goes through the quoted form, so t"xt appears in the message as "t\"xt".
  VerifierError e{VerifierErrorKind::NoRunner, "calc.txt", "t\"xt", "python (.py)"};
  EXPECT_EQ(e.message(), "no runner registered for calc.txt (extension \"t\\\"xt\"); registered: python (.py)");
}

// Each used axiom must be in the allowed list, so using none passes even with an empty list.
// sorryAx, which Lean adds for an unfinished proof, is refused even when it is listed.
TEST(AxiomPolicy, AllowedAxioms) {
  EXPECT_EQ(default_allowed_axioms(), (std::vector<std::string>{"propext", "Classical.choice", "Quot.sound"}));
  using V = std::vector<std::string>;
  const struct {
    V used, allowed;
    bool ok;
  } cases[] = {
      {{}, {}, true},
      {{"propext"}, {}, false},
      {{"sorryAx"}, {"sorryAx"}, false},
      {{"propext", "Classical.choice"}, default_allowed_axioms(), true},
      {{"propext", "myAxiom"}, default_allowed_axioms(), false},
      {{"Propext"}, {"propext"}, false},  // byte for byte
  };
  for (const auto& c : cases) EXPECT_EQ(axioms_allowed(c.used, c.allowed), c.ok) << ::testing::PrintToString(c.used);
}

// Starts from facts that pass and then clears one flag at a time in a fresh copy, which shows that
// each flag is needed by itself.
TEST(AxiomPolicy, SpecAnchored) {
  compose::formal::FormalFacts anchored;
  anchored.spec_present = anchored.spec_iff_ok = anchored.spec_rhs_matches = true;
  EXPECT_TRUE(spec_anchored(anchored, {}));  // no spec axioms: any allowed list
  auto absent = anchored;
  absent.spec_present = false;
  EXPECT_FALSE(spec_anchored(absent, default_allowed_axioms()));
  auto not_iff = anchored;
  not_iff.spec_iff_ok = false;
  EXPECT_FALSE(spec_anchored(not_iff, default_allowed_axioms()));
  auto rhs = anchored;
  rhs.spec_rhs_matches = false;
  EXPECT_FALSE(spec_anchored(rhs, default_allowed_axioms()));
  auto with_axioms = anchored;
  // The axioms of the spec follow the same policy: propext passes with the default list and fails
  // with an empty one, and sorryAx fails though listed.
  with_axioms.spec_axioms = {"propext"};
  EXPECT_TRUE(spec_anchored(with_axioms, default_allowed_axioms()));
  EXPECT_FALSE(spec_anchored(with_axioms, {}));
  with_axioms.spec_axioms = {"sorryAx"};
  EXPECT_FALSE(spec_anchored(with_axioms, {"sorryAx"}));
}

TEST(Settings, LimitsComeFromTheEnvironment) {
  {
    // Fractions of a second are accepted: "0.5" gives 500 ms. The inner block restores both
    // variables before the loop below.
    EnvVar a("TAMROW_VERIFY_TIMEOUT_SECS", "0.5");
    EnvVar b("TAMROW_VERIFY_PROBE_TIMEOUT_SECS", "7");
    const auto s = verifier_settings_from_env();
    EXPECT_EQ(s.check_limit, std::chrono::milliseconds(500));
    EXPECT_EQ(s.probe_limit, std::chrono::seconds(7));
    EXPECT_EQ(seconds_text(s.check_limit), "0.5");
    EXPECT_EQ(seconds_text(s.probe_limit), "7");
  }
  // Values that are empty, zero, negative or not wholly a number fall back to the default; "5s" is
  // not read as 5.
  for (const char* bad : {"", "0", "-3", "ten", "5s"}) {
    EnvVar a("TAMROW_VERIFY_TIMEOUT_SECS", bad);
    EXPECT_EQ(verifier_settings_from_env().check_limit, VerifierSettings{}.check_limit) << bad;
  }
}

TEST(LocateArtefact, RefusesMissingAndNonUtf8Paths) {
  testing::TempDir dir;
  dir.write("a.py", "");
  VerificationRequest req{"sympy", "a.py", {}, std::nullopt, std::nullopt};
  auto found = locate_artefact(dir.path(), req);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.path() / "a.py");

  req.artefact = "missing/b.py";
  auto missing = locate_artefact(dir.path(), req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, VerifierErrorKind::ArtefactNotFound);
  // The error carries the full joined path, not the relative name from the request.
  EXPECT_EQ(missing.error().text, (dir.path() / "missing/b.py").string());

  // Even an existing file: its name has no text to hash.
  const std::string bad = "c\xff.py";
  // The file is really created, so the refusal below is due to its name and not to a missing file.
  dir.write(bad, "");
  req.artefact = bad;
  auto refused = locate_artefact(dir.path(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, VerifierErrorKind::Encoding);
  // The byte 0xff is shown as U+FFFD (EF BF BD in UTF-8), which keeps the message itself valid
  // text.
  EXPECT_EQ(refused.error().message(), "encoding error: artefact path is not valid UTF-8: c\xef\xbf\xbd.py");
}

}  // namespace
}  // namespace tamrow::verifier
