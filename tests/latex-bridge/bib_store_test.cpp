#include "latex-bridge/bib_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrow::latex_bridge {
namespace {

using Fields = std::map<std::string, std::string>;

// Every record comes back whole, whatever its key, type, field names and
// values hold: lengths that take one, two and three bytes to write, a NUL
// byte, UTF-8, a value longer than a block, and more names than fit in
// one byte's number.
TEST(BibStore, EachRecordComesBackAsAdded) {
  Fields many_names;
  for (int i = 0; i < 300; ++i) many_names["field" + std::to_string(i)] = std::to_string(i);
  const std::vector<BibEntry> records = {
      {"article", "k1", Fields{{"title", "A {B} C"}, {"year", "2020"}}},
      {"misc", "", Fields{}},
      {"", "nokind", Fields{{"note", ""}}},
      {"book", "nul", Fields{{"title", std::string("a\0b", 3)}}},
      {"Article", "utf", Fields{{"author", "Müller, Jürgen and 王, 小明"}}},
      {"misc", "len127", Fields{{"note", std::string(127, 'x')}}},
      {"misc", "len128", Fields{{"note", std::string(128, 'y')}}},
      {"misc", "len16384", Fields{{"note", std::string(16384, 'z')}}},
      {"misc", "huge", Fields{{"abstract", std::string(600 * 1024, 'h')}, {"title", "Huge"}}},
      {"misc", "names", many_names},
  };
  BibStore store;
  for (const auto& r : records) store.add(r);
  ASSERT_EQ(store.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(store.entry(i), records[i]) << records[i].key;
    EXPECT_EQ(store.key(i), records[i].key);
  }
}

// The records of a text are those parse_bib_entries reads: macros
// expanded, a preamble left out, a record cut short kept with what was
// read of it.
TEST(BibStore, AddRecordsReadsAsTheParser) {
  const std::string text =
      "@string{me = {Doe, Jane}}\n@preamble{\"x\"}\n@article{a, author = me # { and Roe}, title={T}}\n"
      "@book{b, title = {Broken\n@misc{c, note={n}}\n";
  BibStore store;
  store.add_records(text);
  const auto want = parse_bib_entries(text);
  ASSERT_EQ(store.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(store.entry(i), want[i]);
}

// A key names its first or its last record, compared exactly; a record
// added after a look-up is found by the next one.
TEST(BibStore, FindsTheFirstOrLastRecordOfAKey) {
  BibStore store;
  store.add({"article", "k", Fields{{"title", "old"}}});
  store.add({"article", "K", Fields{}});
  store.add({"article", "k", Fields{{"title", "new"}}});
  struct Case {
    const char* key;
    BibStore::Pick pick;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"k", BibStore::Pick::First, 0}, {"k", BibStore::Pick::Last, 2},       {"K", BibStore::Pick::First, 1},
      {"K", BibStore::Pick::Last, 1},  {"missing", BibStore::Pick::First, {}}, {"", BibStore::Pick::Last, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(store.find(c.key, c.pick), c.want) << c.key;
  EXPECT_EQ(store.key_count(), 2u);
  store.add({"misc", "later", Fields{}});
  store.add({"misc", "k", Fields{{"title", "newest"}}});
  EXPECT_EQ(store.find("later", BibStore::Pick::First), 3u);
  EXPECT_EQ(store.find("k", BibStore::Pick::Last), 4u);
  EXPECT_EQ(store.find("k", BibStore::Pick::First), 0u);
  EXPECT_EQ(store.key_count(), 3u);
  EXPECT_TRUE(store.holds_name("title"));
  EXPECT_TRUE(store.holds_name("misc"));
  EXPECT_FALSE(store.holds_name("entryset"));
}

}  // namespace
}  // namespace tamrow::latex_bridge
