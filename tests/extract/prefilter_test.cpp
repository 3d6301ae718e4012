// The prefilter's reasons and the hand-made features of a sentence.
#include "extract/prefilter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamrow::extract {
namespace {

// Pins the lexical rules that sort out sentences before an agent sees them, and the numeric
// features computed from the same text. prefilter_reason returns the first rule that matches, so
// the table is as much about rule order as about patterns: "1. Requests?" is an operative verb
// before it is a question. sentence_feature_row copies an embedding and appends eight values.
TEST(Prefilter, Reasons) {
  struct Case {
    const char* text;
    // An empty reason means that no rule matched and the sentence passes the prefilter.
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {" \t\u00A0", "empty"},
      {"3. <u>Urges</u> all Member States to ratify the treaty.", "operative_verb"},
      {"Notes with concern that 40% of refugees are children.", "operative_verb"},  // wins over digits
      {"Requests for asylum rose sharply in 2015.", "operative_verb"},             // purely lexical
      {"1. Requests?", "operative_verb"},                                          // order decides
      {"Further recommends a review.", "operative_verb"},
      {"## Background", "heading"},
      {"**Topic A: Water Security**", "heading"},
      {"Why does this matter?", "rhetorical_q"},
      {"In this paper we show that GDP fell by 3%.", "this_paper_meta"},
      {"This committee will address three topics.", "this_paper_meta"},
      {"Thank you all.", "short_fragment"},
      {"Only \u0663\u0664 remain.", "short_fragment"},  // Arabic-Indic digits are not ASCII digits
      {"Why does this matter?\u201D", "short_fragment"},  // the closing quote is the last character
      {"**Bold** opening words of a longer sentence", std::nullopt},
      {"Resolution 242 adopted.", std::nullopt},
      {"The Council met again in Geneva.", std::nullopt},
      {"The committee unanimously agreed on the text.", std::nullopt},  // "The committee", not "this committee"
  };
  for (const auto& c : cases) EXPECT_EQ(prefilter_reason(c.text), c.reason) << c.text;
}

// Passing no embedding leaves just the eight appended values, so the indices used below count from
// 0 instead of 384.
std::vector<float> features(std::string_view text) {
  const auto row = sentence_feature_row({}, text);
  return row;
}

TEST(Prefilter, FeatureRow) {
  const std::vector<float> embedding(384, 0.25f);
  const auto row = sentence_feature_row(embedding, "GDP should fall by 3%?");
  ASSERT_EQ(row.size(), 392u);
  EXPECT_TRUE(std::equal(embedding.begin(), embedding.end(), row.begin()));
  const std::vector<float> tail(row.begin() + 384, row.end());
  // The third value is the word count over 60, here 5 words.
  EXPECT_EQ(tail, (std::vector<float>{1, 1, 5.0f / 60.0f, 0, 0, 1, 1, 0}));

  EXPECT_EQ(features("   "), std::vector<float>(8, 0.0f));
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "word ";
  EXPECT_EQ(features(thirty)[2], 0.5f);
  // Ninety words would give 1.5, so the length value is capped at 1.
  EXPECT_EQ(features(thirty + thirty + thirty)[2], 1.0f);
  EXPECT_EQ(features("Urges the parties to act.")[3], 1.0f);
  EXPECT_EQ(features("# Title")[4], 1.0f);
  EXPECT_EQ(features("Recalling A/RES/60/288 today.")[7], 1.0f);
}

TEST(Prefilter, StatisticAndDocumentSymbolPatterns) {
  for (const char* yes : {"12,345", "1,234,567", "$ 5", "\u20AC5", "5 percent", "2.5 million", "40 %"})
    EXPECT_EQ(features(yes)[6], 1.0f) << yes;
  // One digit and a single group of three is not enough, although 12,345 and 1,234,567 both match.
  EXPECT_EQ(features("1,234")[6], 0.0f);
  for (const char* yes : {"A/RES/60/288", "S/RES/2334", "A/HRC/44/22", "A/74/100"})
    EXPECT_EQ(features(yes)[7], 1.0f) << yes;
  // Document symbols are matched in upper case only.
  EXPECT_EQ(features("a/res/60/288")[7], 0.0f);
}

}  // namespace
}  // namespace tamrow::extract
