// BibTeX records into entry metadata: TeX names decoded into Unicode, the
// name list split at "and" outside braces, biblatex's own fields, what
// crossref children inherit, and the match key that pairs a .bib record
// with an entry.

#include "cite/render/bibname.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

using latex_bridge::BibEntry;

// An input and the UTF-8 text expected for it, shared by the name decoding table and the match key
// table at the end.
struct DecodeCase {
  const char* in;
  const char* out;
};

// Accents must come out as single precomposed letters, since the comparison is byte for byte: \d
// around \^e gives the one letter U+1EC7, not a base with two marks. An accent command takes a
// group or the next character, with or without a blank between. The blank after \relax is
// swallowed, while the one after \o is kept.
TEST(DecodeLatexName, AccentsLettersAndOtherCommands) {
  const DecodeCase cases[] = {
      {"M{\\\"u}ller, Hans", "M\u00FCller, Hans"},
      {"{\\v{S}}koda", "\u0160koda"},
      {"Stra\\ss{}e", "Stra\u00DFe"},
      {"\\'{\\i}", "\u00ED"},  // an accent over the dotless i is an accented i
      {"\\'\\i", "\u00ED"},
      {"{\\relax Ma}", "Ma"},
      {"Epocrates\\relax", "Epocrates"},
      {"Nguy{\\d{\\^e}}n", "Nguy\u1EC7n"},
      {"{\\d u}", "\u1EE5"},
      {"\\c c", "\u00E7"},
      {"\\ve", "\u011B"},
      {"\\vS", "\u0160"},
      {"\\textbf{Bold}", "Bold"},
      {"Procter \\& Gamble", "Procter Gamble"},
      {"\\o e", "\u00F8 e"},
      {"\\o{}e", "\u00F8e"},
      {"G\\\"odel", "G\u00F6del"},
      {"\\AA{}ngstr\\\"om", "\u00C5ngstr\u00F6m"},
      {"Erd\\H{o}s", "Erd\u0151s"},
      {"\\L{}ukasiewicz", "\u0141ukasiewicz"},
      {"\\'{}", "\u0301"},          // an empty argument leaves the mark alone
      {"Smith\\", "Smith\\"},       // a final backslash stays
      {"\\'{abc", "\u00E1bc"},      // an unclosed group runs to the end
      {"\\\\x", "x"},               // a second backslash is no letter
      {"{\\'{E}}cole", "\u00C9cole"},
      // A command at the end of a group takes no argument from beyond it.
      {"\\'{\\textbf}x", "\u0301x"},
      // Outside any argument, braces are dropped one by one.
      {"{\\textbf}x", "}x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_latex_name(c.in), c.out) << c.in;
}

TEST(ReadLatexArgument, GroupOrSingleCharacterAfterWhiteSpace) {
  // Positions count code points, not bytes. The two blanks are 0 and 1, the group runs from 2 to
  // 7, and "r" is at 8.
  const std::u32string text = U"  {a\\\"o}rest";
  auto arg = read_latex_argument(text, 0);
  EXPECT_EQ(arg.text, "a\u00F6");
  // Just past the closing brace, so a caller can go on reading from here. The argument itself
  // comes back decoded.
  EXPECT_EQ(arg.next, 8u);
  auto single = read_latex_argument(text, 8);
  EXPECT_EQ(single.text, "r");
  EXPECT_EQ(single.next, 9u);
  // With nothing but blanks left, the argument is empty and next is the end of the text, so a
  // caller still moves forward.
  auto none = read_latex_argument(U"   ", 1);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.next, 3u);
}

// The opening brace must be closed by the last character and not earlier, which is why "{A}{B}"
// fails although it begins and ends with braces. Blanks around the group are ignored, and an
// unclosed group does not count.
TEST(IsFullyBraced, OneGroupOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},        {"  {A {B} C}\t", true}, {"{World Health Organization}", true},
      {"{A}{B}", false},   {"{A} B", false},        {"A", false},
      {"", false},         {"{", false},            {"{A", false},
      {"{\\}", true},  // backslashes are not special to the count
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(is_fully_braced(in), want) << in;
}

// Gives a record the fixed key "k", because the mapping tests look at type and fields alone. Field
// names are passed in lower case.
BibEntry record(std::string type, std::map<std::string, std::string> fields) {
  return BibEntry{std::move(type), "k", std::move(fields)};
}

