// A .bib record as entry metadata: the types, numbers and names the
// metadata takes, biblatex's own fields, what crossref children inherit,
// and everything else kept beside the metadata so the record can be
// written back whole.

#include "cite/ingest/bib_record.hpp"

#include "cite/render/bibtex_entry.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

using latex_bridge::BibEntry;

// Lowers the ASCII letters A to Z by hand, so the locale plays no part and the bytes of UTF-8 text
// pass through unchanged. The kept-fields test uses it to work out the expected type, as from
// `TechReport` to `techreport`.
std::string text_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The key is fixed at `k`, which is why the tests that compare a whole Metadata expect `k` in its
// BibSource. The fields sit in a std::map, so they are iterated by name and not in the order a
// test wrote them.
BibEntry record(std::string type, std::map<std::string, std::string> fields) {
  return BibEntry{std::move(type), "k", std::move(fields)};
}

// Type names match in any letter case, and several names share one EntryType. A name with no
// counterpart, the empty one included, becomes misc rather than an error; `incollection` is among
// those, and its own name survives in the kept BibSource.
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

// Surrounding spaces, one leading plus and leading zeros are accepted, so `0042` is 42. 4294967295
// is the largest value that fits; one more yields no edition instead of wrapping to 0. Braces are
// refused here, although the year accepts `{2020}`.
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
  // A field of digits is read as a whole number, so `12345` is not cut to 1234, while `2020a`
  // gives its four leading digits. `20 20` has only two digits before the gap and gives nothing. A
  // `year` without a number, such as `forthcoming`, does not block the `date`: the result is 2021.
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

TEST(BibRecordToMetadata, BiblatexJournalLocationAndEprint) {
  // The biblatex names `journaltitle` and `location` fill the same members as `journal` and
  // `address` do.
  auto m = bib_record_to_metadata(record("article", {{"journaltitle", "Nature"}, {"location", "London"}}));
  EXPECT_EQ(m.journal, "Nature");
  EXPECT_EQ(m.address, "London");
  // With both names present the classic one wins, whatever the biblatex one says.
  EXPECT_EQ(bib_record_to_metadata(record("article", {{"journal", "J"}, {"journaltitle", "JT"}})).journal, "J");

  struct Case {
    std::map<std::string, std::string> fields;
    std::optional<std::string> arxiv;
  };
  // A declared archive decides first: `arxiv` in any letter case is accepted, and another name
  // such as `HAL` rules the id out even when it looks like an arXiv one. With no archive declared
  // the shape decides, old style (`hep-th/9901001v2`) or new. In the new style the third and
  // fourth digits are a month, so `1513.00001` fails. An accepted id is stored as written, prefix
  // and version included.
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
  for (const auto& c : cases) {
    // The failure label is the value of the first field by name, so the row with `archiveprefix`
    // is labelled `arXiv` and the others by their eprint. Each row needs at least one field,
    // because begin() of an empty map must not be dereferenced.
    EXPECT_EQ(bib_record_to_metadata(record("article", c.fields)).arxiv_id, c.arxiv)
        << c.fields.begin()->second;
  }
}

// Indexing by key lets the test ignore the order of the resolved records. Entry types are dropped,
// so they are not compared, and of two records with the same key the later would replace the
// earlier.
std::map<std::string, std::map<std::string, std::string>> by_key(const std::vector<BibEntry>& records) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const auto& r : records) out[r.key] = r.fields;
  return out;
}

