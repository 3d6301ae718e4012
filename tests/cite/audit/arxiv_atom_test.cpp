/*
 * Pins how an arXiv Atom feed becomes a list of entries and how one entry becomes library
 * metadata. The feed tests pass fixture files or inline XML to parse_arxiv_atom_feed, often
 * through entries_of, and several compare whole entries, so a field filled by mistake fails just
 * like a missing one. The metadata tests start from entries built in code and also pass the id
 * that was asked for, because the result draws on both. first_fixture_entry links the two halves:
 * it is the expected result of a parse and the input of a conversion.
 */
#include "audit_support.hpp"
#include "cite/audit/arxiv_atom.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::audit {
namespace {

using testing::fixture;

// Must agree field by field with the first entry of arxiv_two_entries.atom. DraftOfAnEntry also
// starts from it, so a change here reaches both tests.
ArxivEntry first_fixture_entry() {
  ArxivEntry e;
  e.title = "Counting Field Mice at Night";  // wrapped over two lines in the feed
  e.arxiv_id = "2301.12345";
  e.authors = {"Ada Quill", "Ben Rowe"};
  e.published_year = 2023;
  // The version is held apart from arxiv_id, which carries no "v3".
  e.latest_version = 3;
  e.summary = "We count mice & voles.";
  e.comment = "12 pages";
  e.license = "http://creativecommons.org/licenses/by/4.0/";
  e.doi = "10.5555/mice.2023";
  e.journal_ref = "J. Field Stud. 12 (2023)";
  return e;
}

// The entries of a feed that must parse.
std::vector<ArxivEntry> entries_of(std::string_view feed) {
  auto parsed = parse_arxiv_atom_feed(feed);
  if (!parsed) {
    // ADD_FAILURE because a fatal assertion cannot be used in a function that returns a value. The
    // test goes on with an empty list, so callers assert the size before they index.
    ADD_FAILURE() << parsed.error().message();
    return {};
  }
  return std::move(*parsed);
}

TEST(ArxivAtomFeed, TwoEntriesInDocumentOrder) {
  const auto entries = entries_of(fixture("arxiv_two_entries.atom"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], first_fixture_entry());

  ArxivEntry second;
  second.title = "Strings";  // text after a nested element is not the title's
  second.arxiv_id = "hep-th/9901001";
  second.authors = {"Cy Dune"};
  second.published_year = 1999;
  second.latest_version = 1;
  second.withdrawn = true;  // stays set after a later comment
  second.comment = "superseded";
  // Fields not set above, such as the DOI and the summary, must be empty, so nothing may carry
  // over from the first entry.
  EXPECT_EQ(entries[1], second);
}

// A feed that is not well-formed is an error, whatever the XML reader made
// of its first part: damage further on can cost entries read before it.
TEST(ArxivAtomFeed, DamagedFeedsAreErrorsNeverFewerEntries) {
  const std::pair<const char*, std::string> damaged[] = {
      {"cut off", fixture("arxiv_truncated.atom")},
      {"empty", ""},
      {"not XML", "not xml at all"},
      {"mismatched end tag", "<feed><entry><id>x</id></feed>"},
      {"junk after an entry", "<entry></entry>\n<enry>\n\xff\xfff<_ef"},
      {"second root", "<feed><entry/></feed><feed/>"},
  };
  for (const auto& [name, feed] : damaged) {
    SCOPED_TRACE(name);
    const auto parsed = parse_arxiv_atom_feed(feed);
    // The streamed text is evaluated only when the assertion fails, which is just when parsed
    // holds a value, so the dereference is valid.
    ASSERT_FALSE(parsed.has_value()) << parsed->size() << " entries";
    EXPECT_FALSE(parsed.error().message().empty());
  }
  // The position is that of the <enry> tag that is never closed, not of the end of the text.
  EXPECT_EQ(parse_arxiv_atom_feed("<entry></entry>\n<enry>\n\xff\xfff<_ef").error().message(),
            "not well-formed XML at line 2, column 1");
  // The same text up to the damage is a whole document with one entry.
  EXPECT_EQ(entries_of("<entry></entry>").size(), 1u);
  // A well-formed feed without entries is a success with an empty list, unlike the empty string
  // above, which is an error.
  EXPECT_TRUE(entries_of(fixture("arxiv_empty.atom")).empty());
}

TEST(ArxivAtomFeed, FieldRulesOfSingleEntries) {
  struct Case {
    const char* name;
    const char* inner;
    ArxivEntry expected;
  };
  // Starts from a default entry, so each case names only the fields its XML should set and the
  // comparison covers all the others.
  auto with = [](auto&& set) {
    ArxivEntry e;
    set(e);
    return e;
  };
  // In the first two cases a second <published> follows a good one: "201" is too short and leaves
  // 2019 standing, while "abcd" is long enough to be read and clears it. Only the first four
  // characters count, so "+201-01-01" gives 201. An id without /abs/, such as the API error
  // address, is kept whole.
  const Case cases[] = {
      {"published of three characters keeps the year", "<published>2019-06-01T00:00:00Z</published><published>201</published>",
       with([](ArxivEntry& e) { e.published_year = 2019; })},
      {"published with letters clears it", "<published>2019</published><published>abcd-01-01</published>",
       ArxivEntry{}},
      {"published with a plus", "<published>+201-01-01</published>",
       with([](ArxivEntry& e) { e.published_year = 201; })},
      {"id without version", "<id>http://arxiv.org/abs/2301.12345</id>",
       with([](ArxivEntry& e) { e.arxiv_id = "2301.12345"; })},
      {"api error entry", "<id>http://arxiv.org/api/errors#incorrect_id_format_for_1</id>",
       with([](ArxivEntry& e) { e.arxiv_id = "http://arxiv.org/api/errors#incorrect_id_format_for_1"; })},
      {"author without name", "<author><uri>x</uri></author>", ArxivEntry{}},
      {"empty element makes no text", "<title/><doi/>", ArxivEntry{}},
      {"comment in capitals", "<comment>Withdrawn: duplicate</comment>", with([](ArxivEntry& e) {
         // The word is recognised whatever its case, and the comment is kept as well as setting
         // the flag.
         e.withdrawn = true;
         e.comment = "Withdrawn: duplicate";
       })},
      {"unprefixed doi, trimmed", "<doi> 10.1/x </doi>", with([](ArxivEntry& e) { e.doi = "10.1/x"; })},
      {"character data is ignored", "<title><![CDATA[Hidden]]></title>", ArxivEntry{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No namespace is declared here, so the elements must be found by their plain names.
    const std::string feed = std::string("<feed><entry>") + c.inner + "</entry></feed>";
    const auto entries = entries_of(feed);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], c.expected);
  }
}

TEST(ArxivAtomFeed, DeclaredEntitiesAreNeitherFetchedNorExpanded) {
  const std::string feed =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE feed [<!ENTITY leak SYSTEM \"file:///etc/hostname\"><!ENTITY word \"expanded\">]>\n"
      "<feed><entry><title>A&leak;B&word;</title><summary>&amp;&#65;</summary></entry></feed>";
  const auto entries = entries_of(feed);
  ASSERT_EQ(entries.size(), 1u);
  // Both declared entities vanish without failing the feed: neither the file's text nor "expanded"
  // may appear. The summary shows that the predefined &amp; and the character reference &#65; are
  // still decoded.
  EXPECT_EQ(entries[0].title, "AB");
  EXPECT_EQ(entries[0].summary, "&A");
}

TEST(ArxivIdFromAtomId, Table) {
  // Everything up to /abs/ and the outer spaces go, while the slash within "hep-th/9901001" stays.
  // A version is cut only when digits follow the "v", so "vX" and a bare "v" remain part of the
  // id.
  const std::pair<const char*, const char*> cases[] = {
      {"http://arxiv.org/abs/2301.12345v3", "2301.12345"},
      {"http://arxiv.org/abs/hep-th/9901001v1", "hep-th/9901001"},
      {"http://arxiv.org/abs/2301.12345", "2301.12345"},
      {"  /abs/2301.12345vX ", "2301.12345vX"},
      {"/9901001v2", "9901001"},
      {"2301.12345v", "2301.12345v"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(arxiv_id_from_atom_id(in), out) << in;
}

// A journal reference gives no field: the real ones below were read
// wrongly by any one pattern (a volume of 1 taken from "No. 1", the year's
// digits as the volume, the whole text as the journal).
TEST(MetadataFromArxivEntry, JournalReferenceGivesNoGuessedField) {
  for (const char* ref : {"Statistical Science 2008, Vol. 23, No. 1, 65-68",
                          "International Journal of Sciences 2(12), 52-60, 2013",
                          "Science & Education, September 2014, 23(9): 1853-1873", "Phys. Rev. D 76, 013009 (2007)"}) {
    SCOPED_TRACE(ref);
    ArxivEntry e;
    e.title = "T";
    e.published_year = 2015;
    e.journal_ref = ref;
    const LookupOutcome o = metadata_from_arxiv_entry(e, "2301.12345");
    EXPECT_EQ(o.metadata.journal, std::nullopt);
    EXPECT_EQ(o.metadata.volume, std::nullopt);
    EXPECT_EQ(o.metadata.number, std::nullopt);
    EXPECT_EQ(o.metadata.pages, std::nullopt);
    // The year comes from the published date alone: the references name 2008, 2013, 2014 and 2007,
    // and none of these may replace 2015.
    EXPECT_EQ(o.metadata.year, 2015u);
    EXPECT_EQ(o.metadata.type, EntryType::preprint);  // no DOI
  }
}

// Titles and abstracts wrapped over lines in the feed read as running text.
TEST(ArxivAtomFeed, WrappedTitleAndAbstractAreFolded) {
  const auto entries = entries_of(
      "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>http://arxiv.org/abs/2301.12345v1</id>"
      "<title>Field mice\n   of the\tnorth</title><summary>\n  One line,\n  another.\n</summary></entry></feed>");
  ASSERT_EQ(entries.size(), 1u);
  // Each run of line breaks, tabs and spaces becomes one space, and the ends are trimmed.
  EXPECT_EQ(entries[0].title, "Field mice of the north");
  EXPECT_EQ(entries[0].summary, "One line, another.");
}

TEST(MetadataFromArxivEntry, DraftOfAnEntry) {
  ArxivEntry e = first_fixture_entry();
  // Version 2 is asked for but the feed knows version 3, and the feed's number wins. The id is
  // stored without its version.
  LookupOutcome o = metadata_from_arxiv_entry(e, "2301.12345v2");
  ASSERT_EQ(o.kind, LookupOutcome::Kind::Found);
  EXPECT_EQ(o.source, SourceOfTruth::arxiv);
  Metadata expected;
  expected.type = EntryType::article;
  expected.title = e.title;
  expected.authors = e.authors;
  expected.year = 2023;
  expected.doi = "10.5555/mice.2023";
  expected.arxiv_id = "2301.12345";
  expected.arxiv_version = 3;
  // The entry has a journal reference, yet the journal stays empty in the expected metadata; the
  // DOI is what makes it an article.
  EXPECT_EQ(o.metadata, expected);

  // Without a DOI the type falls back to preprint, and without a version in the feed the "v2" of
  // the requested id is used.
  e.doi.reset();
  e.journal_ref.reset();
  e.latest_version.reset();
  o = metadata_from_arxiv_entry(e, "2301.12345v2");
  EXPECT_EQ(o.metadata.type, EntryType::preprint);
  EXPECT_EQ(o.metadata.arxiv_version, 2u);

  // The entry still holds "2301.12345", so this shows that the stored id comes from the request.
  // One that does not parse is kept as it is, with no version.
  o = metadata_from_arxiv_entry(e, "not-an-id");
  EXPECT_EQ(o.metadata.arxiv_id, "not-an-id");
  EXPECT_EQ(o.metadata.arxiv_version, std::nullopt);
}

}  // namespace
}  // namespace tamrow::cite::audit
