// The formal facts record: what reading a line accepts and refuses, and the
// exact text the writer gives (the verifier hashes it).
#include "compose/formal/facts.hpp"

#include <gtest/gtest.h>

namespace tamrow::compose::formal {
namespace {

// Checks the JSON line of a facts record in both directions, and the verdicts drawn from its spec
// fields. Reading needs six keys, gives the others defaults and skips unknown ones; writing yields
// one fixed text that must read back as an equal record. This constant holds the six required keys
// without braces, so a test can append more keys before closing the object.
const std::string kRequired =
    R"("decl":"Foo.a","resolved":true,"type_pp":"1 = 1","axioms":["propext"],"uses_sorry":false,"local_deps":["Foo.b"])";

TEST(FormalFactsRecord, ReadsRequiredKeysAndDefaultsTheRest) {
  auto f = read_formal_facts("{" + kRequired + "}");
  ASSERT_TRUE(f) << f.error().message();
  FormalFacts want;
  want.decl = "Foo.a";
  want.resolved = true;
  want.type_pp = "1 = 1";
  want.axioms = {"propext"};
  want.local_deps = {"Foo.b"};
  // Compares the whole record, so the fields not set in `want` also prove that absent optional
  // keys read as defaults.
  EXPECT_EQ(*f, want);

  // Keys in another order, and a key from a newer script, read the same.
  auto shuffled = read_formal_facts(
      R"({"local_deps":["Foo.b"],"uses_sorry":false,"future_key":{"x":[1]},"axioms":["propext"],)"
      R"("type_pp":"1 = 1","resolved":true,"decl":"Foo.a"})");
  ASSERT_TRUE(shuffled) << shuffled.error().message();
  EXPECT_EQ(*shuffled, want);
}

TEST(FormalFactsRecord, RefusesMissingRepeatedAndMistypedKeys) {
  // An empty type_pp or axioms list is accepted, but a required key may not be absent. A repeated
  // key is refused instead of letting one value win, and an optional key is still checked for its
  // type once present.
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {R"({"decl":"Foo.a","resolved":true,"type_pp":"","axioms":[],"uses_sorry":false})",
       "missing field `local_deps`"},
      {"{" + kRequired + R"(,"decl":"Foo.b"})", "duplicate field `decl`"},
      {"{" + kRequired + R"(,"spec_present":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto f = read_formal_facts(c.line);
    ASSERT_FALSE(f) << c.line;
    EXPECT_NE(f.error().message().find(c.message), std::string::npos) << f.error().message();
  }
}

TEST(FormalFactsRecord, WritesSixteenKeysInOrderWithStandardEscapes) {
  FormalFacts f;
  f.decl = "Foo.a";
  f.resolved = true;
  f.type_pp = "a\tb\x01\"\\\n\r\b\f\xE2\x88\x80";
  f.axioms = {"propext", "Quot.sound"};
  f.legend = {"Foo.b \xE2\x87\x92 is big"};
  f.glosser_version = "1";
  f.spec_present = true;
  f.spec_axioms = {"sorryAx"};
  const std::string text = write_formal_facts(f);
  // The expected text is pieced together because a raw literal cannot hold the \x escapes for the
  // UTF-8 bytes.
  EXPECT_EQ(text,
            R"({"decl":"Foo.a","resolved":true,"type_pp":"a\tb\u0001\"\\\n\r\b\f)"
            "\xE2\x88\x80"
            R"(","type_hash":"","axioms":["propext","Quot.sound"],"uses_sorry":false,"local_deps":[],)"
            R"("prose":"","legend":["Foo.b )"
            "\xE2\x87\x92"
            R"( is big"],"glosser_version":"1","spec_present":true,"spec_pp":"","spec_prose":"",)"
            R"("spec_iff_ok":false,"spec_rhs_matches":false,"spec_axioms":["sorryAx"]})");
  auto back = read_formal_facts(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, f);
}

TEST(FormalFactsRecord, SpecAnchoringAndTrustLevel) {
  FormalFacts f;
  f.spec_present = f.spec_iff_ok = f.spec_rhs_matches = true;
  EXPECT_TRUE(spec_anchored(f, default_allowed_axioms()));
  EXPECT_EQ(trust_level(f), "kernel-anchored");
  f.spec_axioms = {"propext", "Classical.choice"};
  EXPECT_TRUE(spec_anchored(f, default_allowed_axioms()));
  EXPECT_FALSE(spec_anchored(f, {})) << "any axiom fails against an empty allowed list";
  // Listing sorryAx as allowed does not help, and trust_level, which takes no list, drops as well.
  f.spec_axioms = {"sorryAx"};
  EXPECT_FALSE(spec_anchored(f, {"sorryAx"})) << "sorry is never allowed";
  EXPECT_EQ(trust_level(f), "gloss-only");
  // Cleared so that in the loop the one flag switched off is the only reason left to fail.
  f.spec_axioms.clear();
  for (bool FormalFacts::*flag : {&FormalFacts::spec_present, &FormalFacts::spec_iff_ok,
                                  &FormalFacts::spec_rhs_matches}) {
    FormalFacts g = f;
    g.*flag = false;
    EXPECT_FALSE(spec_anchored(g, default_allowed_axioms()));
    EXPECT_EQ(trust_level(g), "gloss-only");
  }
}

}  // namespace
}  // namespace tamrow::compose::formal
