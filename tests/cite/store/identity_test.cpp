// Entry identity: shared identifiers, match keys, merge groups formed
// around a seed, review candidates at the 0.6 word-overlap line, and the
// choice of the entry that survives a merge.

#include "cite/store/identity.hpp"

#include "cite/store/library_identity.hpp"
#include "library_fixture.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

using testing::make_entry;
using testing::TestLibrary;
using Opt = std::optional<std::string>;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, which searches the namespace of
// MergeGroup but not an unnamed namespace inside it. That is why the unnamed namespace is closed
// above and opened again below. A failed comparison then reads like "b <- a".
void PrintTo(const MergeGroup& g, std::ostream* os) {
  *os << g.survivor << " <-";
  // Losers print in stored order, which vector equality also compares.
  for (const auto& l : g.losers) *os << ' ' << l;
}

namespace {

// Authors and year may be left out, so a case states only the traits it is about.
Metadata md(std::string title, std::vector<std::string> authors = {},
            std::optional<std::uint32_t> year = {}) {
  Metadata m;
  m.title = std::move(title);
  m.authors = std::move(authors);
  m.year = year;
  return m;
}

// Expected answers come in three strengths: SameWork from a shared identifier, Probable from an
// equal title, first author and year, and Different otherwise.
TEST(CompareEntryIdentity, IdentifiersMatchKeysAndSymmetry) {
  // The titles given here and in the next lambda share no word, and neither side has authors.
  // Agreement can therefore come only from the identifier the setter adds.
  auto with = [](auto set) {
    Metadata m = md("Unrelated One");
    set(m);
    return m;
  };
  // The counterpart of the lambda above, with the other title.
  auto other = [](auto set) {
    Metadata m = md("Different Two");
    set(m);
    return m;
  };
  struct Case {
    const char* name;
    Metadata a;
    // The digest travels beside the metadata because an entry keeps it with its PDF data, not
    // among the bibliographic fields.
    Opt a_digest;
    Metadata b;
    Opt b_digest;
    IdentityMatch want;
  };
  // Values are compared in normalised form. ISBNs lose their hyphens, so "--" is as empty as ""
  // and matches nothing. The arXiv id "2101.00001v1" loses its version and meets the id inside the
  // DOI "10.48550/arXiv.2101.00001". "Deep {N}ets" by "Smith, John" and "deep nets" by "J. Smith"
  // give the same key. A title that is empty after normalising gives no key, even when author and
  // year agree.
  const Case cases[] = {
      {"doi case", with([](Metadata& m) { m.doi = "10.1000/ABC"; }), {},
       other([](Metadata& m) { m.doi = "10.1000/abc"; }), {}, IdentityMatch::SameWork},
      // A book and its chapters share the ISBN: the titles must agree too.
      {"isbn hyphens, same title",
       [] { Metadata m = md("The C Programming Language"); m.isbn = "978-0-13-110362-7"; return m; }(), {},
       [] { Metadata m = md("the C programming language"); m.isbn = "9780131103627"; return m; }(), {},
       IdentityMatch::SameWork},
      {"isbn, title with a subtitle added",
       [] { Metadata m = md("Deep Learning"); m.isbn = "9780131103627"; return m; }(), {},
       [] { Metadata m = md("Deep Learning: Methods"); m.isbn = "9780131103627"; return m; }(), {},
       IdentityMatch::SameWork},
      {"isbn shared by a chapter and its book", with([](Metadata& m) { m.isbn = "978-0-13-110362-7"; }), {},
       other([](Metadata& m) { m.isbn = "9780131103627"; }), {}, IdentityMatch::Different},
      // A chapter may carry its book's DOI: a part and its whole are one
      // work only when their titles agree.
      {"doi shared by a chapter and its book",
       [] { Metadata m = md("Priors and Posteriors"); m.booktitle = "Handbook of Inference"; m.doi = "10.1007/978-3-030"; return m; }(), {},
       [] { Metadata m = md("Handbook of Inference"); m.type = EntryType::book; m.doi = "10.1007/978-3-030"; return m; }(), {},
       IdentityMatch::Different},
      {"doi shared by a book filed twice, once as misc",
       [] { Metadata m = md("Handbook of Inference"); m.doi = "10.1007/978-3-030"; return m; }(), {},
       [] { Metadata m = md("Handbook of Inference: Second Edition"); m.type = EntryType::book; m.doi = "10.1007/978-3-030"; return m; }(), {},
       IdentityMatch::SameWork},
      // A proceedings volume named only by its booktitle is the whole, not a
      // part: imported again, it is the work already filed.
      {"untitled proceedings volume filed twice",
       [] { Metadata m = md(""); m.type = EntryType::book; m.booktitle = "Theory of Cryptography"; m.doi = "10.1007/978-3-662"; return m; }(), {},
       [] { Metadata m = md(""); m.type = EntryType::book; m.booktitle = "Theory of Cryptography"; m.doi = "10.1007/978-3-662"; return m; }(), {},
       IdentityMatch::SameWork},
      {"arxiv id vs arxiv doi", with([](Metadata& m) { m.arxiv_id = "2101.00001v1"; }), {},
       other([](Metadata& m) { m.doi = "10.48550/arXiv.2101.00001"; }), {},
       IdentityMatch::SameWork},
      {"digest case", md("A"), "ABCDEF", md("B"), "abcdef", IdentityMatch::SameWork},
      {"empty dois", with([](Metadata& m) { m.doi = ""; }), {},
       other([](Metadata& m) { m.doi = ""; }), {}, IdentityMatch::Different},
      {"empty isbns", with([](Metadata& m) { m.isbn = "--"; }), {},
       other([](Metadata& m) { m.isbn = ""; }), {}, IdentityMatch::Different},
      {"digest on one side", md("A"), "abc", md("B"), {}, IdentityMatch::Different},
      {"same match key", md("Deep {N}ets", {"Smith, John"}, 2020), {},
       md("deep nets", {"J. Smith"}, 2020), {}, IdentityMatch::Probable},
      {"years differ", md("Deep Nets", {"Smith"}, 2019), {}, md("Deep Nets", {"Smith"}, 2020), {},
       IdentityMatch::Different},
      {"no authors no years", md("Deep Nets"), {}, md("Deep  nets!"), {}, IdentityMatch::Probable},
      {"empty titles", md("", {"Smith"}, 2020), {}, md("", {"Smith"}, 2020), {},
       IdentityMatch::Different},
      {"empty after normalising", md("$\\alpha$", {"Smith"}), {}, md("{}", {"Smith"}), {},
       IdentityMatch::Different},
      // An export that copies one DOI onto another work: neither title nor
      // first author agree, so the DOI does not make them one.
      {"doi copied onto another work",
       [] { Metadata m = md("A guide to convolution arithmetic for deep learning", {"Dumoulin, Vincent", "Visin, Francesco"}, 2016); m.doi = "10.1051/0004-6361/201527329"; return m; }(), {},
       [] { Metadata m = md("Auto-Encoding Variational Bayes", {"Kingma, Diederik P."}, 2014); m.doi = "10.1051/0004-6361/201527329"; return m; }(), {},
       IdentityMatch::Different},
      {"doi, same first author, title changed",
       [] { Metadata m = md("Kinetic limits", {"Golse, Fran\u00e7ois"}, 2009); m.doi = "10.1/K"; return m; }(), {},
       [] { Metadata m = md("The Navier-Stokes limit", {"F. Golse"}, 2004); m.doi = "10.1/k"; return m; }(), {},
       IdentityMatch::SameWork},
      {"doi, same title, first author changed",
       [] { Metadata m = md("Kinetic limits", {"Golse, F."}, 2009); m.doi = "10.1/K"; return m; }(), {},
       [] { Metadata m = md("Kinetic Limits", {"Saint-Raymond, L."}, 2009); m.doi = "10.1/K"; return m; }(), {},
       IdentityMatch::SameWork},
      {"arxiv id on two different works",
       [] { Metadata m = md("Kinetic limits", {"Golse, F."}); m.arxiv_id = "1603.07285"; return m; }(), {},
       [] { Metadata m = md("Hydrodynamic limits", {"Levermore, C. D."}); m.arxiv_id = "1603.07285v2"; return m; }(), {},
       IdentityMatch::Different},
      {"doi on two works, one without authors",
       [] { Metadata m = md("Kinetic limits"); m.doi = "10.1/K"; return m; }(), {},
       [] { Metadata m = md("Hydrodynamic limits", {"Levermore, C. D."}); m.doi = "10.1/K"; return m; }(), {},
       IdentityMatch::SameWork},
  };
  for (const auto& c : cases) {
    // Each pair is compared in both orders, since the answer must not depend on which entry
    // happens to be read first.
    EXPECT_EQ(compare_entry_identity(c.a, c.a_digest, c.b, c.b_digest), c.want) << c.name;
    EXPECT_EQ(compare_entry_identity(c.b, c.b_digest, c.a, c.a_digest), c.want) << c.name;
  }
}

// The defaults give entries one first author and year, so in many tests below the title or an
// identifier alone decides. A test that needs authors or years to differ passes its own.
Entry titled(std::string key, std::string title, std::string author = "Smith, John",
             std::optional<std::uint32_t> year = 2020) {
  return make_entry(std::move(key), std::move(title), {std::move(author)}, year);
}

// What a shared identifier makes of two works, by kind: one work, two that
// may rightly share it (a chapter and its book), or two of which at most
// one is right.
TEST(JudgeSharedIdentifier, TitleOrFirstAuthorMakesOneWork) {
  // The shapes tell a part from a whole: the flag is set on the chapter alone. For a DOI, only the
  // chapter and book pair with different titles below comes out as distinct.
  const WorkShape article{EntryType::article, false};
  const WorkShape book{EntryType::book, false};
  const WorkShape chapter{EntryType::misc, true};
  struct Case {
    const char* name;
    SharedIdentifier kind;
    // Titles and surnames are written here already normalised, in lower case and without
    // punctuation, so the judgement is tested apart from the normalising.
    WorkSketch a, b;
    SharedVerdict want;
  };
  // For a DOI or arXiv id, an agreeing title or first author is enough, and a missing one cannot
  // disagree: "" against "owls" still gives one_work. Only two known titles and two known authors
  // that all differ make a conflict. An ISBN asks for more: "handbook" and "atlas" by the same
  // author are distinct, because the title has to agree. A title also agrees when the other merely
  // continues it, as "deep nets" and "deep nets a survey" do.
  const Case cases[] = {
      {"doi, same title", SharedIdentifier::doi, {article, "deep nets", "smith"}, {article, "deep nets", "jones"},
       SharedVerdict::one_work},
      {"doi, same first author", SharedIdentifier::doi, {article, "deep nets", "smith"}, {article, "owls", "smith"},
       SharedVerdict::one_work},
      {"doi, subtitle added", SharedIdentifier::doi, {article, "deep nets", "smith"},
       {article, "deep nets a survey", "jones"}, SharedVerdict::one_work},
      {"doi, neither", SharedIdentifier::doi, {article, "deep nets", "smith"}, {article, "owls", "jones"},
       SharedVerdict::conflict},
      {"doi, neither, no title on one", SharedIdentifier::doi, {article, "", "smith"}, {article, "owls", "jones"},
       SharedVerdict::one_work},
      {"doi, neither, no author on one", SharedIdentifier::doi, {article, "deep nets", ""}, {article, "owls", "jones"},
       SharedVerdict::one_work},
      {"doi, chapter and its book", SharedIdentifier::doi, {chapter, "priors", "smith"}, {book, "handbook", "jones"},
       SharedVerdict::distinct},
      {"doi, chapter and its book, same title", SharedIdentifier::doi, {chapter, "handbook", "smith"},
       {book, "handbook", "jones"}, SharedVerdict::one_work},
      {"arxiv, same first author", SharedIdentifier::arxiv, {article, "deep nets", "smith"},
       {article, "owls", "smith"}, SharedVerdict::one_work},
      {"arxiv, neither", SharedIdentifier::arxiv, {article, "deep nets", "smith"}, {article, "owls", "jones"},
       SharedVerdict::conflict},
      {"isbn, same title", SharedIdentifier::isbn, {book, "handbook", "smith"}, {book, "handbook", "jones"},
       SharedVerdict::one_work},
      {"isbn, same author, other title", SharedIdentifier::isbn, {book, "handbook", "smith"},
       {book, "atlas", "smith"}, SharedVerdict::distinct},
      {"isbn, chapter of the book", SharedIdentifier::isbn, {chapter, "priors", "smith"}, {book, "handbook", "jones"},
       SharedVerdict::distinct},
      {"isbn, neither", SharedIdentifier::isbn, {book, "handbook", "smith"}, {book, "atlas", "jones"},
       SharedVerdict::conflict},
  };
  for (const auto& c : cases) {
    // The second call swaps the sketches, so a rule that looked for the part or the shorter title
    // on one side only would fail here.
    EXPECT_EQ(judge_shared_identifier(c.kind, c.a, c.b), c.want) << c.name;
    EXPECT_EQ(judge_shared_identifier(c.kind, c.b, c.a), c.want) << c.name;
  }
}

// Two works an export gave one DOI are listed, never merged; two records
// of one work whose DOIs differ in letter case are merged.
TEST(FindDuplicateEntries, TwoWorksWithOneDoiAreListedNotMerged) {
  TestLibrary lib;
  // These two entries differ in title, first author and year, so nothing but the DOI speaks for
  // one work.
  Entry kingma = titled("kingma-2014-aut-var-bay", "Auto-Encoding Variational Bayes", "Kingma, Diederik P.", 2014);
  kingma.metadata.doi = "10.1051/0004-6361/201527329";
  Entry dumoulin = titled("dumoulin-2016-gui-con-ari", "A guide to convolution arithmetic for deep learning",
                          "Dumoulin, Vincent", 2016);
  dumoulin.metadata.doi = "10.1051/0004-6361/201527329";
  Entry golse = titled("golse-2009-kin", "Kinetic limits", "Golse, F.", 2009);
  golse.metadata.doi = "10.1007/S00222-009-0204-1";
  // The longer title begins with the other one, and the first author is the same. Either would be
  // enough to make the shared DOI count.
  Entry again = titled("golse-2009-kin-a", "Kinetic limits of the Boltzmann equation", "Golse, F.", 2009);
  again.metadata.doi = "10.1007/s00222-009-0204-1";
  for (const auto& e : {kingma, dumoulin, golse, again}) lib.add(e);

  auto r = find_duplicate_entries(lib.root);
  ASSERT_TRUE(r) << r.error().message();
  // The two records tie on the earlier criteria, so the shorter key survives: 14 characters
  // against 16.
  EXPECT_EQ(r->groups, (std::vector<MergeGroup>{{"golse-2009-kin", {"golse-2009-kin-a"}}}));
  // The keys stand in key order, not in the order of adding, since kingma was added first. The
  // merged golse pair must not be listed here as well.
  EXPECT_EQ(r->shared_identifiers,
            (std::vector<SharedIdentifierPair>{{SharedIdentifier::doi, "10.1051/0004-6361/201527329",
                                                {"dumoulin-2016-gui-con-ari", "kingma-2014-aut-var-bay"}}}));
}

// Groups are not closed over chains of matches: an entry joins only by matching the seed itself,
// not by matching another member.
TEST(FindDuplicateEntries, GroupsFormAroundTheSeedOnly) {
  TestLibrary lib;
  Entry a = titled("a", "First Work");
  a.metadata.doi = "10.1/shared";
  Entry b = titled("b", "Second Work");
  // The DOI differs in letter case only and the default author is shared, so a and b are one work
  // in spite of their titles.
  b.metadata.doi = "10.1/SHARED";
  b.metadata.isbn = "111";
  Entry c = titled("c", "Third Work");
  c.metadata.isbn = "1-1-1";
  for (const auto& e : {a, b, c}) lib.add(e);

  auto r = find_duplicate_entries(lib.root);
  ASSERT_TRUE(r) << r.error().message();
  // b is the more complete (doi and isbn), so it survives; c only matches
  // b, not the seed a, and stays alone.
  EXPECT_EQ(r->groups, (std::vector<MergeGroup>{{"b", {"a"}}}));
  // All three share author and year, but any two titles have only "work" in common: 1 of 3
  // different words, well under the review line.
  EXPECT_TRUE(r->review_candidates.empty());
  EXPECT_TRUE(r->unreadable.empty());
}

TEST(FindDuplicateEntries, SeedGathersEveryKindOfMatchButNotChaptersOfItsBook) {
  TestLibrary lib;
  // The seed carries a DOI, an arXiv id and a PDF digest besides its title, so each entry from b
  // to e can reach it by a different trait.
  Entry a = titled("a", "Handbook of Inference", "Smith, John");
  a.metadata.type = EntryType::book;
  a.metadata.doi = "10.1/hb";
  a.metadata.arxiv_id = "2101.00001v2";
  a.pdf.sha256 = "ABC";
  // The year is far off and the title differs, yet the DOI and the surname are enough; the year
  // plays no part in a match by identifier.
  Entry by_doi = titled("b", "Something Else", "Smith, J.", 1999);
  by_doi.metadata.type = EntryType::book;
  by_doi.metadata.doi = "10.1/HB";
  Entry by_arxiv = titled("c", "Other", "Smith, Jo", 2001);
  // Here the arXiv id is held only as a DOI, and the seed's id has a version. Both must come down
  // to 2101.00001 to meet.
  by_arxiv.metadata.doi = "10.48550/arXiv.2101.00001";
  // Title and key give no match with the seed here, so only the digest, compared without regard to
  // letter case, ties this entry to it.
  Entry by_digest = titled("d", "Scanned");
  by_digest.pdf.sha256 = "abc";
  Entry by_key = titled("e", "handbook of  inference", "J. Smith");
  // Chapters carrying the book's DOI are works of their own, and not one
  // work with each other either.
  Entry ch1 = titled("f", "Priors", "Smith, John");
  ch1.metadata.booktitle = "Handbook of Inference";
  ch1.metadata.doi = "10.1/hb";
  // Same DOI, author, year and booktitle as the chapter above: only the title keeps the two apart.
  Entry ch2 = titled("g", "Posteriors", "Smith, John");
  ch2.metadata.booktitle = "Handbook of Inference";
  ch2.metadata.doi = "10.1/hb";
  for (const auto& e : {a, by_doi, by_arxiv, by_digest, by_key, ch1, ch2}) lib.add(e);

  auto r = find_duplicate_entries(lib.root);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->groups.size(), 1u);
  // Losers and survivor are pooled and sorted, so the test checks who belongs to the group without
  // also fixing which member survives.
  std::vector<std::string> members = r->groups[0].losers;
  members.push_back(r->groups[0].survivor);
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(FindDuplicateEntries, ProbableMatchesMergeAndAMisnamedFileIsReportedNotMerged) {
  TestLibrary lib;
  // "Smith, John" and "J. Smith" reduce to the same surname, so with equal title and year these
  // two merge without any identifier.
  lib.add(titled("x1", "Deep Nets", "Smith, John"));
  lib.add(titled("x2", "Deep Nets", "J. Smith"));
  // A copy whose key field names x1: merging it under that key would delete
  // x1's own file.
  std::filesystem::copy_file(lib.root / "entries" / "x1.toml", lib.root / "entries" / "x1-copy.toml");
  auto r = find_duplicate_entries(lib.root);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->groups.size(), 1u);
  // The keys are equally long and the records tie on everything else, so the last in the group,
  // x2, survives.
  EXPECT_EQ(r->groups[0], (MergeGroup{"x2", {"x1"}}));
  ASSERT_EQ(r->unreadable.size(), 1u);
  // The report gives the name of the file, not the key field inside it, which would point at the
  // good x1.
  EXPECT_EQ(r->unreadable[0].key, "x1-copy");
}

