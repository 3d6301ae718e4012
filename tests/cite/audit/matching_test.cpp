/*
 * Checks the text rules that decide whether a stored title or author list names the same work as a
 * fetched one. Text is first reduced to plain lower-case words without TeX, tags or accents;
 * titles then become a key without spaces, and authors a surname with initials. Separate tables
 * cover the cleaning of markup in titles, which keeps case and accents.
 */
#include "cite/audit/matching.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::audit {
namespace {

using Names = std::vector<std::string>;

TEST(NormalizeForMatching, Table) {
  // TeX commands vanish but their braced text stays, and a command also swallows the space after
  // it, so "x\\alpha y" gives "xy". Latin letters are folded to ASCII, a dash becomes a space, and
  // a Greek letter is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"\\emph{Deep} \\LaTeX  tricks", "deep tricks"},
      {"\\'etude", "etude"},
      {"Cr\u00e8me <i>br\u00fbl\u00e9e</i>", "creme brulee"},
      {"\u00c6r\u00f8\u2014\u00d8kologi", "aero okologi"},
      {"Na\u00efve approach: a 2nd look", "naive approach a 2nd look"},
      {"\u0394-learning", "learning"},
      {"Stra\u00dfe \u0141\u00f3d\u017a", "strasse lodz"},
      {"end with a backslash\\", "end with a backslash"},
      {"x\\\\alpha y", "xy"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_for_matching(in), out);
  }
}

TEST(TitleMatchKey, DropsOneLeadingArticle) {
  EXPECT_EQ(title_match_key("The Art of Field Surveys"), "artoffieldsurveys");
  // Just one article goes: after "The" the "A" of "A-Frame" stays. A title that is nothing but an
  // article is kept, so its key is not empty.
  EXPECT_EQ(title_match_key("The A-Frame House"), "aframehouse");
  EXPECT_EQ(title_match_key("An Apple"), "apple");
  EXPECT_EQ(title_match_key("The"), "the");
  EXPECT_EQ(title_match_key("An"), "an");
  EXPECT_EQ(title_match_key("A"), "a");
}

TEST(TitlesMatch, Table) {
  // These sit on either side of the limit for matching by prefix: a 29-character title does not
  // match a longer one that starts with it, a 30-character title does.
  const std::string k29(29, 'x');
  const std::string k30(30, 'x');
  struct Case {
    std::string a, b;
    bool match;
  };
  const Case cases[] = {
      {"", "", true},
      {"?!", "", true},
      {"The Art of Field Surveys", "Art of Field Surveys", true},
      {"Handbook of the Theory of Groups", "Handbook of Theory of Groups", true},
      {k29, k29 + " and more", false},
      {k30, k30 + ": a subtitle", true},
      {"Life of \\textit{Escherichia coli}", "Life of <i>Escherichia coli</i>", true},
      {"\u00c6r\u00f8", "Aero", true},
      {"Deep Learning", "Shallow Learning", false},
      {"the", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    // Both orders are tried because the result must not depend on which title is the stored one.
    EXPECT_EQ(titles_match(c.a, c.b), c.match);
    EXPECT_EQ(titles_match(c.b, c.a), c.match);
  }
}

TEST(AuthorMatchKey, Table) {
  struct Case {
    const char* name;
    const char* surname;
    std::vector<char> initials;
  };
  // With a comma, everything before it is the surname; without one, the last word is. So "van der
  // Berg, J." gives "vanderberg" but "J. van der Berg" gives "berg", and the two do not match in
  // the table below.
  const Case cases[] = {
      {"Smith, John R.", "smith", {'j', 'r'}},
      {"Jean-Pierre Dupont", "dupont", {'j', 'p'}},
      {"van der Berg, J.", "vanderberg", {'j'}},
      {"J. van der Berg", "berg", {'j', 'v', 'd'}},
      {"Quillon", "quillon", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(author_match_key(c.name), (AuthorKey{c.surname, c.initials}));
  }
}

TEST(AuthorsMatch, Table) {
  struct Case {
    Names entry, fetched;
    bool match;
  };
  // One shared initial is enough, so "J. R." agrees with "Robert". A lone fetched author may stand
  // anywhere in the entry's list, but an entry naming just the second fetched author fails, as
  // does a swapped pair.
  const Case cases[] = {
      {{"Smith, J.", "et al."}, {"Smith, John", "Doe, Jane"}, true},
      {{"Smith, J.", "Et Al.,"}, {"Smith, John"}, true},
      {{"Doe, Jane", "Roe, R.", "Poe, E."}, {"Roe, Richard"}, true},
      {{"Roe, R."}, {"Doe, Jane", "Roe, Richard"}, false},
      {{"Smith, J."}, {"Smith, A."}, false},
      {{"Smith"}, {"Smith, Adam"}, true},
      {{"Smith, J. R."}, {"Smith, Robert"}, true},
      {{"SMITH, J."}, {"Smith, J."}, true},
      {{"others"}, {"Smith, J."}, false},
      {{"Smith, J."}, {}, false},
      {{"M\u00fcller, K."}, {"Mueller, K."}, false},
      {{"J. van der Berg"}, {"van der Berg, J."}, false},
      {{"Doe, J.", "Roe, R."}, {"Roe, R.", "Doe, J."}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.entry) + " vs " + testing::PrintToString(c.fetched));
    EXPECT_EQ(authors_match(c.entry, c.fetched), c.match);
  }
}

TEST(StripTitleMarkup, Table) {
  // Math tags leave a space so that words do not run together, while other tags leave none.
  // Entities are decoded once and after tags are removed: "&amp;amp;" ends as "&amp;", and
  // "&lt;i&gt;" survives as a literal "<i>".
  const std::pair<const char*, const char*> cases[] = {
      {"<i>In vivo</i> imaging of <sub>2</sub>", "In vivo imaging of 2"},
      {"Energy<mml:math><mml:mi>E</mml:mi></mml:math>levels", "Energy E levels"},
      {"Energy<MML:MATH display=\"inline\">x</MML:MATH>levels", "Energy x levels"},
      {"a<mml:math/>b", "a b"},
      {"a <math>x and the rest", "a x and the rest"},
      {"keep a < b", "keep a"},
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&amp;amp; &amp;lt; &eacute;", "&amp; &lt; &eacute;"},
      {"&lt;i&gt; &quot;q&quot; &apos;s&#x2019;", "<i> \"q\" 's\u2019"},
      {"  runs\tof\n white  space ", "runs of white space"},
      {"stray </math> end", "stray end"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(strip_title_markup(in), out);
  }
}

TEST(MarkupTagName, Table) {
  // A leading slash and a namespace prefix are skipped, and the name must start at once, so a
  // leading space gives an empty name. A carriage return does not end it.
  EXPECT_EQ(markup_tag_name("/mml:math"), "math");
  EXPECT_EQ(markup_tag_name("MATH display=\"block\""), "math");
  EXPECT_EQ(markup_tag_name("math/"), "math");
  EXPECT_EQ(markup_tag_name(" math"), "");
  EXPECT_EQ(markup_tag_name("ns:"), "");
  EXPECT_EQ(markup_tag_name("a\rb"), "a\rb");
}

}  // namespace
}  // namespace tamrow::cite::audit
