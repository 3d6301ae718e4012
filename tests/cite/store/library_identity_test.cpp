// The library as the citation check finds a cited record's work in it:
// through the index while it answers for the entry directory, reading only
// the entries that could be the work, with the answers a reading of every
// entry gives.

#include "cite/store/library_identity.hpp"

#include "cite/store/index.hpp"
#include "cite/store/library_handle.hpp"

#include "library_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

namespace tamrow::cite {
namespace {

using testing::make_entry;
using testing::TestLibrary;

latex_bridge::BibEntry record(std::map<std::string, std::string> fields) {
  return latex_bridge::BibEntry{"article", "cited", std::move(fields)};
}

TEST(LibraryIdentitySource, FromTheIndexReadsOnlyTheCandidatesAndAnswersAsEveryEntryDoes) {
  TestLibrary lib;
  Entry owls = make_entry("smith-2020-cou-owl", "Counting Owls", {"Smith, Ann"}, 2020);
  owls.metadata.doi = "10.5/owls";
  lib.add(owls);
  lib.add(make_entry("jones-2019-vol-cen", "Vole Census", {"Jones, Bo"}, 2019));
  Entry vae = make_entry("kingma-2014-aut-var", "Auto-Encoding Variational Bayes", {"Kingma, Diederik"}, 2014);
  vae.metadata.doi = "10.1051/0004-6361";
  lib.add(vae);
  lib.add(make_entry("turkmen-2011-ion-cha", "Ion Channels", {"T\u00fcrkmen, Ay\u015fe"}, 2011));
  for (int i = 0; i < 20; ++i) lib.add(make_entry(fmt::format("filler-{}", i), fmt::format("Filler {}", i), {"Else, E."}, 2000));

  struct Case {
    const char* name;
    latex_bridge::BibEntry cited;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases{
      {"a shared DOI and first author", record({{"doi", "10.5/OWLS"}, {"title", "Owls, counted"}, {"author", "Smith, Ann"}}),
       "smith-2020-cou-owl"},
      {"title, first author and year", record({{"title", "Vole census"}, {"author", "Jones, Bo"}, {"year", "2019"}}),
       "jones-2019-vol-cen"},
      {"TeX names as the import reads them",
       record({{"title", "Ion channels"}, {"author", "T{\\\"u}rkmen, Ay{\\c s}e"}, {"year", "2011"}}),
       "turkmen-2011-ion-cha"},
      // Another work that carries the same DOI by an export's copy error.
      {"a DOI on two works",
       record({{"doi", "10.1051/0004-6361"}, {"title", "A guide to convolution arithmetic"}, {"author", "Dumoulin, Vincent"},
               {"year", "2016"}}),
       std::nullopt},
      {"nothing like it", record({{"title", "Unheard of"}, {"author", "Nobody, N."}, {"year", "1999"}}), std::nullopt},
  };
  auto answers = [&](LibraryIdentitySource& source) {
    std::vector<std::optional<std::string>> out;
    for (const auto& c : cases) {
      auto found = source.find_work(c.cited);
      EXPECT_TRUE(found) << c.name << ": " << (found ? "" : found.error().message());
      out.push_back(found ? *found : std::nullopt);
    }
    return out;
  };
  std::vector<std::optional<std::string>> expected;
  for (const auto& c : cases) expected.push_back(c.found);

  {
    auto index = Index::open(lib.root);
    ASSERT_TRUE(index);
    ASSERT_TRUE(reindex_library(*index, lib.root));
    // What a filing command's close records: the index answers for the
    // directory as it stands.
    ASSERT_TRUE(reindex_entries(*index, lib.root, {}, entries_dir_stamp(lib.root)));
  }
  // A file damaged in place leaves the directory's stamp as it was: an
  // answer from the index never reads it, a reading of every entry does.
  std::ofstream(lib.root / "entries" / "filler-7.toml", std::ios::trunc) << "not = [toml";

  LibraryIdentitySource indexed(lib.root);
  EXPECT_EQ(answers(indexed), expected);
  EXPECT_TRUE(indexed.unreadable().empty()) << indexed.unreadable().front().key;

  std::filesystem::remove(lib.root / "index.sqlite");
  LibraryIdentitySource scanned(lib.root);
  EXPECT_EQ(answers(scanned), expected);
  ASSERT_EQ(scanned.unreadable().size(), 1u);
  EXPECT_EQ(scanned.unreadable()[0].key, "filler-7");
  EXPECT_FALSE(std::filesystem::exists(lib.root / "index.sqlite")) << "a reader without the lock makes no index";
}

// An index behind the entry directory (a file was made since it last
// answered for it) is brought in step when no other command holds the
// library's lock, and answers; while another holds it, nothing is written
// and the entry files answer, alike.
TEST(LibraryIdentitySource, AnIndexBehindTheDirectoryIsBroughtInStepOnlyWhenTheLockIsFree) {
  TestLibrary lib;
  Entry owls = make_entry("smith-2020-cou-owl", "Counting Owls", {"Smith, Ann"}, 2020);
  owls.metadata.doi = "10.5/owls";
  lib.add(owls);
  for (int i = 0; i < 5; ++i) lib.add(make_entry(fmt::format("filler-{}", i), fmt::format("Filler {}", i), {"Else, E."}, 2000));
  {
    auto index = Index::open(lib.root);
    ASSERT_TRUE(index);
    ASSERT_TRUE(reindex_library(*index, lib.root));
    ASSERT_TRUE(reindex_entries(*index, lib.root, {}, entries_dir_stamp(lib.root)));
  }
  auto rows_of = [&](const std::string& key) {
    auto index = Index::open(lib.root);
    EXPECT_TRUE(index);
    auto st = index->db().prepare("SELECT count(*) FROM entries WHERE key = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_text(1, key));
    EXPECT_TRUE(st->step());
    return st->column_int64(0);
  };
  const auto owls_cited = record({{"doi", "10.5/OWLS"}, {"title", "Owls, counted"}, {"author", "Smith, Ann"}});

  struct Case {
    const char* name;
    bool lock_held;
    const char* added;  // an entry made by hand since the index answered
    std::int64_t rows_after;
  };
  const Case cases[] = {
      {"the lock is free", false, "jones-2019-vol-cen", 1},
      {"another command holds the lock", true, "brown-2018-new-cen", 0},
  };
  for (const auto& c : cases) {
    const std::string surname = std::string(c.added).substr(0, std::string(c.added).find('-'));
    lib.add(make_entry(c.added, "Newt Census", {surname + ", Bo"}, 2019));
    std::optional<LibraryHandle> holder;
    if (c.lock_held) {
      auto held = LibraryHandle::open(lib.root);
      ASSERT_TRUE(held) << held.error().message();
      holder.emplace(std::move(*held));
    }
    LibraryIdentitySource source(lib.root);
    auto added = source.find_work(record({{"title", "Newt census"}, {"author", surname + ", Bo"}, {"year", "2019"}}));
    ASSERT_TRUE(added) << c.name << ": " << added.error().message();
    EXPECT_EQ(*added, std::optional<std::string>(c.added)) << c.name;
    auto held = source.find_work(owls_cited);
    ASSERT_TRUE(held) << c.name;
    EXPECT_EQ(*held, std::optional<std::string>("smith-2020-cou-owl")) << c.name;
    EXPECT_TRUE(source.unreadable().empty()) << c.name;
    holder.reset();
    EXPECT_EQ(rows_of(c.added), c.rows_after) << c.name;
  }
}

}  // namespace
}  // namespace tamrow::cite