// Two entries with the same first author and year are proposed for review when the words their
// titles share make up at least 0.6 of all different words in both.
TEST(FindDuplicateEntries, ReviewCandidatesAtTheOverlapLine) {
  struct Case {
    const char* a;
    const char* b;
    bool candidate;
  };
  // The figures beside the cases are shared words over different words in all. "one two three
  // four" and "one two three five" share 3 of 5, exactly 0.6, so the line itself counts as a
  // candidate. "images" and "image" are different words, which brings that pair down to 3 of 6.
  const Case cases[] = {
      {"Attention Is All You Need", "Attention is all you need, revisited", true},  // 5/6
      {"Deep learning for images", "Deep learning for image analysis", false},    // 3/6
      {"one two three four", "one two three five", true},                         // 3/5
      {"one two three four", "one two five six", false},                          // 2/6
      {"Same Title", "Same  title", false},  // equal keys merge instead
  };
  for (const auto& c : cases) {
    // Each case needs a library of its own, since p and q are used again and titles of other cases
    // would add pairs.
    TestLibrary lib;
    lib.add(titled("p", c.a));
    lib.add(titled("q", c.b));
    auto r = find_duplicate_entries(lib.root);
    ASSERT_TRUE(r);
    if (c.candidate) {
      ASSERT_EQ(r->review_candidates.size(), 1u) << c.a;
      // The keys come in key order and the reason is compared word for word, so rewording it means
      // changing this test.
      EXPECT_EQ(r->review_candidates[0].keys, (std::vector<std::string>{"p", "q"}));
      EXPECT_EQ(r->review_candidates[0].reason, "same author/year, similar title \u2014 review");
    } else {
      EXPECT_TRUE(r->review_candidates.empty()) << c.a;
    }
  }
}