// An "and" separates names when it has white space on both sides and stands outside braces, in any
// of the letter cases tried. So " and " gives two empty names, which are dropped, while "and and"
// is one name: the first word has no blank before it and the second none after. A fully braced
// name keeps its braces; other names are decoded, and a braced family name at the end is moved
// before a comma.
TEST(SplitBibNames, SeparatorIsAndBetweenBlanksOutsideBraces) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"Knuth, Donald E. and Lamport, Leslie", {"Knuth, Donald E.", "Lamport, Leslie"}},
      {"A and {B and C} and D", {"A", "{B and C}", "D"}},
      {"A AND B", {"A", "B"}},
      {"A And B", {"A", "B"}},
      {"A  and B", {"A", "B"}},
      {"A\tand B", {"A", "B"}},
      {"A and\nB", {"A", "B"}},
      {"Anderson, Sandy and Band, Andy", {"Anderson, Sandy", "Band, Andy"}},
      // A protected family name of several words stays whole.
      {"Jon {Van Dyke} and {Barnes and Noble}", {"Van Dyke, Jon", "{Barnes and Noble}"}},
      {"Bunge, {\\relax MA}", {"Bunge, MA"}},
      {" and ", {}},
      {"and and", {"and and"}},
      {"{World Health Organization} and M{\\\"u}ller, J.",
       {"{World Health Organization}", "M\u00FCller, J."}},
      // An unmatched closing brace does not push the depth below zero.
      {"A} and B", {"A", "B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_bib_names(c.in), c.out) << c.in;
}

// Type names are matched without regard to case. An unknown or empty type becomes misc instead of
// an error, and so does incollection, which has no type of its own here.
TEST(BibRecordToMetadata, TypesFromTheTable) {
  const std::pair<const char*, EntryType> cases[] = {
      {"article", EntryType::article},        {"Article", EntryType::article},
      {"BOOK", EntryType::book},              {"inproceedings", EntryType::inproceedings},
      {"conference", EntryType::inproceedings}, {"preprint", EntryType::preprint},
      {"unpublished", EntryType::preprint},   {"online", EntryType::online},
      {"phdthesis", EntryType::thesis},       {"mastersthesis", EntryType::thesis},
      {"thesis", EntryType::thesis},          {"techreport", EntryType::techreport},
      {"incollection", EntryType::misc},      {"report", EntryType::techreport},
      {"proceedings", EntryType::book},       {"mvbook", EntryType::book},
      {"clinical_trial", EntryType::misc},    {"", EntryType::misc},
  };
  for (const auto& [type, want] : cases)
    EXPECT_EQ(bib_record_to_metadata(record(type, {})).type, want) << type;
}

// Surrounding blanks, one plus sign and leading zeros are accepted; anything else in the value
// leaves the edition unset. 4294967295 is the largest 32-bit value, and one more must give nothing
// instead of wrapping to 0. Braces are not removed here, unlike for the year, where "{2020}" is
// read as 2020.
TEST(BibRecordToMetadata, EditionIsAStrictUnsigned32) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {" 1984 ", 1984u},     {"+7", 7u},           {"0042", 42u},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt},  {"2nd", std::nullopt}, {"{2020}", std::nullopt},
      {"+", std::nullopt},   {"20 20", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(bib_record_to_metadata(record("book", {{"edition", in}})).edition, want) << in;
  }
}

