// The sign-off receipt's text: the layout a person signs against, and that
// no text from the manuscript or Lean can disturb it.
#include "compose/formal/receipt.hpp"

#include "base/hash.hpp"

#include <gtest/gtest.h>

namespace tamrow::compose::formal {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Owns the row, facts and pairs that a ReceiptInput points to, so the pointers handed out by
// render() stay valid as long as the fixture does. The constructor describes a resolved
// declaration and sets up no spec, which renders as gloss-only; each test changes only the fields
// it is about.
struct Fixture {
  BindingRow row{"thm:main", "Foo.main", "blake3:0123456789abcdef", {}};
  FormalFacts facts;
  Pairs claimed_unused;
  std::optional<std::string> statement;
  BindingStatus status = BindingStatus::Stale;

  Fixture() {
    facts.decl = "Foo.main";
    facts.resolved = true;
    facts.type_pp = "T";
    facts.prose = "P";
    facts.glosser_version = "1";
  }
  std::string render() const {
    ReceiptInput in;
    in.binding_id = row.binding_id;
    in.row = &row;
    in.facts = &facts;
    in.status = status;
    in.claimed_unused = &claimed_unused;
    in.statement = statement;
    in.standard_axioms = &default_allowed_axioms();
    return render_signoff_receipt(in);
  }
};

// The box character takes three bytes in UTF-8, so 64 of them cannot come from the std::string
// fill constructor, which repeats a single char.
std::string rule() {
  std::string r;
  for (int i = 0; i < 64; ++i) r += "─";
  return r;
}

// The line of `text` that starts with `prefix`, or "<none>".
std::string line_of(const std::string& text, const std::string& prefix) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    // With start 0, rfind can match only at offset 0, so this tests the prefix alone. The first
    // matching line wins, which matters for prefixes of blanks that several lines share.
    if (line.rfind(prefix, 0) == 0) return line;
    pos = end + 1;
  }
  return "<none>";
}

TEST(SignoffReceipt, FullLayout) {
  Fixture fx;
  // Runs of whitespace in the statement shrink to one space: the double blank and the newline with
  // its tab both vanish from the LaTeX line.
  fx.statement = "For every  n,\n\tn + 0 = n.";
  // Unlike the statement, the type keeps its line breaks. A continuation line gets ten blanks
  // after the bar, and its own two blanks make the twelve seen below.
  fx.facts.type_pp = "\xE2\x88\x80 (n : Nat),\n  n + 0 =\n  n";
  fx.facts.prose = "for all n : Nat, n + 0 = n";
  fx.facts.axioms = {"propext", "Quot.sound"};
  fx.facts.legend = {"Foo.add \xE2\x87\x92 adds"};
  fx.facts.spec_present = true;
  fx.facts.spec_iff_ok = fx.facts.spec_rhs_matches = true;
  fx.facts.spec_prose = "n plus zero is n";
  fx.row.uses = {"lem:b", "lem:c"};
  // A pair is a binding id and one of its uses. Only the first pair names this binding, so lem:c
  // gets ✗ while lem:b, claimed by another binding, keeps ✓.
  fx.claimed_unused = {{"thm:main", "lem:c"}, {"other", "lem:b"}};
  const std::string type8 = hash::blake3_hex(fx.facts.type_pp).substr(0, 8);
  EXPECT_EQ(fx.render(),
            "┌ Sign-off receipt — thm:main   (trust: kernel-anchored)\n"
            "│ " + rule() + "\n"
            "│ LaTeX:   For every n, n + 0 = n.\n"
            "│ Lean:    Foo.main\n"
            "│ Type:    ∀ (n : Nat),\n"
            "│            n + 0 =\n"
            "│            n\n"
            "│ Prose:   for all n : Nat, n + 0 = n\n"
            "│ Spec:    n plus zero is n  [✓ proved ↔ statement]\n"
            "│ Legend:  (author-controlled domain paraphrase)\n"
            "│            Foo.add ⇒ adds\n"
            "│ Checks:  resolved ✓  sorry-free ✓  axioms ✓ [\"propext\", \"Quot.sound\"]\n"
            "│ Uses:    lem:b ✓, lem:c ✗\n"
            "│ Status:  Stale\n"
            "│ Hashes:  latex 01234567  type " + type8 + "  glosser v1\n"
            "└ " + rule() + "\n");
}

TEST(SignoffReceipt, StatementCutAfter200Characters) {
  Fixture fx;
  EXPECT_EQ(line_of(fx.render(), "│ LaTeX:"), "<none>") << "no statement, no LaTeX line";
  const std::string exact(199, 'x');
  // The limit counts characters: é is two bytes, so 1 + 199 characters fill it exactly and stay
  // uncut, where a byte limit would have cut them. The extra y below makes 201, is dropped, and …
  // marks the cut.
  fx.statement = "é" + exact;  // 200 characters, 201 bytes
  EXPECT_EQ(line_of(fx.render(), "│ LaTeX:"), "│ LaTeX:   é" + exact);
  fx.statement = "é" + exact + "y";
  EXPECT_EQ(line_of(fx.render(), "│ LaTeX:"), "│ LaTeX:   é" + exact + "…");
}