TEST(ResolveBibInheritance, CrossrefXdataAndSets) {
  // The rows cover a parent that comes after its child, a crossref whose case differs from the key
  // (`Book1` for `book1`), a two-step chain through xdata, a record that names itself, and a
  // parent that does not exist.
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
  // A parent's title changes its name on the way down: `ch` gets `booktitle` from a book, `vol2`
  // gets `maintitle` from an mvbook, and the misc `child` gets a plain `title`. A child's own
  // fields are not overwritten. `shorttitle`, `ids` and `xdata` stay with the parent, yet `ch`
  // does receive the publisher and location that `book1` took from `pub`. `loop` and `orphan` come
  // through unchanged.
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
  // Whole maps are compared, so an extra inherited field fails as surely as a missing one. It also
  // proves that the `set` and `xdata` records are gone from the result, since neither key is in
  // the expected map.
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
  Metadata want;
  want.type = EntryType::article;
  want.title = "  {T}he {\\TeX}book ";  // verbatim, TeX and all
  want.authors = {"Knuth, Donald E.", "Lamport, Leslie"};
  // The number is read from ` 1984 ` with its spaces trimmed. Writing 1984 back would not
  // reproduce that text, so the raw field is expected among the kept ones as well.
  want.year = 1984;
  want.arxiv_id = "2101.00001";
  want.doi = "";  // present but empty
  // What the metadata does not hold as written stays beside it.
  want.bib = BibSource{"article", "k", {{"year", " 1984 "}, {"edition", "2nd"}, {"note", "ignored"}, {"month", "jan"}}};
  // Comparing the whole struct also checks what must stay unset, such as the edition, which `2nd`
  // does not supply. The author field is absent from the kept ones because the two names joined by
  // `and` give back its exact text.
  EXPECT_EQ(m, want);
}

TEST(BibRecordToMetadata, VerbatimFieldsGoToTheirPlaces) {
  auto m = bib_record_to_metadata(record(
      "book", {{"series", "S"}, {"volume", "V"}, {"number", "N"}, {"pages", "1--2"},
               {"publisher", "P \\& Q"}, {"address", "A"}, {"journal", "J"}, {"booktitle", "B"},
               {"isbn", "I"}, {"issn", "SS"}, {"url", "U"}, {"eid", "E"}, {"langid", "L"}}));
  EXPECT_EQ(m.series, "S");
  EXPECT_EQ(m.volume, "V");
  EXPECT_EQ(m.number, "N");
  EXPECT_EQ(m.pages, "1--2");
  // The TeX escape stays in the publisher. Names are decoded on import, but these fields are not.
  EXPECT_EQ(m.publisher, "P \\& Q");
  EXPECT_EQ(m.address, "A");
  EXPECT_EQ(m.journal, "J");
  EXPECT_EQ(m.booktitle, "B");
  EXPECT_EQ(m.isbn, "I");
  EXPECT_EQ(m.issn, "SS");
  EXPECT_EQ(m.url, "U");
  EXPECT_EQ(m.eid, "E");
  EXPECT_EQ(m.langid, "L");
  // Members for which the record has no field stay unset rather than becoming empty strings; a
  // `doi` that is present but empty is a different case and yields an empty value.
  EXPECT_FALSE(m.doi);
  EXPECT_FALSE(m.record_ident);
  EXPECT_FALSE(m.locator);
  EXPECT_FALSE(m.arxiv_version);
}

