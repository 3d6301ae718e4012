#include "base/text_blocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tamrow {
namespace {

// Each view keeps its own text while many more are added (past several
// blocks, with texts longer than a block among them) and after the holder
// is moved.
TEST(TextBlocks, ViewsKeepTheirTextsAsMoreAreAddedAndTheHolderMoves) {
  TextBlocks blocks;
  std::vector<std::string> want;
  std::vector<std::string_view> got;
  for (int i = 0; i < 40000; ++i) {
    std::string t = "text " + std::to_string(i);
    if (i % 10000 == 7) t = std::string(300 * 1024 + i, static_cast<char>('a' + i % 26));
    if (i % 5000 == 3) t.clear();
    got.push_back(blocks.add(t));
    want.push_back(std::move(t));
  }
  TextBlocks moved = std::move(blocks);
  moved.add("after the move");
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
  std::size_t bytes = 0;
  for (const auto& t : want) bytes += t.size();
  EXPECT_EQ(moved.used(), bytes + 14);
  EXPECT_GE(moved.held(), moved.used());
}

TEST(TextBlocks, RoomIsContiguousAndApart) {
  TextBlocks blocks;
  char* a = blocks.room(5);
  char* b = blocks.room(3);
  std::copy_n("hello", 5, a);
  std::copy_n("abc", 3, b);
  EXPECT_EQ(std::string_view(a, 5), "hello");
  EXPECT_EQ(std::string_view(b, 3), "abc");
}

// Two texts side by side, either of them empty, and past a block's end.
TEST(TextBlocks, AddBothKeepsEachTextWhereTheFirstEnds) {
  const std::string big(200 * 1024, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"key", "work"}, {"", "work"}, {"key", ""}, {"", ""}, {big, "tail"}, {"head", big}};
  TextBlocks blocks;
  std::vector<const char*> at;
  for (const auto& [first, second] : cases) at.push_back(blocks.add_both(first, second));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [first, second] = cases[i];
    EXPECT_EQ(std::string_view(at[i], first.size()), first) << i;
    EXPECT_EQ(std::string_view(at[i] + first.size(), second.size()), second) << i;
  }
}

}  // namespace
}  // namespace tamrow
