// Binding rows from the manuscript's markers, and the drift classification.
#include "base/hash.hpp"
#include "compose/formal/binding.hpp"
#include "latex-bridge/tex_scanner.hpp"

#include <gtest/gtest.h>

namespace tamrow::compose::formal {
namespace {

TEST(BindingRows, TargetsStatementDigestsAndUses) {
  // The Lean name comes from the last argument: `lean:Foo.a` gives `Foo.a`, and `sympy`, which has
  // no `lean:` prefix, gives `pending`. A bare `lean:` gives an empty name, which is not the same
  // as pending.
  const auto markers = latex_bridge::scan_tex_file(
      "\\tamrowthm{A}{For all  n,\n n = n}{}{lean:Foo.a}\n"
      "\\tamrowthm{B}{x}{k1, k2}{sympy}\n"
      "\\tamrowthm{C}{y}{}{lean:}\n"
      "\\tamrowuses{A}{B, C}\\tamrowuses{A}{B}\n");
  const auto rows = build_binding_rows(markers);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].lean_decl, "Foo.a");
  // Runs of white space count as one blank before hashing, so the two blanks and the line break in
  // the marker vanish and re-wrapping a statement does not change its digest.
  EXPECT_EQ(rows[0].latex_statement_hash, "blake3:" + hash::blake3_hex("For all n, n = n"));
  // Uses are gathered from separate markers in the order they occur, and the repeated `B` is kept.
  EXPECT_EQ(rows[0].uses, (std::vector<std::string>{"B", "C", "B"}));
  EXPECT_EQ(rows[1].lean_decl, "pending");
  EXPECT_EQ(rows[2].lean_decl, "");
  // Unicode white space (a no-break space) separates words like a blank.
  EXPECT_EQ(latex_statement_hash("a\xC2\xA0 b "), latex_statement_hash("a b"));
  EXPECT_EQ(lean_type_hash(""), "blake3:" + hash::blake3_hex(""));
}

// Each variant departs from one sound, signed-off binding, so the status wanted can be traced to
// that change. The rules run from pending name, through missing or unresolved facts, `sorry` and
// axioms, to the lock; the first that applies decides.
TEST(BindingClassification, RulesApplyInOrder) {
  const BindingRow row{"A", "Foo.a", latex_statement_hash("s"), {}};
  FormalFacts sound;
  sound.decl = "Foo.a";
  sound.resolved = true;
  sound.type_pp = "1 = 1";
  sound.axioms = {"propext", "Quot.sound"};
  LockEntry signed_off;
  signed_off.latex_statement_hash = row.latex_statement_hash;
  signed_off.lean_type_hash = lean_type_hash("1 = 1");
  const std::map<std::string, LockEntry> lock{{"A", signed_off}};
  const std::map<std::string, LockEntry> empty;
  const auto& allowed = default_allowed_axioms();

  FormalFacts unresolved = sound;
  unresolved.resolved = false;
  // Also carries an axiom outside the allowed list, which alone would mean Broken. The expected
  // Pending shows that `sorry` is looked at first.
  FormalFacts sorry_and_bad = sound;
  sorry_and_bad.uses_sorry = true;
  sorry_and_bad.axioms = {"sorryAx", "Evil"};
  FormalFacts bad_axiom = sound;
  bad_axiom.axioms = {"Evil"};
  // Differs by one extra blank. Unlike a statement, a Lean type is hashed as it stands, so this is
  // enough to make the binding stale.
  FormalFacts retyped = sound;
  retyped.type_pp = "1  = 1";
  LockEntry restated = signed_off;
  restated.latex_statement_hash = latex_statement_hash("other");
  const std::map<std::string, LockEntry> restated_lock{{"A", restated}};
  BindingRow pending = row;
  pending.lean_decl = "pending";

  struct Case {
    const char* name;
    // The references point at the locals above, which outlive the table. A null `facts` stands for
    // a declaration about which nothing is known.
    const BindingRow& row;
    const FormalFacts* facts;
    const std::map<std::string, LockEntry>& lock;
    std::vector<std::string> allowed;
    BindingStatus want;
  };
  const Case cases[] = {
      {"pending even with facts", pending, &sound, lock, allowed, BindingStatus::Pending},
      {"no facts", row, nullptr, lock, allowed, BindingStatus::Broken},
      {"unresolved", row, &unresolved, lock, allowed, BindingStatus::Broken},
      {"sorry before axioms", row, &sorry_and_bad, lock, allowed, BindingStatus::Pending},
      {"forbidden axiom", row, &bad_axiom, lock, allowed, BindingStatus::Broken},
      {"axioms against an empty allowed list", row, &sound, lock, {}, BindingStatus::Broken},
      {"empty lock", row, &sound, empty, allowed, BindingStatus::Stale},
      {"changed statement", row, &sound, restated_lock, allowed, BindingStatus::Stale},
      {"changed type by one blank", row, &retyped, lock, allowed, BindingStatus::Stale},
      {"signed off and sound", row, &sound, lock, allowed, BindingStatus::Live},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_binding_status(c.row, c.facts, c.lock, c.allowed), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tamrow::compose::formal