TEST(BibRecordToMetadata, NamesFromAuthorElseEditor) {
  struct Case {
    std::map<std::string, std::string> fields;
    std::vector<std::string> authors;
  };
  // A blank author field counts as absent and lets the editor stand in. A field that holds just
  // the separator is not blank, so it yields no names and still shuts the editor out.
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

// Every field the metadata has no place for is kept with the record's own
// type and key; a field the metadata holds as written is not kept twice.
TEST(BibRecordToMetadata, KeepsWhatTheMetadataHasNoPlaceFor) {
  struct Case {
    const char* name;
    BibEntry in;
    std::map<std::string, std::string> kept;
  };
  // Rows 2, 3 and 4 are used again by index after the loop, so new rows belong at the end. A year
  // such as `1999` is missing from the kept fields because the number writes back the same text,
  // while `2020a` would lose its letter and is kept.
  const Case cases[] = {
      {"techreport_institution_and_month",
       {"TechReport", "tr1", {{"title", "T"}, {"institution", "MIT"}, {"month", "March"}, {"year", "1999"}}},
       {{"institution", "MIT"}, {"month", "March"}}},
      {"editor_beside_author",
       {"incollection", "c1", {{"author", "A. Author"}, {"editor", "E. Editor"}, {"booktitle", "B"}}},
       {{"editor", "E. Editor"}}},
      {"editor_standing_for_authors_stays_as_editor",
       {"book", "b1", {{"editor", "E. Editor"}, {"title", "T"}}},
       {{"editor", "E. Editor"}}},
      {"words_for_an_edition_and_a_year_with_a_letter",
       {"manual", "m1", {{"edition", "Fall 2015"}, {"year", "2020a"}, {"howpublished", "Online"}}},
       {{"edition", "Fall 2015"}, {"year", "2020a"}, {"howpublished", "Online"}}},
      {"subtitle_date_note_and_school",
       {"thesis", "t1", {{"title", "T"}, {"subtitle", "S"}, {"date", "2020-04"}, {"note", "N"}, {"school", "Sch"}}},
       {{"subtitle", "S"}, {"date", "2020-04"}, {"note", "N"}, {"school", "Sch"}}},
      {"crossref_and_xdata_are_resolved_not_kept",
       {"inbook", "i1", {{"title", "T"}, {"crossref", "parent"}, {"xdata", "x"}, {"organization", "O"}}},
       {{"organization", "O"}}},
      {"arxiv_eprint_is_metadata_other_eprints_are_kept",
       {"online", "o1", {{"eprint", "hal-0123"}, {"eprinttype", "hal"}, {"urldate", "2020-01-01"}}},
       {{"eprint", "hal-0123"}, {"eprinttype", "hal"}, {"urldate", "2020-01-01"}}},
      {"arxiv_eprint_taken_whole",
       {"preprint", "p1", {{"eprint", "2101.00001"}, {"eprinttype", "arxiv"}, {"eprintclass", "cs.LG"}}},
       {{"eprintclass", "cs.LG"}}},
  };
  for (const auto& c : cases) {
    const Metadata m = bib_record_to_metadata(c.in);
    // This has to be an ASSERT: the next lines dereference `m.bib`, which must not happen when it
    // is unset.
    ASSERT_TRUE(m.bib) << c.name;
    // The type is stored in lower case, while the key keeps the spelling of the record.
    EXPECT_EQ(m.bib->type, text_lower(c.in.entry_type)) << c.name;
    EXPECT_EQ(m.bib->key, c.in.key) << c.name;
    EXPECT_EQ(m.bib->fields, c.kept) << c.name;
  }
  // The metadata itself reads as before.
  const Metadata ed = bib_record_to_metadata(cases[2].in);
  // The editor serves as the author and is also kept as a field, which is how rendering can tell
  // that the name belongs on an editor line.
  EXPECT_EQ(ed.authors, std::vector<std::string>{"E. Editor"});
  const Metadata th = bib_record_to_metadata(cases[4].in);
  // The subtitle is joined to the title with a colon and a space. The kept `subtitle` lets
  // rendering split the two again.
  EXPECT_EQ(th.title, "T: S");
  // This year comes from the date `2020-04`. The date stays among the kept fields because the
  // number alone would lose the month.
  EXPECT_EQ(th.year, 2020u);
  EXPECT_EQ(bib_record_to_metadata(cases[3].in).year, 2020u);
  EXPECT_FALSE(bib_record_to_metadata(cases[3].in).edition);
}

TEST(BibRecordToMetadata, EmptyRecord) {
  Metadata want;
  want.type = EntryType::misc;
  // The BibSource is set even when there is nothing to keep, so the record's type and key survive.
  // Other tests dereference `bib` after an import and rely on this.
  want.bib = BibSource{"misc", "k", {}};
  EXPECT_EQ(bib_record_to_metadata(record("misc", {})), want);
}

// The parser and the mapping together, as a .bib import sees them.
TEST(BibRecordToMetadata, FromParsedBibText) {
  // The text mixes things the parser must settle before the mapping sees them: a comment with a
  // field-like part inside, a string macro, type and field names in mixed case, and an author list
  // broken across lines.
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
  // One record means that neither the comment nor the string definition became an entry. The
  // ASSERT also guards the `records[0]` that follows.
  ASSERT_EQ(records.size(), 1u);
  auto m = bib_record_to_metadata(records[0]);
  EXPECT_EQ(m.type, EntryType::article);
  EXPECT_EQ(m.title, "Deep {N}ets");
  // The accents are decoded to Unicode, while the title above keeps its braces. The line break
  // after `and` counts as ordinary white space between two names.
  EXPECT_EQ(m.authors, (std::vector<std::string>{"M\u00FCller, Hans", "\u0160koda, Jan"}));
  EXPECT_EQ(m.year, 2020u);
  // The macro `acm` has been replaced by its text.
  EXPECT_EQ(m.publisher, "ACM");
}

// What rendering an imported record writes reads back into the same
// metadata, byte for byte: titles with mathematics, names decoded from TeX,
// every field the record kept, its own type. Only the key differs: the
// rendered record is filed under the library's key.
TEST(BibRoundTrip, ImportRenderImportKeepsEveryField) {
  const std::string bib = R"(
@article{math, title = {Sampling algorithms for $\ell_{p}$ regression}, author = {Clarkson, K. and {Procter \& Gamble}}, year = 2011}
@misc{water, title = {{Is water H{$_2$}O?: evidence, realism and pluralism}}, author = {Chang, Hasok}, date = {2012}}
@techreport{tr, author = {Doe, J.}, title = {T}, institution = {MIT}, month = mar, number = {TR-1}, year = 1999}
@incollection{ic, author = {A. Author}, editor = {E. Editor and F. Editor}, title = {Chapter}, booktitle = {Book},
  booksubtitle = {Sub}, publisher = {P \& Q}, pages = {1--9}, year = {2001}}
@book{ed, editor = {E. Editor}, title = {Edited}, edition = {Fall 2015}, year = {2020a}}
@online{web, url = {https://wapo.st/2HDToGJ}, organization = {Sci-Ed}, date = {2018-09-15}, howpublished = {Blog},
  note = {A note}, langid = {english}}
@preprint{pp, author = {Ragnhei{\dh}ur Kristinsd{\'o}ttir}, title = {P}, subtitle = {Q}, eprint = {2101.00001},
  eprinttype = {arxiv}, eprintclass = {cs.LG}, eid = {e12}, pubstate = {inpress}}
@thesis{th, author = {family=Heuvel, given=Charles, prefix=van den, useprefix=false}, title = {Th}, school = {Uni},
  type = {phdthesis}, year = {n.d.}, date = {2019}}
@misc{hal, title = {H}, eprint = {hal-01}, eprinttype = {hal}, year = 2000, edition = 2}
@book{part, crossref = {whole}, title = {Volume}, year = 2003}
@mvbook{whole, title = {Collected}, publisher = {House}, subtitle = {All of it}}
)";
  const latex_bridge::BibFile file = latex_bridge::parse_bib_file(bib);
  ASSERT_TRUE(file.errors.empty());
  // Inheritance has to run before the mapping, because the mapping drops `crossref`. The rendered
  // form of `part` is later parsed alone, without `whole` beside it, so what it inherits must
  // already be among its own fields.
  const auto records = resolve_bib_inheritance(file.entries);
  // There is no `set` or `xdata` record in the text, so all eleven entries remain after resolving.
  ASSERT_EQ(records.size(), 11u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    Entry e;
    e.key = "key-" + std::to_string(i);
    e.metadata = bib_record_to_metadata(records[i]);
    const std::string rendered = render_bibtex_entry(e);
    const latex_bridge::BibFile again = latex_bridge::parse_bib_file(rendered);
    // Warnings fail the test as well as errors: rendered text has to parse without any complaint.
    ASSERT_TRUE(again.errors.empty() && again.warnings.empty()) << rendered;
    ASSERT_EQ(again.entries.size(), 1u) << rendered;
    Metadata want = e.metadata;
    // The renderer files the entry under `e.key`, so the second import sees `key-0` where the
    // first saw `math`. The key is the one difference allowed; all other members must compare
    // equal.
    want.bib->key = e.key;
    EXPECT_EQ(bib_record_to_metadata(again.entries[0]), want) << records[i].key << ":\n" << rendered;
  }
}

// The record written back is the one read: its own type, editors as
// editors, the title split from its subtitle, math left alone.
TEST(BibRoundTrip, RendersTheRecordItCameFrom) {
  const auto records = latex_bridge::parse_bib_entries(
      "@InCollection{c, editor = {Roe, R.}, title = {On $x_1$}, subtitle = {A_B}, institution = {I},\n"
      "  edition = {Fall 2015}, year = {2001}}");
  ASSERT_EQ(records.size(), 1u);
  Entry e;
  e.key = "roe-2001-on";
  e.metadata = bib_record_to_metadata(records[0]);
  // The type is misc in the metadata, but the kept `incollection` is what gets written. There is
  // no author line, since the name came from the editor, and the joined title `On $x_1$: A_B` is
  // split back into its two fields. The underscores are left unescaped.
  EXPECT_EQ(render_bibtex_entry(e),
            "@incollection{roe-2001-on,\n"
            "  title = {On $x_1$},\n"
            "  edition = {Fall 2015},\n"
            "  year = {2001},\n"
            "  editor = {Roe, R.},\n"
            "  institution = {I},\n"
            "  subtitle = {A_B},\n"
            "}\n");
  // Changed since: the type, the title and the year are the entry's now.
  e.metadata.type = EntryType::article;
  // The new title no longer ends in the kept subtitle, so the subtitle line must go. If it were
  // still written, the next import would read `Another: A_B`.
  e.metadata.title = "Another";
  e.metadata.year = 2002;
  // Kept fields that the edits did not touch, here the edition, editor and institution, are still
  // written. The key stays `roe-2001-on` although the year is now 2002, because rendering takes it
  // from the entry and does not derive it again.
  EXPECT_EQ(render_bibtex_entry(e),
            "@article{roe-2001-on,\n"
            "  title = {Another},\n"
            "  edition = {Fall 2015},\n"
            "  year = {2002},\n"
            "  editor = {Roe, R.},\n"
            "  institution = {I},\n"
            "}\n");
}

// An author who is also the editor keeps the author line; editors that
// stand for absent authors are still written as editors only. Both read
// back as the same metadata.
TEST(BibRoundTrip, AnAuthorWhoIsAlsoTheEditorKeepsTheAuthorLine) {
  struct Case {
    const char* bib;
    bool author_line;
  };
  const Case cases[] = {
      {"@incollection{a, author = {R{\\\"o}e, Ann}, editor = {R{\\\"o}e, Ann}, title = {Ch}, booktitle = {B}, year = 2001}",
       true},
      {"@incollection{a, author = {Roe, Ann}, editor = {Doe, Jo}, title = {Ch}, booktitle = {B}, year = 2001}", true},
      {"@book{a, editor = {Roe, Ann}, title = {Collected}, year = 2001}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bib);
    const auto records = latex_bridge::parse_bib_entries(c.bib);
    ASSERT_EQ(records.size(), 1u);
    Entry e;
    e.key = "a";
    e.metadata = bib_record_to_metadata(records[0]);
    // Every row gives one author, whether it came from the author or the editor field, so the
    // count alone cannot show which line to write.
    EXPECT_EQ(e.metadata.authors.size(), 1u);
    const std::string rendered = render_bibtex_entry(e);
    EXPECT_EQ(rendered.find("  author = {") != std::string::npos, c.author_line) << rendered;
    EXPECT_NE(rendered.find("  editor = {"), std::string::npos) << rendered;
    const auto again = latex_bridge::parse_bib_entries(rendered);
    ASSERT_EQ(again.size(), 1u) << rendered;
    // No key needs patching here, unlike in the eleven-record round trip: the source records are
    // already filed under `a`, the key the entry is given.
    EXPECT_EQ(bib_record_to_metadata(again[0]), e.metadata) << rendered;
  }

  // Authors changed since the import are the entry's own, written from it.
  const auto records = latex_bridge::parse_bib_entries(cases[0].bib);
  Entry e;
  e.key = "a";
  e.metadata = bib_record_to_metadata(records.at(0));
  // The edit leaves the BibSource as it was imported, so the kept fields still describe the old
  // names. The author line must follow the changed list and not what was imported.
  e.metadata.authors = {"Doe, Jo"};
  EXPECT_NE(render_bibtex_entry(e).find("  author = {Doe, Jo},\n"), std::string::npos) << render_bibtex_entry(e);
}

// A name keeps what it holds: the braces that make BibTeX take `Lee-ann`
// or `MA` whole are written back, and a name braced whole stays as
// written. An entry filed before the author was kept as written (no
// `author` among its kept fields) still writes its decoded names.
TEST(BibRoundTrip, NamesAreWrittenBackWithTheirProtectiveBraces) {
  struct Case {
    const char* author;
    std::vector<std::string> names;
  };
  // Decoding removes inner braces and `\relax`, so `{\relax MA}` becomes `MA`, but a name that is
  // one braced group keeps its braces and its TeX. The last row has both kinds in one field,
  // showing that the choice is made for each name.
  const Case cases[] = {
      {"Smith, {Lee-ann} and Bunge, {\\relax MA}", {"Smith, Lee-ann", "Bunge, MA"}},
      {"{The \\LaTeX{} Project Team}", {"{The \\LaTeX{} Project Team}"}},
      {"{\\TeX{} Users Group} and M{\\\"u}ller, Jo", {"{\\TeX{} Users Group}", "M\u00FCller, Jo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.author);
    const auto records = latex_bridge::parse_bib_entries(std::string("@book{b, author = {") + c.author +
                                                         "}, title = {T}, publisher = {P}, year = 2001}");
    ASSERT_EQ(records.size(), 1u);
    Entry e;
    e.key = "b";
    e.metadata = bib_record_to_metadata(records[0]);
    EXPECT_EQ(e.metadata.authors, c.names);
    const std::string rendered = render_bibtex_entry(e);
    // The author line must match the source text exactly. The decoded names cannot supply it,
    // because `Lee-ann` no longer shows that it was braced, so it has to come from the kept
    // `author` field.
    EXPECT_NE(rendered.find(std::string("  author = {") + c.author + "},\n"), std::string::npos) << rendered;
    const auto again = latex_bridge::parse_bib_entries(rendered);
    ASSERT_EQ(again.size(), 1u) << rendered;
    EXPECT_EQ(bib_record_to_metadata(again[0]), e.metadata) << rendered;
  }
  // Names that say all the field did are not kept twice.
  EXPECT_FALSE(bib_record_to_metadata(record("book", {{"author", "Roe, Ann and Doe, Jo"}}))
                   .bib->fields.contains("author"));

  Entry legacy;
  legacy.key = "b";
  legacy.metadata = bib_record_to_metadata(latex_bridge::parse_bib_entries(
      "@book{b, author = {Smith, {Lee-ann}}, title = {T}, year = 2001}").at(0));
  // Erasing the kept field recreates an entry of the older form. The names in the metadata are
  // then the sole source, so the line reads `Smith, Lee-ann` without the braces.
  legacy.metadata.bib->fields.erase("author");
  EXPECT_NE(render_bibtex_entry(legacy).find("  author = {Smith, Lee-ann},\n"), std::string::npos)
      << render_bibtex_entry(legacy);
}

}  // namespace
}  // namespace tamrow::cite
