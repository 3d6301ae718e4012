#include "cite/ingest/zotero_import.hpp"

#include "base/files.hpp"
#include "cite/store/index.hpp"
#include "ingest_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

namespace tamrow::cite::ingest {
namespace {

using testing::TestLibrary;

zotero::ZoteroItem item(std::string key, std::string title, std::uint64_t version,
                        std::optional<std::string> doi = std::nullopt) {
  zotero::ZoteroItem i;
  i.key = std::move(key);
  i.item_type = "journalArticle";
  i.title = std::move(title);
  i.creators = {{"author", "Ann", "Smith"}};
  i.date = "2020-03-01";
  i.doi = std::move(doi);
  i.data = json::ordered_json::object();
  i.version = version;
  return i;
}

// Names in entries/ that are neither entries nor anything a user put there.
std::vector<std::string> stray_files(const std::filesystem::path& root) {
  std::vector<std::string> out;
  auto names = fs::list_dir(root / "entries");
  EXPECT_TRUE(names);
  if (!names) return {"<unlistable>"};
  for (const auto& name : *names)
    if (!name.ends_with(".toml") || name.starts_with(".")) out.push_back(name);
  return out;
}

TEST(ZoteroImport, EachItemKeepsItsVersionAndOneBaseKeyIsNeverGivenTwice) {
  TestLibrary lib;
  lib.add(testing::stored_entry("held", "Counting Voles"));
  {
    Entry held = lib.load("held");
    held.metadata.doi = "10.5/voles";
    lib.add(held);
  }
  const time::ManualClock clock(time::UtcTime{1700000000, 0});
  // The first two share author, year and the title words a key is made of:
  // filed in one batch, saved together at the end, they still get two keys.
  const std::vector<zotero::ZoteroItem> items = {
      item("AAAA1111", "Deep Nets Study Alpha", 41),
      item("BBBB2222", "Deep Nets Study Beta", 42),
      item("CCCC3333", "Counting Voles Again", 43, "10.5/VOLES"),
      [] {
        auto note = item("DDDD4444", "A note", 44);
        note.item_type = "note";
        return note;
      }(),
  };
  auto handle = LibraryHandle::open(lib.root);
  ASSERT_TRUE(handle);
  auto r = import_zotero_items(*handle, items, clock);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->imported, 2u);
  EXPECT_EQ(r->deduplicated, 1u);
  EXPECT_EQ(r->skipped, 1u);

  const Entry first = lib.load("smith-2020-dee-net-stu");
  const Entry second = lib.load("smith-2020-dee-net-stu-a");
  EXPECT_EQ(first.metadata.title, "Deep Nets Study Alpha");
  EXPECT_EQ(second.metadata.title, "Deep Nets Study Beta");
  // The version pulled is what a later push sends as its precondition.
  EXPECT_EQ(first.zotero.item_key, "AAAA1111");
  EXPECT_EQ(first.zotero.last_pushed_version, std::optional<std::uint64_t>(41));
  EXPECT_EQ(second.zotero.last_pushed_version, std::optional<std::uint64_t>(42));
  EXPECT_TRUE(first.zotero.sync_enabled);
  EXPECT_TRUE(stray_files(lib.root).empty());

