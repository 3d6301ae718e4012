// The L4 phrases of a finding's explanation and their check against the
// text the finding is bound to; reading the finding requests.

#include "base/json_value.hpp"
#include "claims/findings.hpp"

#include <gtest/gtest.h>

namespace tamrow::claims {
namespace {

using Phrases = std::vector<std::string>;

// Phrases come back in lower case, sorted and without duplicates. Neighbouring capitalised words
// form one phrase, as in "riemann hypothesis", while stop words and very short tokens drop out:
// "4" is lost but "3.2" stays. Brackets, quotation marks and commas are stripped from the ends of
// words, but the hyphen in gauss-bonnet is kept.
TEST(FindingPhrases, RunsOfCapitalisedWordsStopWordsAndShortTokens) {
  const std::pair<const char*, Phrases> cases[] = {
      {"The Riemann Hypothesis holds for Theorem 3.2", {"3.2", "holds", "riemann hypothesis", "theorem"}},
      {"Lemma 4", {"lemma"}},
      {"Lemma 5 contradicts", {"contradicts", "lemma"}},
      {"it is so, if we do", {}},
      {"(Gauss-Bonnet), «étude» ÉTUDE étude", {"gauss-bonnet", "étude"}},
      {"Über\u00a0Alles\u2003and ok", {"alles", "über"}},
      {"THIS That those", {}},
      {"Fourier Fourier transform", {"fourier fourier", "transform"}},
  };
  for (const auto& [text, phrases] : cases) EXPECT_EQ(extract_l4_phrases(text), phrases) << text;
}

TEST(FindingPhrases, StatusAgainstTheBoundText) {
  const std::string claim = "By lemma 4, the bound holds.";
  auto consistent = check_l4("Lemma 4", claim + " ");
  EXPECT_EQ(consistent.status, L4Status::Consistent);
  // The 5 is too short to be a phrase, so it is not compared with the 4 in the claim. "lemma" is
  // found, and only "contradicts" is reported as divergent.
  auto divergent = check_l4("Lemma 5 contradicts", claim);
  EXPECT_EQ(divergent.status, L4Status::Divergent);
  EXPECT_EQ(divergent.divergent, Phrases{"contradicts"});
  EXPECT_EQ(check_l4("lemma", "a dilemma").status, L4Status::Consistent) << "plain substring search";
  // An explanation that yields no phrases is Skipped and not Consistent, since nothing was
  // compared.
  EXPECT_EQ(check_l4("it is so", claim).status, L4Status::Skipped);
  // Nothing can be found in an empty bound text, so every phrase counts as divergent.
  auto unbound = check_l4("Lemma holds", "");
  EXPECT_EQ(unbound.divergent, (Phrases{"holds", "lemma"}));
  EXPECT_EQ(l4_status_name(L4Status::Skipped), "skipped");
}

// Severity may be given as an object with a null value, and a coordinate as an object or as a pair
// of kind and value.
TEST(FindingRequests, ReadWithTheirMessages) {
  auto read = json::from_value<RegisterFindingRequest>(nlohmann::json::parse(
      R"({"agent":"a","explanation":"e","severity":{"warning":null},"evidence_coords":[{"kind":"figure_id","value":"3"},["page","2"]]})"));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->severity, FindingSeverity::Warning);
  // Both input forms are written back as objects, so the stored JSON does not depend on how the
  // client sent them. The debug form below uses the names of the enumerators instead.
  EXPECT_EQ(evidence_coords_json(read->evidence_coords), R"([{"kind":"figure_id","value":"3"},{"kind":"page","value":"2"}])");
  EXPECT_EQ(evidence_coords_debug(read->evidence_coords),
            R"([EvidenceCoord { kind: FigureId, value: "3" }, EvidenceCoord { kind: Page, value: "2" }])");
  EXPECT_TRUE(read->span_ids.empty());

  // Names are matched with their case, so `Critical` is unknown. The array form needs more than
  // agent and explanation, and its error gives the length found and the full length.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"agent":"a","explanation":"e","severity":"Critical","evidence_coords":[]})",
       "unknown variant `Critical`, expected one of `critical`, `warning`, `info`"},
      {R"({"agent":"a","explanation":"e","severity":"info","evidence_coords":[{"kind":"para","value":"1"}]})",
       "unknown variant `para`, expected one of `page`, `line`, `figure_id`, `equation_id`, `section_id`"},
      {R"({"agent":"a","severity":"info"})", "missing field `explanation`"},
      {R"(["a","e"])", "invalid length 2, expected struct RegisterFindingRequest with 7 elements"},
  };
  for (const auto& [text, message] : cases) {
    auto r = json::from_value<RegisterFindingRequest>(nlohmann::json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, message) << text;
  }
  // A request that reports no findings goes through the same reader and names its own type and
  // length in the message.
  auto none = json::from_value<RegisterNoFindingsRequest>(nlohmann::json::parse(R"(["a"])"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "invalid length 1, expected struct RegisterNoFindingsRequest with 3 elements");
}

}  // namespace
}  // namespace tamrow::claims
