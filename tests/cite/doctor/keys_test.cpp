/*
 * Covers the two halves of changing citation keys. The RekeyEntry tests run rekey_entry on a
 * library on disk and check that the entry file, its PDF and its audit trail move together, or
 * that a failure leaves the old entry in place. The PlanKeyRenames table writes entries into a new
 * library for each case and compares the renames plan_key_renames proposes, given the merge groups
 * of the same run.
 */
#include "cite/doctor/keys.hpp"

#include "cite/store/citekey.hpp"
#include "library_fixture.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

namespace stdfs = std::filesystem;

// An empty subclass, there so that these tests run under a suite name of their own.
class RekeyEntry : public testing::LibraryFixture {};

TEST_F(RekeyEntry, MovesEntryAndPdfAndRecordsTheRename) {
  auto e = add_entry("old2020");
  e.pdf.present = true;
  e.pdf.path = pdf("old2020");
  save(e);
  t_.write("lib/pdfs/old2020.pdf", "%PDF-old");

  ASSERT_TRUE(rekey_entry(lib_, {"old2020", "new2021"}));
  EXPECT_FALSE(has_entry("old2020"));
  EXPECT_FALSE(stdfs::exists(pdf("old2020")));
  EXPECT_EQ(t_.read("lib/pdfs/new2021.pdf"), "%PDF-old");
  const auto moved = load("new2021");
  EXPECT_EQ(moved.key, "new2021");
  // add_entry stored version 1, so the new number shows that a rekey also stamps the entry with
  // the current algorithm.
  EXPECT_EQ(moved.citekey_algorithm_version, kCitekeyAlgorithmVersion);
  EXPECT_EQ(moved.pdf.path, pdf("new2021"));
  ASSERT_EQ(moved.audits.size(), 1u);
  EXPECT_EQ(moved.audits[0].audit_hash, "rekey:old2020->new2021");
  EXPECT_EQ(moved.audits[0].fields_changed, (std::vector<std::string>{"key"}));
  // The audit event and the entry must carry the same time, so two separate clock readings could
  // break this.
  EXPECT_EQ(moved.audits[0].at, moved.updated_at);
}

TEST_F(RekeyEntry, PdfOutsideTheLibraryKeepsItsPath) {
  auto e = add_entry("old2020");
  e.pdf.present = true;
  // No file is created here. The rekey succeeds all the same, and the recorded path is neither
  // checked nor rebuilt from the new key.
  e.pdf.path = t_ / "elsewhere/paper.pdf";
  save(e);
  ASSERT_TRUE(rekey_entry(lib_, {"old2020", "new2021"}));
  EXPECT_EQ(load("new2021").pdf.path, t_ / "elsewhere/paper.pdf");
}

