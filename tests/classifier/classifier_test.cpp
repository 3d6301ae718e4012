// The rule-based classifiers on real citing sentences, and the finder of
// cross-references to numbered parts of the cited work.

#include "classifier/classifier.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tamrow::classifier {
namespace {

// An empty signal means that the sentence must yield none.
struct SignalCase {
  std::string sentence;
  std::optional<BluebookSignal> signal;
};

TEST(BluebookSignal, SignalsAtTheEndOfTheSentence) {
  // Case, repeated blanks and trailing blanks or commas do not matter. The longer signal has to
  // win over the shorter one inside it: "See also" is not See, and "But see" is not See either.
  // "But see also" counts as ButSee.
  const std::vector<SignalCase> cases = {
      {"The statute reaches private actors. See", BluebookSignal::See},
      {"Courts have split on the point. See also ", BluebookSignal::SeeAlso},
      {"The rule is narrower here. Cf.", BluebookSignal::Cf},
      {"Compare", BluebookSignal::Compare},
      {"The majority disagreed. But see", BluebookSignal::ButSee},
      {"A broader reading exists. But see also,", BluebookSignal::ButSee},
      {"But  cf.", BluebookSignal::ButCf},
      {"Accord", BluebookSignal::Accord},
      {"Contra ,", BluebookSignal::Contra},
      {"For the history of the doctrine, SEE GENERALLY", BluebookSignal::SeeGenerally},
      {"Many agencies rely on it. E.g.,", BluebookSignal::EG},
      {"Several circuits agree. e. g.", BluebookSignal::EG},
      // After "See" the text does not end with blanks and commas only, so
      // the signal is the later "e.g.".
      {"Several circuits agree. See, e.g.,", BluebookSignal::EG},
      // Not at the end: no signal.
      {"See also the proof in [2]", std::nullopt},
      {"The constant is seen in every run", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_bluebook_signal(c.sentence), c.signal) << c.sentence;
}

TEST(BluebookSignal, ClassificationCarriesFunctionConfidenceAndRationale) {
  // A clock that moves only by hand, so created_at can be compared exactly with now().
  time::ManualClock clock(time::UtcTime{1700000000, 5});
  struct Case {
    std::string sentence;
    Function function;
    std::string rationale;
  };
  // The rationale carries the enumerator's spelling, as in "SeeAlso", whereas stored_text
  // lower-cases it without a separator, as in "seegenerally".
  const std::vector<Case> cases = {
      {"See also ", Function::Supporting, "bluebook signal: SeeAlso"},
      {"Cf.", Function::Distinguishing, "bluebook signal: Cf"},
      {"But see", Function::Contrasting, "bluebook signal: ButSee"},
      {"E.g.,", Function::Mentioning, "bluebook signal: EG"},
      {"See generally", Function::Background, "bluebook signal: SeeGenerally"},
  };
  for (const auto& c : cases) {
    auto r = classify_by_bluebook_signal(c.sentence, clock);
    ASSERT_TRUE(r) << c.sentence;
    EXPECT_EQ(r->function, c.function) << c.sentence;
    EXPECT_EQ(r->confidence, 1.0F);
    EXPECT_EQ(r->tier, ClassificationTier::Bluebook);
    EXPECT_EQ(r->rationale, c.rationale);
    EXPECT_EQ(r->created_at, clock.now());
  }
  EXPECT_FALSE(classify_by_bluebook_signal("No signal here"));
  EXPECT_EQ(stored_text(BluebookSignal::SeeGenerally), "seegenerally");
  EXPECT_EQ(stored_text(BluebookSignal::EG), "eg");
}

struct CueCase {
  std::string sentence;
  std::optional<Function> function;
  std::string rationale;  // when classified
};

TEST(CuePhrases, RealSentences) {
  // Cues match inside words and in either case, so "seems" counts as "see" and "unlikely" as
  // "unlike". With several cues the last in the sentence decides: "Unlike [3] ... as shown by [4]"
  // is Supporting. A negation word counts only ahead of the cue, so "does not depend" after "In
  // contrast to" changes nothing. In "not at all in any way consistent with", five words separate
  // the negation from the cue and it has no effect.
  const std::vector<CueCase> cases = {
      {"Following Smith et al. [4], we discretise the domain on a staggered grid.", Function::Methods,
       "rule:following"},
      {"In contrast to [7], our bound does not depend on the dimension.", Function::Contrasting,
       "rule:in contrast to"},
      {"Our estimator is biased, in contrast to the one of [7].", Function::Contrasting, "rule:in contrast to"},
      {"As shown in [2], the operator is compact; as shown by [3], it is also self-adjoint.", Function::Supporting,
       "rule:as shown by"},
      {"Unlike [3], the bound holds as shown by [4].", Function::Supporting, "rule:as shown by"},
      {"This is not consistent with the earlier result [5].", std::nullopt, ""},
      {"This is not at all in any way consistent with the earlier result [5].", Function::Supporting,
       "rule:consistent with"},
      {"It seems that the method works [6].", Function::Mentioning, "rule:see"},
      {"A collapse is unlikely in this regime [8].", Function::Contrasting, "rule:unlike"},
      {"We did not overlook the boundary terms of [9].", std::nullopt, ""},
      {"It was overlooked in [9] that the kernel is singular.", Function::RefutedBy, "rule:overlooked"},
      {"For an overview of sparse solvers, we refer to [10].", Function::Background, "rule:for an overview"},
      {"WE ADOPT the notation of [11].", Function::Methods, "rule:we adopt"},
      {"Such maps are common, e.g. the shift map [12].", Function::Mentioning, "rule:e.g."},
      {"Building on [13], we extend the argument to manifolds.", Function::ExtendedBy, "rule:building on"},
      {"The proof of [14] erroneously assumes convexity.", Function::RefutedBy, "rule:erroneously"},
      {"Without doubt the claim of [15] contradicts ours.", Function::Contrasting, "rule:contradicts"},
      {"The result [16] holds in three dimensions.", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = classify_by_cue_phrases(c.sentence);
    // Compares presence first, so that r and c.function are known to be both set or both empty
    // before either is dereferenced.
    ASSERT_EQ(r.has_value(), c.function.has_value()) << c.sentence;
    if (!r) continue;
    EXPECT_EQ(r->function, *c.function) << c.sentence;
    EXPECT_EQ(r->rationale, c.rationale) << c.sentence;
    // The float suffix is needed: 0.65 as a double is a different value from the nearest float,
    // and an exact comparison would fail.
    EXPECT_EQ(r->confidence, 0.65F);
    EXPECT_EQ(r->tier, ClassificationTier::RuleBased);
  }
}

// The window is counted back from the first word of the cue. A word inside it negates only if it
// equals a negation word exactly, punctuation included.
TEST(CuePhrases, NegationOnlyWithinFourWordsAndOnlyAsAWholeWord) {
  // "not," carries punctuation and is no negation word.
  auto r = classify_by_cue_phrases("Surely not, as shown by [1].");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rationale, "rule:as shown by");
  // The last match decides; an earlier unnegated one is not a fallback.
  EXPECT_FALSE(classify_by_cue_phrases("Following [1], this is never consistent with [2]."));
  // Exactly four words between: "not" is the fifth word back, outside the window.
  EXPECT_TRUE(classify_by_cue_phrases("It is not a b c d consistent with [2]."));
  // Three words between make "not" the fourth word back, the last place where it still negates.
  EXPECT_FALSE(classify_by_cue_phrases("It is not b c d consistent with [2]."));
}

TEST(Functions, StoredTexts) {
  // Functions are stored with their words run together, but tiers with an underscore, as in
  // "rule_based". Neither spelling can be worked out from the other.
  EXPECT_EQ(stored_text(Function::ExtendedBy), "extendedby");
  EXPECT_EQ(stored_text(Function::RefutedBy), "refutedby");
  EXPECT_EQ(display_name(Function::Distinguishing), "Distinguishing");
  EXPECT_EQ(stored_text(ClassificationTier::RuleBased), "rule_based");
  EXPECT_EQ(stored_text(ClassificationTier::LlmJudge), "llm_judge");
}

TEST(CoordinateReferences, KindsValuesAndPositions) {
  struct Case {
    std::string text;
    // Each reference holds its kind, the bare value, the text as matched and the position where
    // that text starts.
    std::vector<CoordRef> refs;
  };
  // In the first text "Theorem" starts at 3 and "Eq." at 19. The parentheses of "(4)" stay in the
  // matched text but not in the value. References come in order of position, not grouped by kind,
  // as the list from Lemma to Sec. shows. The section sign is written as a separate literal where
  // a digit follows, because a hex escape would otherwise swallow the digit.
  const std::vector<Case> cases = {
      {"By Theorem 3.2 and Eq. (4) the flow is bounded.",
       {{CoordRefKind::Theorem, "3.2", "Theorem 3.2", 3}, {CoordRefKind::Equation, "4", "Eq. (4)", 19}}},
      {"using \\eqref{eq:main}", {{CoordRefKind::Label, "eq:main", "\\eqref{eq:main}", 6}}},
      {"see \\cref{thm:a} and \\autoref{fig:b}",
       {{CoordRefKind::Label, "thm:a", "\\cref{thm:a}", 4}, {CoordRefKind::Label, "fig:b", "\\autoref{fig:b}", 21}}},
      {"\xC2\xA7" "2.1", {{CoordRefKind::Section, "2.1", "\xC2\xA7" "2.1", 0}}},
      {"in \xC2\xA7 2.1", {{CoordRefKind::Section, "2.1", "\xC2\xA7 2.1", 3}}},
      {"equation a1", {{CoordRefKind::Equation, "a1", "equation a1", 0}}},
      {"Equation 3 and equation A1",
       {{CoordRefKind::Equation, "3", "Equation 3", 0}, {CoordRefKind::Equation, "A1", "equation A1", 15}}},
      // Subfigure letters are not part of the number.
      {"Fig. 4b shows it", {{CoordRefKind::Figure, "4", "Fig. 4", 0}}},
      {"Lemma 2, Prop. 5.1, Cor. 3, Def. 7, Table 2, Sec. 4",
       {{CoordRefKind::Lemma, "2", "Lemma 2", 0},
        {CoordRefKind::Proposition, "5.1", "Prop. 5.1", 9},
        {CoordRefKind::Corollary, "3", "Cor. 3", 20},
        {CoordRefKind::Definition, "7", "Def. 7", 28},
        {CoordRefKind::Table, "2", "Table 2", 36},
        {CoordRefKind::Section, "4", "Sec. 4", 45}}},
      // Case-sensitive commands: \Ref is no reference; "theorems 3" is not "theorem 3".
      {"\\Ref{x} and theorems 3", {}},
      // An empty label does not count.
      {"\\ref{}", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_coordinate_references(c.text), c.refs) << c.text;
}

}  // namespace
}  // namespace tamrow::classifier