// Each pair below fails on a different requirement, so together they show that title overlap alone
// proposes nothing.
TEST(FindDuplicateEntries, ReviewNeedsSurnameAndYear) {
  TestLibrary lib;
  // These titles reach the line with 3 of 5 words, and only the years keep the pair out.
  lib.add(titled("a", "one two three four", "Smith, J", 2019));
  lib.add(titled("b", "one two three five", "Smith, J", 2020));
  // This title equals that of a, but no author or year is given here, so the two do not form a
  // merge group either.
  lib.add(make_entry("c", "one two three four"));
  lib.add(make_entry("d", "one two three five"));
  // Author and year agree, but empty titles have no words to compare and give no match key.
  lib.add(titled("e", "", "Lee, B", 2000));
  lib.add(titled("f", "", "Lee, B", 2000));
  auto r = find_duplicate_entries(lib.root);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->review_candidates.empty());
  EXPECT_TRUE(r->groups.empty());
}

// The review list is built without looking at the groups. The DOI merges this pair, and its titles
// share 5 of 6 words, so it appears in both lists. Code that merges first must expect a
// candidate's key to be gone.
TEST(FindDuplicateEntries, MergedPairCanAlsoBeACandidate) {
  TestLibrary lib;
  Entry a = titled("a", "Attention Is All You Need");
  a.metadata.doi = "10.1/att";
  Entry b = titled("b", "Attention is all you need revisited");
  b.metadata.doi = "10.1/ATT";
  lib.add(a);
  lib.add(b);
  auto r = find_duplicate_entries(lib.root);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->groups.size(), 1u);
  EXPECT_EQ(r->review_candidates.size(), 1u);
}

