#include "base/position_table.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tamrow {
namespace {

// Positions are found by their items whatever the hash does: spread, all
// on one slot, or on a few, across the table's growth; items never added
// are not found.
TEST(PositionTable, FindsEachPositionByItsItemAcrossGrowthAndCollisions) {
  using Hash = std::function<std::size_t(const std::string&)>;
  const std::vector<std::pair<const char*, Hash>> hashes = {
      {"spread", [](const std::string& s) { return std::hash<std::string>{}(s); }},
      {"one slot", [](const std::string&) { return std::size_t{42}; }},
      {"a few", [](const std::string& s) { return s.size() % 3; }},
  };
  for (const auto& [name, hash] : hashes) {
    std::vector<std::string> items;
    PositionTable table;
    for (int i = 0; i < 3000; ++i) {
      items.push_back("item" + std::to_string(i));
      table.add(hash(items.back()), static_cast<std::uint32_t>(items.size() - 1),
                [&](std::uint32_t p) { return hash(items[p]); });
    }
    for (std::uint32_t p = 0; p < items.size(); ++p) {
      const auto found = table.find(hash(items[p]), [&](std::uint32_t q) { return items[q] == items[p]; });
      ASSERT_TRUE(found.has_value()) << name << " " << p;
      EXPECT_EQ(*found, p) << name;
    }
    const std::string absent = "item-none";
    EXPECT_FALSE(table.find(hash(absent), [&](std::uint32_t q) { return items[q] == absent; })) << name;
  }
  EXPECT_FALSE(PositionTable{}.find(0, [](std::uint32_t) { return true; }));
}

}  // namespace
}  // namespace tamrow