  // The same handle sees what it filed: a second pull files nothing.
  auto again = import_zotero_items(*handle, items, clock);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(again->deduplicated, 3u);
}


// The incremental pass asks the index whether the library holds a work, so
// the index, not the entry files, decides; a failed item leaves the version
// where the pass started and is filed by the next pass.
TEST(ZoteroImportChanges, HeldWorksComeFromTheIndexAndAFailedItemHoldsTheVersion) {
  TestLibrary lib;
  Entry voles = testing::stored_entry("held", "Counting Voles");
  voles.metadata.doi = "10.5/voles";
  lib.add(voles);
  lib.add(testing::stored_entry("owls", "Counting Owls"));
  // Every key "Blocked Title Words" of Smith 2020 could get is taken.
  const std::string base = "smith-2020-blo-tit-wor";
  lib.add(testing::stored_entry(base, "Unrelated Work"));
  for (char c = 'a'; c <= 'z'; ++c)
    lib.add(testing::stored_entry(fmt::format("{}-{}", base, c), fmt::format("Unrelated Work {}", c)));
  // A row the index holds for an entry whose file says otherwise: only a
  // check through the index knows this DOI.
  Entry indexed_only = testing::stored_entry("ghost", "Seen By The Index");
  lib.add(indexed_only);
  {
    auto index = Index::open(lib.root);
    ASSERT_TRUE(index);
    ASSERT_TRUE(reindex_library(*index, lib.root, ReindexScope::All));
    indexed_only.metadata.doi = "10.9/only-in-index";
    // The row names the file as it is now, so no reindex reads it again.
    struct stat sb {};
    ASSERT_EQ(::stat((lib.root / "entries" / "ghost.toml").c_str(), &sb), 0);
    const std::string stamp = fmt::format("{}:{}:{}.{:09}:{}.{:09}", sb.st_ino, sb.st_size, sb.st_mtim.tv_sec,
                                          sb.st_mtim.tv_nsec, sb.st_ctim.tv_sec, sb.st_ctim.tv_nsec);
    auto st = index->db().prepare("UPDATE entries SET identity = ?1, file_stamp = ?2 WHERE key = 'ghost'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, identity_record(indexed_only)));
    ASSERT_TRUE(st->bind_text(2, stamp));
    ASSERT_TRUE(st->step());
    // And the forms it is looked up by.
    ASSERT_TRUE(index->db().exec("DELETE FROM entry_forms WHERE key = 'ghost'"));
    for (const IdentityFormRow& form : identity_form_rows(indexed_only)) {
      auto ins = index->db().prepare("INSERT INTO entry_forms (kind, form, key) VALUES (?1, ?2, 'ghost')");
      ASSERT_TRUE(ins);
      ASSERT_TRUE(ins->bind_int64(1, form.kind));
      ASSERT_TRUE(ins->bind_blob(2, form.digest));
      ASSERT_TRUE(ins->step());
    }
  }

  zotero::ZoteroPull pull;
  pull.library_version = 90;
  pull.items = {
      item("NEW11111", "Fresh Work One", 81),
      item("BLOCKED2", "Blocked Title Words", 82),
      item("VOLES333", "Counting Voles Again", 83, "10.5/VOLES"),
      item("OWLS4444", "Counting Owls", 84),
      [] {
        auto note = item("NOTE5555", "A note", 85);
        note.item_type = "note";
        return note;
      }(),
      item("GHOST666", "Another Title", 86, "10.9/only-in-index"),
  };
  const time::ManualClock clock(time::UtcTime{1700000000, 0});
  {
    auto handle = LibraryHandle::open(lib.root);
    ASSERT_TRUE(handle);
    auto r = import_zotero_changes(*handle, pull, 7, clock);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->imported, 1u);
    EXPECT_EQ(r->existing, 3u);
    EXPECT_EQ(r->skipped, 2u) << "the note and the blocked item";
    ASSERT_EQ(r->failed.size(), 1u);
    EXPECT_EQ(r->failed[0].item_key, "BLOCKED2");
    EXPECT_NE(r->failed[0].error.find("more than 26 collisions"), std::string::npos) << r->failed[0].error;
    EXPECT_EQ(r->version, 7u) << "a failed item keeps the version the pass started from";
    EXPECT_EQ(lib.load("smith-2020-fre-wor-one").zotero.item_key, "NEW11111");
  }

  // A key is freed: the next pass over the same changes files the item, and
  // knows the one it filed before.
  ASSERT_TRUE(std::filesystem::remove(lib.root / "entries" / (base + "-z.toml")));
  auto handle = LibraryHandle::open(lib.root);
  ASSERT_TRUE(handle);
  auto r = import_zotero_changes(*handle, pull, 7, clock);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->imported, 1u);
  EXPECT_EQ(r->existing, 4u);
  EXPECT_EQ(r->skipped, 1u);
  EXPECT_TRUE(r->failed.empty());
  EXPECT_EQ(r->version, 90u);
  EXPECT_EQ(lib.load(base + "-z").zotero.item_key, "BLOCKED2");
}

}  // namespace
}  // namespace tamrow::cite::ingest