TEST(FindDuplicateEntries, DamagedEntryIsReportedAndLeftOut) {
  TestLibrary lib;
  lib.add(titled("a", "Deep Nets"));
  // The damaged file sits between the two good ones in key order, so reading must go on past it
  // for a and c to meet.
  lib.add_raw("b", "schema_version = [");
  lib.add(titled("c", "Deep Nets"));
  auto r = find_duplicate_entries(lib.root);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->groups, (std::vector<MergeGroup>{{"c", {"a"}}}));
  ASSERT_EQ(r->unreadable.size(), 1u);
  EXPECT_EQ(r->unreadable[0].key, "b");
  EXPECT_EQ(r->unreadable[0].error.kind(), CiteErrorKind::TomlParse);
}

TEST(FindDuplicateEntries, EmptyAndUnlistableLibraries) {
  TestLibrary lib;
  auto empty = find_duplicate_entries(lib.root);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->groups.empty());
  // A single entry has no partner, so both lists stay empty, as for an empty library.
  lib.add(titled("only", "Deep Nets"));
  auto one = find_duplicate_entries(lib.root);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->groups.empty());
  EXPECT_TRUE(one->review_candidates.empty());

  // A path that does not exist is an error, unlike an empty library; otherwise a mistyped path
  // would look like a library without duplicates.
  auto missing = find_duplicate_entries(lib.root / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CiteErrorKind::Io);
}