// The year of a `year` or biblatex `date` field: the number, or the four
// digits a date begins with; `year` wins when both are there.
TEST(BibRecordToMetadata, YearFromYearOrDate) {
  struct Case {
    std::map<std::string, std::string> fields;
    std::optional<std::uint32_t> year;
  };
  // A year that cannot be read does not block the date: "forthcoming" with the date 2021 gives
  // 2021. Four digits are enough when something other than a digit follows, as in "2020a", while
  // "12345" is taken as a whole number. "20 20" and the negative date "-0300" give no year.
  const Case cases[] = {
      {{{"year", " 1984 "}}, 1984u},
      {{{"year", "{2020}"}}, 2020u},
      {{{"year", "2020a"}}, 2020u},
      {{{"date", "2017-05-15"}}, 2017u},
      {{{"date", "1998/2001"}}, 1998u},
      {{{"date", "2003~"}}, 2003u},
      {{{"year", "1999"}, {"date", "2005-01"}}, 1999u},
      {{{"year", "forthcoming"}, {"date", "2021"}}, 2021u},
      {{{"year", "20 20"}}, std::nullopt},
      {{{"year", "12345"}}, 12345u},
      {{{"date", "-0300"}}, std::nullopt},
      {{{"year", "n.d."}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bib_record_to_metadata(record("book", c.fields)).year, c.year);
}

// The biblatex names journaltitle and location fill the journal and the address, and a plain
// journal field wins over journaltitle.
TEST(BibRecordToMetadata, BiblatexJournalLocationAndEprint) {
  auto m = bib_record_to_metadata(record("article", {{"journaltitle", "Nature"}, {"location", "London"}}));
  EXPECT_EQ(m.journal, "Nature");
  EXPECT_EQ(m.address, "London");
  EXPECT_EQ(bib_record_to_metadata(record("article", {{"journal", "J"}, {"journaltitle", "JT"}})).journal, "J");

  struct Case {
    std::map<std::string, std::string> fields;
    std::optional<std::string> arxiv;
  };
  // A stated eprint type decides first: with HAL, even 2101.00001 is not taken as an arXiv id.
  // Without a type the shape decides, where the third and fourth digits must be a month, so 1501
  // passes and 1513 does not. An accepted id is stored as written, with its arXiv prefix or
  // version suffix.
  const Case cases[] = {
      {{{"eprint", "2101.00001"}, {"eprinttype", "arxiv"}}, "2101.00001"},
      {{{"eprint", "2101.00001"}, {"archiveprefix", "arXiv"}}, "2101.00001"},
      {{{"eprint", "hep-th/9901001v2"}}, "hep-th/9901001v2"},
      {{{"eprint", "arXiv:1501.00001"}}, "arXiv:1501.00001"},
      {{{"eprint", "1501.00001v3"}}, "1501.00001v3"},
      {{{"eprint", "hal-01234567"}, {"eprinttype", "hal"}}, std::nullopt},
      {{{"eprint", "2101.00001"}, {"eprinttype", "HAL"}}, std::nullopt},
      {{{"eprint", "10154474001"}}, std::nullopt},  // a Facebook post id
      {{{"eprint", "12345678"}, {"eprinttype", "pubmed"}}, std::nullopt},
      {{{"eprint", "1513.00001"}}, std::nullopt},  // no 13th month
      {{{"eprint", "  "}}, std::nullopt},
  };
  // The label on a failure is the value of the alphabetically first field, so every case needs at
  // least one field.
  for (const auto& c : cases) {
    EXPECT_EQ(bib_record_to_metadata(record("article", c.fields)).arxiv_id, c.arxiv)
        << c.fields.begin()->second;
  }
}

// Indexes the records by key so that the comparison does not depend on their order. The type is
// dropped, and of two records with the same key the later one would win.
std::map<std::string, std::map<std::string, std::string>> by_key(const std::vector<BibEntry>& records) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const auto& r : records) out[r.key] = r.fields;
  return out;
}