TEST_F(RekeyEntry, NeverOverwritesAnotherEntry) {
  add_entry("old2020", "Mine");
  add_entry("taken2021", "Someone else's");
  auto r = rekey_entry(lib_, {"old2020", "taken2021"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::EntryExists);
  // The two titles differ so that an overwrite in either direction would show.
  EXPECT_EQ(load("taken2021").metadata.title, "Someone else's");
  EXPECT_EQ(load("old2020").metadata.title, "Mine");
}

TEST_F(RekeyEntry, FailedPdfMoveUndoesTheNewEntry) {
  // The record says nothing of a PDF. The file is still moved, since it lies in pdfs under the
  // entry's key, and that move is what fails below.
  add_entry("old2020");
  t_.write("lib/pdfs/old2020.pdf", "%PDF");
  t_.write("lib/pdfs/new2021.pdf/blocker", "");  // a folder in the way of the rename
  auto r = rekey_entry(lib_, {"old2020", "new2021"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Io);
  // The new entry file has to go again after the failed move, or the library would hold the same
  // paper under two keys.
  EXPECT_FALSE(has_entry("new2021"));
  EXPECT_TRUE(has_entry("old2020"));
  EXPECT_EQ(t_.read("lib/pdfs/old2020.pdf"), "%PDF");
}

TEST_F(RekeyEntry, MissingEntryChangesNothing) {
  auto r = rekey_entry(lib_, {"ghost", "new2021"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::EntryNotFound);
  EXPECT_FALSE(has_entry("new2021"));
}


// Which entries the key algorithm would file elsewhere, and where: only
// those it filed itself, whose key does not begin with their first
// author's surname part; each to the algorithm's key, or the first free
// letter suffix of it, a loser's key counting as free.
TEST(PlanKeyRenames, OnlyEntriesOfTheCurrentAlgorithmThatItWouldKeyOtherwise) {
  struct Stored {
    std::string key;
    std::vector<std::string> authors;
    std::string title;
    std::uint32_t year;
    std::uint32_t algorithm;
  };
  // An empty `want` means that no entry is to be renamed. `groups` are merges planned for the same
  // run, whose losers will be gone by the time the renames are made.
  struct Case {
    const char* name;
    std::vector<Stored> entries;
    std::vector<MergeGroup> groups;
    std::vector<KeyRename> want;
  };
  // The rows with a literal 1 or 2 stand for entries filed by earlier algorithms, so they rely on
  // the current version being a different number.
  const std::uint32_t now = kCitekeyAlgorithmVersion;
  // In "the key taken, and claimed in the run", both "one" and "two" would get
  // alphason-2020-gra-min, which a version 1 entry holds. The first takes the suffix -a, and since
  // a planned target counts as taken, the second takes -b. In the last row the holder of that key
  // is a loser, so the survivor gets the key without a suffix, and "zz-loser" gets no rename
  // although its key lacks the surname.
  const Case cases[] = {
      {"a key without the surname", {{"wrong-2020-gra-min", {"Alphason, Ann"}, "Graph minors", 2020, now}}, {},
       {{"wrong-2020-gra-min", "alphason-2020-gra-min"}}},
      {"a key the algorithm gives", {{"alphason-2020-gra-min", {"Alphason, Ann"}, "Graph minors", 2020, now}}, {}, {}},
      {"a suffixed key of the surname", {{"alphason-2020-gra-min-c", {"Alphason, Ann"}, "Graph minors", 2020, now}},
       {}, {}},
      {"another title after the surname", {{"alphason-1999-old", {"Alphason, Ann"}, "Graph minors", 2020, now}}, {},
       {}},
      {"filed by an earlier algorithm", {{"wrong-2020-gra-min", {"Alphason, Ann"}, "Graph minors", 2020, 1}}, {}, {}},
      {"no author to key by", {{"graph-minors", {}, "Graph minors", 2020, now}}, {}, {}},
      // Before transliteration a Cyrillic surname gave no key part: such a
      // key stays, and one filed by today's algorithm is aligned.
      {"a Cyrillic author filed before transliteration",
       {{"1961", {"\u0418\u0432\u0430\u043D\u043E\u0432, \u0418."}, "Graph minors", 1961, 2}}, {}, {}},
      {"a Cyrillic author filed by the current algorithm",
       {{"1961", {"\u0418\u0432\u0430\u043D\u043E\u0432, \u0418."}, "Graph minors", 1961, now}}, {},
       {{"1961", "ivanov-1961-gra-min"}}},
      {"a longer surname is no prefix", {{"smithson-2020-gra", {"Smith, Jo"}, "Graph", 2020, now}}, {},
       {{"smithson-2020-gra", "smith-2020-gra"}}},
      {"the key taken, and claimed in the run",
       {{"alphason-2020-gra-min", {"Alphason, Ann"}, "Graph minors", 2020, 1},
        {"one", {"Alphason, Ann"}, "Graph minors", 2020, now},
        {"two", {"Alphason, Ann"}, "Graph minors", 2020, now}},
       {},
       {{"one", "alphason-2020-gra-min-a"}, {"two", "alphason-2020-gra-min-b"}}},
      {"a loser's key is free, and a loser is not renamed",
       {{"alphason-2020-gra-min", {"Ann Alphason"}, "Graph minors", 2020, now},
        {"survivor", {"Alphason, Ann"}, "Graph minors", 2020, now},
        {"zz-loser", {"Alphason, Ann"}, "Graph minors", 2020, now}},
       {MergeGroup{"survivor", {"alphason-2020-gra-min", "zz-loser"}}},
       {{"survivor", "alphason-2020-gra-min"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new library for each case, because entries left by an earlier one would occupy keys and
    // change the suffixes.
    testing::TempDir dir;
    const auto lib = dir / "lib";
    stdfs::create_directories(lib / "entries");
    for (const auto& s : c.entries) {
      Entry e;
      e.key = s.key;
      e.metadata.authors = s.authors;
      e.metadata.title = s.title;
      e.metadata.year = s.year;
      e.citekey_algorithm_version = s.algorithm;
      ASSERT_TRUE(write_entry(lib, e));
    }
    auto got = plan_key_renames(lib, c.groups);
    ASSERT_TRUE(got) << got.error().message();
    // Compares the lists in order, so the renames must also come out in the sequence given in the
    // table.
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace tamrow::cite