// The criteria apply in a fixed order, a later one deciding only when the earlier ones tie: a
// present PDF, completeness, audit status, earlier creation, shorter key, and finally the last
// position in the group.
TEST(ChooseMergeSurvivor, CriteriaInOrder) {
  // All entries start from the same status, so a case changes only the traits it weighs against
  // each other.
  auto base = [](std::string key) {
    Entry e = make_entry(std::move(key));
    e.audit_status = AuditStatus::pending_doi;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<Entry> group;
    // The expected answer is a position in the group, not a key.
    std::size_t want;
  };
  std::vector<Case> cases;
  {
    Entry with_pdf = base("pdf");
    with_pdf.pdf.present = true;
    Entry complete = base("complete");
    // Three filled fields stand against none, and the entry with the PDF still wins.
    complete.metadata.doi = "d";
    complete.metadata.journal = "j";
    complete.metadata.year = 1;
    cases.push_back({"pdf beats completeness", {with_pdf, complete}, 0});
  }
  {
    Entry more = base("more");
    // One more filled field outweighs a better audit status, and the fuller entry stands second,
    // so the answer is 1.
    more.metadata.authors = {"X"};
    Entry verified = base("verified");
    verified.audit_status = AuditStatus::verified;
    cases.push_back({"completeness beats status", {verified, more}, 1});
  }
  {
    // The winner is placed in the middle, so neither a first-wins nor a last-wins rule could give
    // the right answer by chance.
    Entry v = base("v");
    v.audit_status = AuditStatus::verified_non_doi;
    Entry n = base("n");
    n.audit_status = AuditStatus::no_doi;
    Entry d = base("d");
    d.audit_status = AuditStatus::drift_detected;
    cases.push_back({"status score", {n, v, d}, 1});
  }
  {
    Entry early = base("early-but-long");
    // The two times differ only in their second part, 0 against 1, so the comparison must use the
    // whole timestamp and not just the first part. The earlier entry wins although its key has 14
    // characters and the other only one.
    early.created_at = {100, 0};
    Entry late = base("l");
    late.created_at = {100, 1};
    cases.push_back({"earlier creation beats shorter key", {late, early}, 1});
  }
  {
    // The shorter key comes first here, so the last-wins rule cannot be what picks it.
    cases.push_back({"shorter key", {base("ab"), base("abc")}, 0});
    // With everything equal, the last position wins. The same rule explains why c survives a, and
    // x2 survives x1, in the searches above.
    cases.push_back({"all equal: last wins", {base("x"), base("y"), base("z")}, 2});
  }
  for (const auto& c : cases) EXPECT_EQ(choose_merge_survivor(std::span<const Entry>(c.group)), c.want) << c.name;
}