TEST(ResolveBibInheritance, CrossrefXdataAndSets) {
  // The records cover a chapter in a book that itself draws on an xdata record, a volume of a
  // multi-volume work, a child of the same type as its parent, a record that refers to itself, a
  // missing parent, and a set. The chapter writes "Book1" for the key "book1", so the lookup has
  // to ignore case.
  const std::vector<BibEntry> records = {
      {"incollection", "ch", {{"title", "Chapter"}, {"crossref", "Book1"}, {"pages", "1-9"}}},
      {"Book", "book1",
       {{"title", "Whole"}, {"subtitle", "Sub"}, {"shorttitle", "W"}, {"year", "2011"}, {"isbn", "I"},
        {"editor", "Ed, A"}, {"ids", "alias"}, {"xdata", "pub"}}},
      {"book", "vol2", {{"title", "Volume Two"}, {"crossref", "mv"}}},
      {"mvbook", "mv", {{"title", "Collected Works"}, {"publisher", "P"}}},
      {"misc", "child", {{"crossref", "plain"}}},
      {"misc", "plain", {{"title", "Same Title"}, {"note", "n"}}},
      {"inproceedings", "loop", {{"title", "L"}, {"crossref", "loop"}}},
      {"article", "orphan", {{"title", "O"}, {"crossref", "nowhere"}}},
      {"set", "s", {{"entryset", "ch,child"}}},
      {"xdata", "pub", {{"publisher", "House"}, {"location", "Town"}}},
  };
  const auto got = by_key(resolve_bib_inheritance(records));
  using F = std::map<std::string, std::string>;
  // The chapter keeps its own title and gets the book's as booktitle, while a volume gets the
  // title of its mvbook as maintitle. Between two misc records the title stays a title. The
  // publisher House reaches the chapter through two steps, from pub to book1 and on to ch. Fields
  // such as shorttitle, ids and xdata stay with the parent.
  const std::map<std::string, F> want = {
      {"ch",
       {{"title", "Chapter"}, {"crossref", "Book1"}, {"pages", "1-9"}, {"booktitle", "Whole"},
        {"booksubtitle", "Sub"}, {"year", "2011"}, {"isbn", "I"}, {"editor", "Ed, A"},
        {"publisher", "House"}, {"location", "Town"}}},
      {"book1",
       {{"title", "Whole"}, {"subtitle", "Sub"}, {"shorttitle", "W"}, {"year", "2011"}, {"isbn", "I"},
        {"editor", "Ed, A"}, {"ids", "alias"}, {"xdata", "pub"}, {"publisher", "House"}, {"location", "Town"}}},
      {"vol2", {{"title", "Volume Two"}, {"crossref", "mv"}, {"maintitle", "Collected Works"}, {"publisher", "P"}}},
      {"mv", {{"title", "Collected Works"}, {"publisher", "P"}}},
      {"child", {{"crossref", "plain"}, {"title", "Same Title"}, {"note", "n"}}},
      {"plain", {{"title", "Same Title"}, {"note", "n"}}},
      {"loop", {{"title", "L"}, {"crossref", "loop"}}},
      {"orphan", {{"title", "O"}, {"crossref", "nowhere"}}},
  };
  // Compares whole maps, so an extra inherited field fails too. The set and the xdata record must
  // be gone from the result, and the self-reference and the missing parent must leave their
  // records unchanged.
  EXPECT_EQ(got, want);
}

TEST(BibRecordToMetadata, ArticleWithTwoAuthors) {
  auto m = bib_record_to_metadata(record(
      "article", {{"author", "Knuth, Donald E. and Lamport, Leslie"},
                  {"year", " 1984 "},
                  {"edition", "2nd"},
                  {"title", "  {T}he {\\TeX}book "},
                  {"eprint", "2101.00001"},
                  {"doi", ""},
                  {"note", "ignored"},
                  {"month", "jan"}}));
  // Compared as a whole further down, so a field that is filled by mistake also fails. The edition
  // stays unset because "2nd" is not a number, and note and month leave no trace.
  Metadata want;
  want.type = EntryType::article;
  want.title = "  {T}he {\\TeX}book ";  // verbatim, TeX and all
  want.authors = {"Knuth, Donald E.", "Lamport, Leslie"};
  want.year = 1984;
  // No eprint type is given, so the id is recognised by its shape.
  want.arxiv_id = "2101.00001";
  want.doi = "";  // present but empty
  EXPECT_EQ(m, want);
}

TEST(BibRecordToMetadata, VerbatimFieldsGoToTheirPlaces) {
  // The values are distinct, so two fields that were swapped would show up.
  auto m = bib_record_to_metadata(record(
      "book", {{"series", "S"}, {"volume", "V"}, {"number", "N"}, {"pages", "1--2"},
               {"publisher", "P \\& Q"}, {"address", "A"}, {"journal", "J"}, {"booktitle", "B"},
               {"isbn", "I"}, {"issn", "SS"}, {"url", "U"}, {"eid", "E"}, {"langid", "L"}}));
  EXPECT_EQ(m.series, "S");
  EXPECT_EQ(m.volume, "V");
  EXPECT_EQ(m.number, "N");
  EXPECT_EQ(m.pages, "1--2");
  // The TeX escape is kept here, whereas decoding in a name would remove it.
  EXPECT_EQ(m.publisher, "P \\& Q");
  EXPECT_EQ(m.address, "A");
  EXPECT_EQ(m.journal, "J");
  EXPECT_EQ(m.booktitle, "B");
  EXPECT_EQ(m.isbn, "I");
  EXPECT_EQ(m.issn, "SS");
  EXPECT_EQ(m.url, "U");
  EXPECT_EQ(m.eid, "E");
  EXPECT_EQ(m.langid, "L");
  // A field missing from the record stays unset, which differs from the empty doi in the test
  // above.
  EXPECT_FALSE(m.doi);
  EXPECT_FALSE(m.record_ident);
  EXPECT_FALSE(m.locator);
  EXPECT_FALSE(m.arxiv_version);
}

