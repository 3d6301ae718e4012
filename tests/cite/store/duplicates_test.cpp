// The duplicate search over a library larger than one slice of entries
// read at a time.

#include "cite/store/identity.hpp"

#include "library_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamrow::cite {

void PrintTo(const MergeGroup& g, std::ostream* os) {
  *os << g.survivor << " <-";
  for (const auto& l : g.losers) *os << ' ' << l;
}

namespace {

using testing::make_entry;
using testing::TestLibrary;

Entry titled(std::string key, std::string title, std::string author, std::uint32_t year) {
  return make_entry(std::move(key), std::move(title), {std::move(author)}, year);
}

// The library is read a slice at a time: members of one work far apart in
// key order (in different slices) form one group all the same, with the
// survivor every member's traits choose, and damage in one slice leaves the
// others whole.
TEST(FindDuplicateEntries, MembersInDifferentSlicesOfALargeLibrary) {
  TestLibrary lib;
  constexpr int kHalf = 2'500;
  std::vector<MergeGroup> expected;
  for (int i = 0; i < kHalf; ++i) {
    const std::string first = fmt::format("e{:04}", i);
    const std::string second = fmt::format("e{:04}", i + kHalf);
    Entry a = titled(first, fmt::format("Work {}", i), fmt::format("Au{}, Ann", i), 2000);
    Entry b = titled(second, fmt::format("Work {}", i + kHalf), fmt::format("Au{}, Ann", i + kHalf), 2000);
    switch (i % 5) {
      case 0:  // one DOI and first author; nothing else tells them apart, so the later stays
        b.metadata.authors = a.metadata.authors;
        a.metadata.doi = fmt::format("10.9/x{}", i);
        b.metadata.doi = fmt::format("10.9/X{}", i);
        expected.push_back({second, {first}});
        break;
      case 1:  // one title, first author and year
        b.metadata = a.metadata;
        expected.push_back({second, {first}});
        break;
      case 2:  // one PDF, linked to the earlier only
        a.pdf.present = true;
        a.pdf.sha256 = fmt::format("{:064x}", i);
        b.pdf.sha256 = fmt::format("{:064X}", i);
        expected.push_back({first, {second}});
        break;
      default:
        break;
    }
    lib.add(a);
    lib.add(b);
  }
  lib.add_raw("e9999", "not = [ an entry");

  auto r = find_duplicate_entries(lib.root);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->groups, expected);
  EXPECT_TRUE(r->review_candidates.empty());
  ASSERT_EQ(r->unreadable.size(), 1u);
  EXPECT_EQ(r->unreadable[0].key, "e9999");
}

}  // namespace
}  // namespace tamrow::cite
