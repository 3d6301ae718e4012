/*
 * Checks the parsers for two kinds of legal citation and the step that builds the first kind from
 * bibliography fields. The parsers return a variant holding either the citation or a failure with
 * the offending text, so the tests first check which one it is and then compare the whole value.
 * hudoc_from_bib has a third outcome for entries that it does not concern. The last test covers
 * two small helpers for parentheses and year errors.
 */
#include "legal-source/forms.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tamrow::legal_source {
namespace {

using cite::BluebookCitation;
using cite::HudocCitation;
using K = BluebookErrorKind;

TEST(HudocCitationForm, ReadsNumberRespondentAndYearOrRefuses) {
  struct Case {
    const char* text;
    std::optional<HudocCitation> want;  // none: refused
  };
  // An application number is one to five digits, a slash and exactly two digits, with no further
  // digit on either side. So 123456/78, 1234/5 and 1234/567 are refused, while 12/34/56 gives
  // 12/34. A year is searched for in the whole text, which is why 2005/12 also yields 2005, but
  // 1850 and the digits inside 21999 do not count.
  const Case cases[] = {
      {"Alpha v. Austria, no. 12345/67, 2010", HudocCitation{"12345/67", "Austria", 2010}},
      {"Alpha v. the United Kingdom, no. 12345/67", HudocCitation{"12345/67", "the United Kingdom", std::nullopt}},
      {"Case of Hirst v. the United Kingdom (No. 2), 74025/01, 2005",
       HudocCitation{"74025/01", "the United Kingdom", 2005}},
      {"A V. B, 1/23", HudocCitation{"1/23", "B", std::nullopt}},
      {"  12345/67 (2001)  ", HudocCitation{"12345/67", std::nullopt, 2001}},
      {"12345/67 (1850)", HudocCitation{"12345/67", std::nullopt, std::nullopt}},
      {"12345/67 ref 21999", HudocCitation{"12345/67", std::nullopt, std::nullopt}},
      {"no. 2005/12", HudocCitation{"2005/12", std::nullopt, 2005}},
      {"12/34/56", HudocCitation{"12/34", std::nullopt, std::nullopt}},
      // A failed pair resumes after the slash, so the second number is found.
      {"1234/567 and 8/90", HudocCitation{"8/90", std::nullopt, std::nullopt}},
      // A comma or digit ends the respondent; a bare " v " is tried second.
      {"Smith v Turkey 2/19", HudocCitation{"2/19", "Turkey", std::nullopt}},
      {"no. 123456/78", std::nullopt},
      {"App. 1234/5", std::nullopt},
      {"1234/567", std::nullopt},
      {"pending 12345", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_hudoc_citation(c.text);
    if (c.want) {
      // The assertion ends the test on the wrong alternative, where std::get would throw.
      ASSERT_TRUE(std::holds_alternative<HudocCitation>(got));
      EXPECT_EQ(std::get<HudocCitation>(got), *c.want);
    } else {
      ASSERT_TRUE(std::holds_alternative<HudocParseFailure>(got));
      // The failure holds the input without its outer blanks.
      EXPECT_EQ(std::get<HudocParseFailure>(got).input, std::string(text::trim(c.text)));
    }
  }
}

TEST(HudocFromBib, AppliesOnlyToTheCourtAndFillsFromTitleAndYear) {
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ((hudoc_from_bib({{"court", "ECJ"}, {"number", "12345/67"}})), HudocFromBib{NotApplicable{}});
  // The court name is compared without regard to case but is not trimmed, so the leading blank
  // rules this entry out.
  EXPECT_EQ((hudoc_from_bib({{"court", " echr"}, {"number", "12345/67"}})), HudocFromBib{NotApplicable{}});
  // A missing number makes the entry not applicable, not malformed; the malformed result needs a
  // number field that cannot be read.
  EXPECT_EQ((hudoc_from_bib({{"court", "ECtHR"}})), HudocFromBib{NotApplicable{}});
  EXPECT_EQ((hudoc_from_bib({{"number", "1/23"}})), HudocFromBib{NotApplicable{}});

  // The result keeps the field as written, blanks included, while the message quotes it trimmed.
  EXPECT_EQ((hudoc_from_bib({{"court", "ECtHR"}, {"number", " application pending "}})),
            (HudocFromBib{MalformedHudoc{" application pending ",
                                        "no HUDOC application number (d{1,5}/dd) found in: application pending"}}));

  EXPECT_EQ((hudoc_from_bib({{"court", "ECHR"}, {"number", "1/23"}, {"title", "Case of Alpha v Norway"}, {"year", "2019"}})),
            (HudocFromBib{HudocCitation{"1/23", "Norway", 2019}}));
  // A year field must be a number as a whole: "2019a" leaves the year empty instead of giving
  // 2019.
  EXPECT_EQ((hudoc_from_bib({{"court", "echr"}, {"number", "1/23"}, {"title", "Alpha v. Norway"}, {"year", "2019a"}})),
            (HudocFromBib{HudocCitation{"1/23", "Norway", std::nullopt}}));
  // The number's own respondent and year win over the other fields.
  EXPECT_EQ((hudoc_from_bib({{"court", "ecthr"}, {"number", "Beta v. Malta, 4/56, 2001"}, {"title", "X v Y"}, {"year", "1999"}})),
            (HudocFromBib{HudocCitation{"4/56", "Malta", 2001}}));
  // Nothing follows the "v" in the title, so there is no respondent to take from it.
  EXPECT_EQ((hudoc_from_bib({{"court", "ecthr"}, {"number", "4/56"}, {"title", "Case of Alpha v"}})),
            (HudocFromBib{HudocCitation{"4/56", std::nullopt, std::nullopt}}));
}

TEST(BluebookCitationForm, ParsesRealCitations) {
  struct Case {
    const char* text;
    BluebookCitation want;
  };
  // The name runs up to the first comma and may be empty. In the rest, the first word is the
  // volume, the last is the page and those between form the reporter, joined by single blanks: "F.
  // Supp.  2d" becomes "F. Supp. 2d". The year is the last word in the parentheses, so "2d Cir.
  // 1947" gives 1947. A leading plus sign is accepted in numbers.
  const Case cases[] = {
      {"Brown v. Board of Education, 347 U.S. 483 (1954)", {"Brown v. Board of Education", 347, "U.S.", 483, 1954}},
      {"Roe v. Wade, 410 U.S. 113 (1973)", {"Roe v. Wade", 410, "U.S.", 113, 1973}},
      {"Palsgraf v. Long Island R.R. Co., 248 N.Y. 339 (1928)", {"Palsgraf v. Long Island R.R. Co.", 248, "N.Y.", 339, 1928}},
      {"United States v. Carroll Towing Co., 159 F.2d 169 (2d Cir. 1947)",
       {"United States v. Carroll Towing Co.", 159, "F.2d", 169, 1947}},
      {"Doe v. Roe,  100   F.  Supp.  2d   5 (S.D.N.Y. 2000)", {"Doe v. Roe", 100, "F. Supp. 2d", 5, 2000}},
      {", 1 F. 2 (1900)", {"", 1, "F.", 2, 1900}},
      {"A v. B, +7 U.S. 9 (+1990)", {"A v. B", 7, "U.S.", 9, 1990}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_bluebook_citation(c.text);
    ASSERT_TRUE(std::holds_alternative<BluebookCitation>(got));
    EXPECT_EQ(std::get<BluebookCitation>(got), c.want);
  }
}

TEST(BluebookCitationForm, ReportsTheFirstFaultWithItsText) {
  struct Case {
    const char* text;
    BluebookParseError want;
  };
  // The text reported narrows with the stage that fails: the whole input without a comma, the part
  // after the comma without a usable parenthetical, the part before the parenthesis when a word is
  // missing, and otherwise the single bad word. Splitting at the first comma makes "Inc." the
  // volume in "Alpha, Inc. v. Beta". The last parenthetical is the one read, hence "curiam".
  // 4294967296 is one more than an unsigned 32-bit number can hold.
  const Case cases[] = {
      {"Alpha v. Beta 410 U.S. 113 (1973)", {K::MissingComma, "Alpha v. Beta 410 U.S. 113 (1973)"}},
      {"Alpha v. Beta, 410 U.S. 113", {K::MissingParenthetical, "410 U.S. 113"}},
      {"Alpha v. Beta, 410 U.S. 113 1973)", {K::MissingParenthetical, "410 U.S. 113 1973)"}},
      {"Alpha v. Beta, 410 U.S. 113 (  )", {K::MissingParenthetical, "410 U.S. 113 (  )"}},
      {"Alpha v. Beta, 410 113 (1973)", {K::MalformedCitation, "410 113"}},
      {"Alpha v. Beta, 410 U.S. 113a (1973)", {K::InvalidPage, "113a"}},
      {"Alpha v. Beta, 1 U.S. 2 (1990) (per curiam)", {K::InvalidYear, "curiam"}},
      {"Alpha v. Beta, 1 U.S. 2 (1990 ed.)", {K::InvalidYear, "ed."}},
      {"Alpha, Inc. v. Beta, 1 U.S. 2 (1990)", {K::InvalidVolume, "Inc."}},
      {"A v. B, 4294967296 U.S. 2 (1990)", {K::InvalidVolume, "4294967296"}},
      {"A v. B, -1 U.S. 2 (1990)", {K::InvalidVolume, "-1"}},
      // Several faults: the year is checked before the volume and the page.
      {"A v. B, x U.S. y (z)", {K::InvalidYear, "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_bluebook_citation(c.text);
    ASSERT_TRUE(std::holds_alternative<BluebookParseError>(got));
    EXPECT_EQ(std::get<BluebookParseError>(got), c.want);
  }
}

TEST(TrimParentheses, StripsOnlyParenthesesAtBothEnds) {
  EXPECT_EQ(trim_parentheses("((1999))"), "1999");
  // Trimming stops at the first character that is not a parenthesis, so the blanks inside stay.
  EXPECT_EQ(trim_parentheses("( 1999 )"), " 1999 ");
  EXPECT_EQ(trim_parentheses("()"), "");
  EXPECT_EQ(trim_parentheses("19(9)9"), "19(9)9");
  // The helper puts the text unchanged into an error of the InvalidYear kind.
  EXPECT_EQ(federal_register_invalid_year("19x9"), (BluebookParseError{K::InvalidYear, "19x9"}));
}

}  // namespace
}  // namespace tamrow::legal_source