// Citation resolution of the LaTeX bridge through this library.
TEST(LibraryIdentitySource, ResolvesCitedWorksAndSkipsDamagedEntries) {
  TestLibrary lib;
  // This key sorts before the good ones, so a source that gave up at the first damaged file in key
  // order would find nothing.
  lib.add_raw("a-broken", "not toml at all [");
  Entry doi = titled("b-doi", "Something Else");
  doi.metadata.doi = "10.7/abc";
  lib.add(doi);
  lib.add(titled("c-title", "Deep Nets", "Smith, John", 2020));

  LibraryIdentitySource source(lib.root);
  // The title matches nothing and no author is given, so the DOI, in another letter case, has to
  // decide.
  latex_bridge::CandidateEntry by_doi;
  by_doi.title = "Whatever";
  by_doi.doi = "10.7/ABC";
  auto m = latex_bridge::match_library_entry(source, by_doi);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Opt("b-doi"));

  // Without an identifier, the match rests on title, surname and year, although braces and name
  // order differ from the stored entry.
  latex_bridge::CandidateEntry by_key;
  by_key.title = "Deep {N}ets";
  by_key.authors = {"John Smith"};
  by_key.year = 2020;
  m = latex_bridge::match_library_entry(source, by_key);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Opt("c-title"));

  // Finding no work is a successful result without a value, which callers must keep apart from a
  // failed look-up.
  latex_bridge::CandidateEntry none;
  none.title = "Nothing Like It";
  m = latex_bridge::match_library_entry(source, none);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, std::nullopt);

  // Read once, reported once, however many citations were resolved.
  ASSERT_EQ(source.unreadable().size(), 1u);
  EXPECT_EQ(source.unreadable()[0].key, "a-broken");
}

