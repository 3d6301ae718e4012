#include "base/position_table.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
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

// Adding through the table keeps one copy of each item, in the order first
// seen: a repeat gets the first copy's position and appends nothing, also
// when every item hashes alike and across the table's growth.
TEST(PositionTable, FindOrAddKeepsTheFirstCopyOfEachItem) {
  for (const bool collide : {false, true}) {
    std::vector<std::string> items;
    PositionTable table;
    const auto hash = [&](std::string_view s) { return collide ? std::size_t{7} : std::hash<std::string_view>{}(s); };
    const auto add = [&](const std::string& item) {
      return table.find_or_add(
          hash(item), [&](std::uint32_t p) { return items[p] == item; },
          [&] {
            items.push_back(item);
            return static_cast<std::uint32_t>(items.size() - 1);
          },
          [&](std::uint32_t p) { return hash(items[p]); });
    };
    for (int i = 0; i < 600; ++i) {
      const auto [at, added] = add("k" + std::to_string(i % 200));
      EXPECT_EQ(at, static_cast<std::uint32_t>(i % 200)) << collide << " " << i;
      EXPECT_EQ(added, i < 200) << collide << " " << i;
    }
    ASSERT_EQ(items.size(), 200u) << collide;
    EXPECT_EQ(items[199], "k199");
  }
}

}  // namespace
}  // namespace tamrow
