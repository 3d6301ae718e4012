/*
 * Writes entry files into a library under a temporary directory, removes them, and builds the
 * entries to put there.
 */
#include "library_fixture.hpp"

#include "cite/library/entry_store.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::testing {

// `tmp` must stay declared before `root`, which is built from its path.
TestLibrary::TestLibrary() : root(tmp.path() / "lib") {
  std::filesystem::create_directories(root / "entries");
}

void TestLibrary::add(const Entry& entry) const {
  auto st = write_entry(root, entry);
  // A failed write is recorded and ends this function alone; the calling test runs on.
  ASSERT_TRUE(st) << st.error().message();
}

void TestLibrary::add_raw(const std::string& key, const std::string& text) const {
  tmp.write("lib/entries/" + key + ".toml", text);
}

void TestLibrary::remove(const std::string& key) const {
  std::filesystem::remove(root / "entries" / (key + ".toml"));
}

Entry make_entry(std::string key, std::string title, std::vector<std::string> authors,
                 std::optional<std::uint32_t> year) {
  Entry e;
  e.key = std::move(key);
  // A fixed time, not the clock, so equal arguments give equal entries.
  e.created_at = e.updated_at = UtcTime{1738314902, 0};
  e.provenance.discovered_at = e.created_at;
  e.metadata.title = std::move(title);
  e.metadata.authors = std::move(authors);
  e.metadata.year = year;
  return e;
}

}  // namespace tamrow::cite::testing