TEST(SignoffReceipt, SpecReasonsInOrder) {
  // Each case leaves the later conditions failing too, so the reason shows which check comes
  // first. The first case fails all three, the second the last two, the third only the axioms.
  const struct {
    bool iff_ok, rhs;
    std::vector<std::string> spec_axioms;
    std::string reason;
  } cases[] = {
      {false, false, {"sorryAx"}, "the *_spec_iff lemma is missing, uses sorry, or its left side is not the spec"},
      {true, false, {"sorryAx"}, "the *_spec_iff right side is not defeq the declaration's own type"},
      {true, true, {"propext", "sorryAx"}, "the *_spec_iff lemma uses non-standard axioms [\"propext\", \"sorryAx\"]"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.facts.spec_present = true;
    fx.facts.spec_iff_ok = c.iff_ok;
    fx.facts.spec_rhs_matches = c.rhs;
    fx.facts.spec_axioms = c.spec_axioms;
    fx.facts.spec_prose = "S";
    const std::string text = fx.render();
    EXPECT_EQ(line_of(text, "│ Spec:"), "│ Spec:    S  [NOT anchored]");
    EXPECT_EQ(line_of(text, "│          (spec"), "│          (spec present but not kernel-anchored: " + c.reason + ")");
    EXPECT_NE(text.find("(trust: gloss-only)"), std::string::npos);
  }
  Fixture none;
  EXPECT_EQ(line_of(none.render(), "│ Spec:"), "<none>");
}

TEST(SignoffReceipt, ChecksAndHashes) {
  Fixture fx;
  fx.row.latex_statement_hash = "abcdef0123456";  // no prefix: its own first 8 characters
  fx.facts.glosser_version = "";
  fx.facts.uses_sorry = true;
  fx.facts.axioms = {"sorryAx", "Foo.ax"};
  const std::string text = fx.render();
  EXPECT_EQ(line_of(text, "│ Checks:"), "│ Checks:  resolved ✓  sorry-free ✗  axioms ✗ [\"sorryAx\", \"Foo.ax\"]");
  EXPECT_EQ(line_of(text, "│ Hashes:"),
            "│ Hashes:  latex abcdef01  type " + hash::blake3_hex("T").substr(0, 8) + "  glosser v?");
  // uses_sorry is still set, so sorry-free stays ✗ with an empty axiom list: the two marks come
  // from separate facts.
  fx.facts.axioms.clear();
  fx.facts.resolved = false;
  EXPECT_EQ(line_of(fx.render(), "│ Checks:"), "│ Checks:  resolved ✗  sorry-free ✗  axioms ✓ []");
}

TEST(SignoffReceipt, ControlCharactersAreShownNotObeyed) {
  Fixture fx;
  // A docstring that would move the cursor up and erase the line above, and
  // a statement and type carrying escapes of their own.
  fx.facts.legend = {"Foo.evil \xE2\x87\x92 fine\x01\x1b[1A\x1b[2K\r\xC2\x9b" "31m"};
  fx.facts.type_pp = "A\x1b]0;x\x07\n\tB";
  fx.facts.prose = "p\xE2\x80\xAEq";
  fx.row.binding_id = "id\x1b[2J";
  fx.statement = "s\x1b[0m t";
  fx.row.uses = {"u\n"};
  const std::string text = fx.render();
  // A byte of 0x80 or more passes here, since it belongs to a multi-byte character. U+009B, a
  // control character encoded as C2 9B, would slip through, hence the separate search below.
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b == '\n' || b >= 0x20) << "raw control byte " << int(b) << " in\n" << text;
  }
  EXPECT_EQ(text.find("\xC2\x9b"), std::string::npos);
  EXPECT_EQ(line_of(text, "│            Foo.evil"),
            "│            Foo.evil ⇒ fine\\u{1}\\u{1b}[1A\\u{1b}[2K\\r\\u{9b}31m");
  EXPECT_EQ(line_of(text, "│ Type:"), "│ Type:    A\\u{1b}]0;x\\u{7}");
  EXPECT_EQ(line_of(text, "│          "), "│          \\tB") << "the type's own line break is kept";
  EXPECT_EQ(line_of(text, "│ Prose:"), "│ Prose:   p\\u{202e}q");
  EXPECT_EQ(line_of(text, "┌"), "┌ Sign-off receipt — id\\u{1b}[2J   (trust: gloss-only)");
  EXPECT_EQ(line_of(text, "│ LaTeX:"), "│ LaTeX:   s\\u{1b}[0m t");
  EXPECT_EQ(line_of(text, "│ Uses:"), "│ Uses:    u\\n ✓");
}

}  // namespace
}  // namespace tamrow::compose::formal
