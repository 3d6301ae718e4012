// The finding table: rows kept in the blocks the workers made, read as one
// ordered list.
#include "style-checks/finding_table.hpp"

#include <gtest/gtest.h>

namespace tamrow::style {
namespace {

// A table of rows kept in several blocks, listed in an order that jumps
// between them: every way of reading it (by index, by range, after
// dropping rows) must give the same findings in the same order.
TEST(FindingTable, SpansOverBlocksReadAsOneOrderedList) {
  FindingTable t;
  t.checks = {"a", "b"};
  t.files = {"x.tex", "y.tex"};
  t.texts = {"first message", "second"};
  auto row = [](std::uint32_t file, std::uint32_t check, std::uint32_t line) {
    FindingRow r;
    r.text = file;
    r.file = file;
    r.check = check;
    r.line = line;
    r.has_line = true;
    r.message_size = file == 0 ? 5 : 6;
    return r;
  };
  const auto x = t.add_block({row(0, 0, 1), row(0, 0, 2), row(0, 1, 3)});
  const auto y = t.add_block({row(1, 0, 10), row(1, 1, 11), row(1, 1, 12)});
  // Rule a of x, rule a of y, nothing, rule b of x, rule b of y.
  t.add_span(x, 0, 2);
  t.add_span(y, 0, 1);
  t.add_span(y, 1, 0);
  t.add_span(x, 2, 1);
  t.add_span(y, 1, 2);
  const std::vector<std::uint32_t> order = {1, 2, 10, 3, 11, 12};
  ASSERT_EQ(t.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(t[i].line, order[i]) << i;
  EXPECT_EQ(t[3].check, "b");
  EXPECT_EQ(t[2].message, "second");
  EXPECT_EQ(*t[0].file, "x.tex");
  for (std::size_t begin = 0; begin <= order.size(); ++begin) {
    for (std::size_t end = begin; end <= order.size(); ++end) {
      std::vector<std::uint32_t> seen;
      std::size_t expect_index = begin;
      t.each_row(begin, end, [&](std::size_t i, const FindingRow& r) {
        EXPECT_EQ(i, expect_index++);
        seen.push_back(r.line);
      });
      EXPECT_EQ(seen, std::vector<std::uint32_t>(order.begin() + static_cast<std::ptrdiff_t>(begin),
                                                 order.begin() + static_cast<std::ptrdiff_t>(end)))
          << begin << ".." << end;
    }
  }
  t.keep_if([](const FindingView& v) { return *v.line % 2 == 0; });
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(*t[0].line, 2u);
  EXPECT_EQ(*t[1].line, 10u);
  EXPECT_EQ(*t[2].line, 12u);
  t.keep_if([](const FindingView&) { return false; });
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace tamrow::style