// A .bib record whose first author's family name carries TeX accents finds
// the entry its import made, which holds the name decoded; a different
// family name still finds nothing.
TEST(LibraryIdentitySource, CitedNamesAreComparedDecodedAsTheImportHoldsThem) {
  // The raw author stands as a .bib file writes it, TeX commands included, and the held one as the
  // library stores it.
  struct Case {
    const char* raw_author;
    const char* held_author;
    bool found;
  };
  // The first record names two authors and the entry only one, so just the first author counts.
  // The second has the given name first. In the last, title and year agree, but the decoded
  // surnames differ, which is enough to refuse the match.
  const Case cases[] = {
      {"B{\\\"u}rgisser, Peter and Cucker, Felipe", "B\u00FCrgisser, Peter", true},
      {"Guido Mont{\\'u}far", "Mont\u00FAfar, Guido", true},
      {"Chafa{\\\" i}, Djalil", "Chafa\u00EF, Djalil", true},
      {"Mont{\\'a}nez, Guido", "Mont\u00FAfar, Guido", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw_author);
    TestLibrary lib;
    lib.add(titled("held", "Condition of Problems", c.held_author, 2013));
    LibraryIdentitySource source(lib.root);
    latex_bridge::BibEntry record;
    record.entry_type = "book";
    record.key = "cited";
    // The record has no identifier, so the match depends on title, surname and year, and the year
    // arrives as text.
    record.fields = {{"title", "Condition of Problems"}, {"author", c.raw_author}, {"year", "2013"}};
    auto m = latex_bridge::match_library_entry(source, latex_bridge::library_entry_from_bib(record));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.found ? Opt("held") : std::nullopt);
  }
}

}  // namespace
}  // namespace tamrow::cite

namespace tamrow::cite {
namespace {

// One answer to "does the library hold this work?": identifiers first (DOI
// in any case, PDF digest), the identity comparison only for a work that
// carries none, and never for a registry's record.
TEST(FindEntryHolding, IdentifiersThenIdentity) {
  TestLibrary lib;
  Entry a = make_entry("a", "Deep Nets", {"Smith, Jo"}, 2020);
  a.metadata.doi = "10.1/X";
  lib.add(a);
  Entry b = make_entry("b", "Counting Voles", {"Quill, Ada"}, 2001);
  b.pdf.present = true;
  b.pdf.sha256 = "ab12";
  lib.add(b);

  IdentityMap run(lib.root);
  // The lambda returns a value, so a fatal assertion cannot be used in it. On failure it records
  // the error and returns a marker that equals no key, rather than reading a result that is not
  // there.
  auto ask = [&](const Metadata& work, Opt digest, IdentityScan scan = IdentityScan::when_no_identifier) {
    auto r = find_entry_holding(run, work, digest, scan);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Opt("<error>");
  };
  Metadata by_doi = md("Other title");
  by_doi.doi = "10.1/x";
  // The title differs, but the query names no author that could contradict the DOI.
  EXPECT_EQ(ask(by_doi, {}), "a");
  EXPECT_EQ(ask(md("Other title"), "AB12"), "b");

  // Letter case and the shortened given name vanish in the match key, so this work equals entry b
  // without sharing an identifier.
  const Metadata voles = md("Counting voles", {"Quill, A."}, 2001);
  EXPECT_EQ(ask(voles, {}), "b");
  // The same query as above: only the scan setting turns the answer into none.
  EXPECT_EQ(ask(voles, {}, IdentityScan::never), std::nullopt);
  // A work with an identifier is judged by its identifiers alone.
  Metadata voles_with_doi = voles;
  // No entry holds this DOI. Title, author and year still match b, so an answer would mean that
  // the comparison had been used where it must not be.
  voles_with_doi.doi = "10.9/new";
  EXPECT_EQ(ask(voles_with_doi, {}), std::nullopt);
  EXPECT_EQ(ask(md("Nothing alike", {"Zed, Zoe"}, 1900), {}), std::nullopt);
  // A PDF no entry holds: by its digest alone unless asked, then as a work
  // without one; a DOI beside it still decides alone.
  const Metadata volume = md("Deep nets", {"Smith, J."}, 2020);
  // Under the default setting an unknown digest still counts as an identifier, so title and author
  // are not compared, though they match entry a.
  EXPECT_EQ(ask(volume, "cd34"), std::nullopt);
  EXPECT_EQ(ask(volume, "cd34", IdentityScan::when_no_identifier_matched), "a");
  EXPECT_EQ(ask(voles, "cd34", IdentityScan::when_no_identifier_matched), "b");
  // Even the wider setting does not help a work whose DOI no entry holds; only an unmatched digest
  // gives way to the comparison.
  EXPECT_EQ(ask(voles_with_doi, "cd34", IdentityScan::when_no_identifier_matched), std::nullopt);
  EXPECT_EQ(ask(md("Nothing alike", {"Zed, Zoe"}, 1900), "cd34", IdentityScan::when_no_identifier_matched),
            std::nullopt);

  // An entry written during the run is seen without rereading the library.
  Entry c = make_entry("c", "Fresh");
  c.metadata.isbn = "978-0-306-40615-7";
  lib.add(c);
  // The queries above have already made the map read the library, so writing the file alone would
  // not make c known to it.
  run.remember(c);
  // The title is repeated on purpose: a shared ISBN decides only when the titles agree.
  Metadata by_isbn = md("Fresh");
  by_isbn.isbn = "9780306406157";
  EXPECT_EQ(ask(by_isbn, {}), "c");

  // A chapter that carries the book's DOI is not held by the book, nor the
  // book by the chapter; the same part filed again is.
  Entry book = make_entry("book", "Handbook of Inference");
  book.metadata.type = EntryType::book;
  book.metadata.doi = "10.1007/HB";
  lib.add(book);
  run.remember(book);
  Metadata chapter = md("Priors and Posteriors");
  chapter.booktitle = "Handbook of Inference";
  chapter.doi = "10.1007/hb";
  // The DOI matches without regard to letter case, but the booktitle makes the query a part, and
  // its title is not the book's.
  EXPECT_EQ(ask(chapter, {}), std::nullopt);
  Entry filed = make_entry("ch", chapter.title);
  filed.metadata = chapter;
  // This entry is only remembered, not written to disk, so the next answer has to come from the
  // map. From here on one DOI belongs to two keys, and the map must keep both.
  run.remember(filed);
  EXPECT_EQ(ask(chapter, {}), "ch");
  Metadata whole = md("Handbook of Inference");
  whole.type = EntryType::book;
  whole.doi = "10.1007/hb";
  // Both keys are found under the DOI, and the title picks the book rather than the chapter.
  EXPECT_EQ(ask(whole, {}), "book");
  // Key generation must agree with the look-up: it returns the chapter's existing key instead of
  // making a new one or taking the book's.
  auto key = generate_citekey(run, citekey_seed(chapter), chapter.doi, {}, {});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kind, CitekeyOutcome::Kind::Existing);
  EXPECT_EQ(key->key, "ch");
}

// A record without a title is held only by its exact repeat. Its author
// field as written (kept beside the names when its braces or TeX say more)
// is no part of that: an entry filed before the field was kept is the same
// work as its record read again, and a record of other kept fields is not.
TEST(FindEntryHolding, AnUntitledRepeatIsHeldWhetherOrNotItsAuthorFieldWasKept) {
  TestLibrary lib;
  Entry filed = make_entry("mueller-2001", "", {"Müller, Jo"}, 2001);
  // The record keeps its entry type, its own key and the fields it was read with. With no title to
  // compare, these kept fields have to show whether two records are the same.
  filed.metadata.bib = BibSource{"misc", "mu01", {{"howpublished", "Leaflet"}}};
  lib.add(filed);
  IdentityMap run(lib.root);

  Metadata again = filed.metadata;
  // The filed entry has no such field, so a plain comparison of the kept fields would call this
  // repeat a different work.
  again.bib->fields["author"] = "M{\\\"u}ller, Jo";
  auto held = find_entry_holding(run, again, {});
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, "mueller-2001");

