#include "cite/ingest/zotero_import.hpp"

#include "base/files.hpp"
#include "ingest_fixture.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tamrow::cite::ingest
