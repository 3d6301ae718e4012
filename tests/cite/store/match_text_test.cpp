// The comparison forms of names and identifiers.

#include "cite/store/match_text.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

using Opt = std::optional<std::string>;

// Runs of punctuation, white space and broken bytes each become one space, and the ends are
// trimmed. Only A to Z are lowered, so "  ÉCOLE Normale  " becomes "École normale" with its
// accented capital kept. Both sides of a comparison must go through the same form. Text with no
// letters or digits ends up empty.
TEST(NormaliseMatchText, AsciiLoweredOtherLettersKept) {
  const std::pair<const char*, const char*> cases[] = {
      {"M\u00FCller-L\u00FCdenscheidt, H.", "m\u00FCller l\u00FCdenscheidt h"},
      {"  \u00C9COLE Normale  ", "\u00C9cole normale"},
      {"\u03B1-helix \u00BD", "\u03B1 helix \u00BD"},
      {"--,.;!", ""},
      {"", ""},
      {"a\u00A0\u2003b\tc\n", "a b c"},
      {"x\xFFy", "x y"},  // a broken byte separates like punctuation
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_match_text(in), out) << in;
}

// A comma marks what stands before it as the family name; without one the last word is the family
// name. Only the first given initial is kept, so "John Ronald Smith" and "Smith, John" both give
// "smith j". A name with no usable family part, such as ", John", gives no key.
TEST(NormaliseAuthorName, FamilyAndGivenInitial) {
  const std::pair<const char*, Opt> cases[] = {
      {"Smith, John", "smith j"},
      {"John Ronald Smith", "smith j"},
      {"van der Berg, Jan", "van der berg j"},
      {"Plato", "plato"},
      {"Smith,", "smith"},
      {", John", std::nullopt},
      {"---", std::nullopt},
      {"", std::nullopt},
      {"\u00DCmit \u00C7elik", "\u00C7elik \u00DC"},
      {"Smith, -- J.", "smith j"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_author_name(in), out) << in;
}

// A non-blank third field wins over the second, so "Kim, Jo" gives "kim j", while the blank one
// for "Bo Lee" falls back to "lee b". A1234 stays in although it begins with A123, because whole
// ids are compared. Keys keep the order of the work's names.
TEST(CoauthorNameKeys, SkipsTheAuthorAndUnusableNames) {
  const std::vector<AuthorshipName> work = {
      {"https://openalex.org/A123", "Ann Smith", std::nullopt},
      {"https://openalex.org/A9", "Bo Lee", "   "},
      {"A7", "---", std::nullopt},
      {"https://openalex.org/A8", "Display Name", "Kim, Jo"},
      {"https://openalex.org/A1234", "Ann Other", std::nullopt},
  };
  EXPECT_EQ(coauthor_name_keys(work, "A123"),
            (std::vector<std::string>{"lee b", "kim j", "other a"}));
  // The author to skip must be given as the bare id. The full address matches nobody here, so Ann
  // Smith stays and only "---" drops out: five names give four keys.
  EXPECT_EQ(coauthor_name_keys(work, "https://openalex.org/A123").size(), 4u);
}

// Neither length nor check digit is looked at, and a leading "ISBN" stays in the key.
TEST(IsbnMatchKey, AsciiLettersAndDigitsUpperCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"978-0-13-110362-7", "9780131103627"},
      {"0-201-89683-x", "020189683X"},
      {"ISBN 0201", "ISBN0201"},
      {"\uFF10\uFF11 12", "12"},  // full-width digits are not ASCII
      {"--", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(isbn_match_key(in), out) << in;
}

// A version is a v in either case followed by digits up to the very end. The v in "solv-int" and a
// v without digits stay; outer spaces go.
TEST(StripArxivVersion, OnlyAFinalVersionGoes) {
  const std::pair<const char*, const char*> cases[] = {
      {" 2101.00001V3 ", "2101.00001"},
      {"hep-th/9901001v2", "hep-th/9901001"},
      {"solv-int/9901001", "solv-int/9901001"},
      {"2101.00001v", "2101.00001v"},
      {"2101.00001v2a", "2101.00001v2a"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_arxiv_version(in), out) << in;
}

// The arXiv id wins even when the DOI names another paper. A DOI that ends right after the arXiv
// prefix gives an empty key, which differs from no key at all.
TEST(ArxivMatchKey, FromIdElseArxivDoi) {
  struct Case {
    Opt arxiv_id;
    Opt doi;
    Opt key;
  };
  const Case cases[] = {
      {std::nullopt, "10.48550/arXiv.2101.00001", "2101.00001"},
      {std::nullopt, " 10.48550/ARXIV.2101.00001v4 ", "2101.00001"},
      {std::nullopt, "10.1000/xyz", std::nullopt},
      {std::nullopt, "10.48550/arxiv.", ""},
      {"2101.00001v2", "10.48550/arXiv.9999.99999", "2101.00001"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.arxiv_id = c.arxiv_id;
    m.doi = c.doi;
    EXPECT_EQ(arxiv_match_key(m), c.key) << c.doi.value_or("-");
  }
}

// Two empty values are not equal, so records that both lack an identifier do not match on it.
// Nothing is trimmed: a leading space makes two DOIs differ.
TEST(IdentifierEquality, DoiAndDigestIgnoreAsciiCaseOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"10.1000/ABC", "10.1000/abc", true},
      {" 10.1000/abc", "10.1000/abc", false},
      {"", "", false},
      {"10.1000/\u00C9", "10.1000/\u00E9", false},  // only ASCII folds
      {"ABCDEF01", "abcdef01", true},
      {"abc", "abcd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doi_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The arguments are swapped here, so the digest comparison is held to the same answers with
    // each pair reversed.
    EXPECT_EQ(digest_equal(c.b, c.a), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace tamrow::cite