  Metadata other = again;
  // Names and year still agree; one differing kept field is enough to make this a work of its own.
  other.bib->fields["howpublished"] = "Poster";
  auto not_held = find_entry_holding(run, other, {});
  ASSERT_TRUE(not_held) << not_held.error().message();
  EXPECT_EQ(*not_held, std::nullopt);
}

// Both look-ups pass over a damaged entry and list it as unreadable, so
// one bad file does not stop an import.
TEST(FindEntryHolding, DamagedEntries) {
  TestLibrary lib;
  Entry a = make_entry("a", "Deep Nets");
  a.metadata.doi = "10.1/a";
  lib.add(a);
  lib.add_raw("b", "schema_version = [");
  IdentityMap run(lib.root);
  // Without an identifier the query is compared with the entries themselves, and the damaged one
  // must be passed over rather than end the search with an error.
  auto scan = find_entry_holding(run, md("Shallow Trees"), std::nullopt);
  ASSERT_TRUE(scan);
  EXPECT_EQ(*scan, std::nullopt);
  auto by_title = find_entry_holding(run, md("deep nets"), std::nullopt);
  ASSERT_TRUE(by_title);
  EXPECT_EQ(*by_title, "a");
  // The same must hold for a look-up by identifier, here with a title that matches nothing.
  Metadata by_doi = md("x");
  by_doi.doi = "10.1/A";
  auto found = find_entry_holding(run, by_doi, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "a");
  // Several look-ups have run on this map by now, yet the damaged file is listed once.
  ASSERT_EQ(run.unreadable().size(), 1u);
  EXPECT_EQ(run.unreadable()[0].key, "b");

  // A library that cannot be read fails both ways of looking. Answering "not held" instead would
  // let an import file works a second time.
  IdentityMap nowhere(lib.root / "nowhere");
  EXPECT_FALSE(find_entry_holding(nowhere, by_doi, std::nullopt));
  EXPECT_FALSE(find_entry_holding(nowhere, md("Deep Nets"), std::nullopt));
}

}  // namespace
}  // namespace tamrow::cite