// The editor stands in when the author field is missing or blank. The choice is made on the raw
// field, before it is split into names.
TEST(BibRecordToMetadata, NamesFromAuthorElseEditor) {
  struct Case {
    std::map<std::string, std::string> fields;
    std::vector<std::string> authors;
  };
  const Case cases[] = {
      {{{"author", " \t "}, {"editor", "X"}}, {"X"}},
      // Not blank after trimming, so the editor is never consulted.
      {{{"author", " and "}, {"editor", "X"}}, {}},
      {{{"editor", "Y and Z"}}, {"Y", "Z"}},
      {{{"editor", "   "}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bib_record_to_metadata(record("misc", c.fields)).authors, c.authors);
}

TEST(BibRecordToMetadata, EmptyRecord) {
  Metadata want;
  want.type = EntryType::misc;
  // No field in the record means no field in the metadata; nothing but the type is set.
  EXPECT_EQ(bib_record_to_metadata(record("misc", {})), want);
}

// The parser and the mapping together, as a .bib import sees them.
TEST(BibRecordToMetadata, FromParsedBibText) {
  // Neither the comment, though it contains something like a title, nor the string definition may
  // become a record. Field names are in mixed case, acm has to expand to ACM, and the separator
  // "and" is followed by a line break instead of a blank.
  const std::string bib =
      "@comment{ignore me, title = {Not a work}}\n"
      "@string{acm = \"ACM\"}\n"
      "@Article{k1,\n"
      "  Title = {Deep {N}ets},\n"
      "  author = {M{\\\"u}ller, Hans and\n              {\\v{S}}koda, Jan},\n"
      "  YEAR = 2020,\n"
      "  publisher = acm,\n"
      "}\n";
  auto records = latex_bridge::parse_bib_entries(bib);
  // Fatal, because records[0] below would be undefined behaviour on an empty vector.
  ASSERT_EQ(records.size(), 1u);
  auto m = bib_record_to_metadata(records[0]);
  EXPECT_EQ(m.type, EntryType::article);
  EXPECT_EQ(m.title, "Deep {N}ets");
  EXPECT_EQ(m.authors, (std::vector<std::string>{"M\u00FCller, Hans", "\u0160koda, Jan"}));
  EXPECT_EQ(m.year, 2020u);
  EXPECT_EQ(m.publisher, "ACM");
}

// The surname comes from the first author: the part before the comma if there is one, otherwise
// the last word. So "van der Berg, Jan" keeps its particles while "Jan van der Berg" gives "berg".
// A braced organisation is treated like any name and gives its last word. A blank or missing
// author gives an empty surname, not a failure.
TEST(EntryMatchKey, TitleSurnameYear) {
  struct Case {
    std::vector<std::string> authors;
    const char* surname;
  };
  const Case cases[] = {
      {{"van der Berg, Jan"}, "van der berg"},
      {{"Jan van der Berg"}, "berg"},
      {{"{World Health Organization}"}, "organization"},
      {{"M\u00FCller"}, "m ller"},
      {{"Smith, John", "Other, A"}, "smith"},
      {{"   "}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Metadata m;
    // The accent command and the braces vanish without splitting the word, so this begins with
    // "uber". The command \alpha is dropped, and the dollar signs and the hyphen act as blanks,
    // which leaves "deep nets".
    m.title = "{\\\"U}ber {D}eep $\\alpha$-Nets";
    m.authors = c.authors;
    m.year = 2019;
    auto k = entry_match_key(m);
    EXPECT_EQ(k.title, "uber deep nets");
    EXPECT_EQ(k.surname, c.surname);
    EXPECT_EQ(k.year, 2019u);
  }
}

// Text is lowered to ASCII letters and digits, with single blanks between words and none at the
// ends. A command name is removed but its argument stays, as with \emph. A letter outside ASCII
// splits like punctuation, so "Café 2.0" gives "caf 2 0", whereas an accent written in TeX keeps
// its base letter. Text without a letter or digit becomes empty.
TEST(NormaliseMatchKeyText, DropsTeXAndKeepsAsciiWords) {
  const DecodeCase cases[] = {
      {"{\\\"U}ber {D}eep $\\alpha$-Nets", "uber deep nets"},
      {"\\emph{Attention} Is All", "attention is all"},
      {"  --  ", ""},
      {"Caf\u00E9 2.0", "caf 2 0"},
      {"\\LaTeX\\ rules", "rules"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_match_key_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tamrow::cite
