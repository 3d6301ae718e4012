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

// Findings bounded while they are gathered (a rule's findings past the cap
// of a line only counted) must come out of the cap exactly as all of them
// would: the same rows in the same order, the same stand-ins with the same
// counts and severities, the same totals.
TEST(FindingTable, BoundWhileGatheringCapsAsAllRowsWould) {
  struct Run {
    std::uint32_t check = 0, file = 0, line = 0;
    bool has_line = true;
    std::size_t count = 0;
    StyleSeverity severity = StyleSeverity::Warn;
  };
  constexpr std::size_t kMany = 300;
  constexpr std::size_t kLimit = kFindingsPerLine;
  const std::vector<std::pair<const char*, std::vector<Run>>> cases = {
      {"one rule, one line", {{0, 0, 1, true, kMany}}},
      {"as many as are listed", {{0, 0, 1, true, kLimit}}},
      {"one past what is listed", {{0, 0, 1, true, kLimit + 1}}},
      {"two past what is listed", {{0, 0, 1, true, kLimit + 2}}},
      {"two rules on one line, then a second line",
       {{0, 0, 1, true, kMany}, {1, 0, 1, true, kMany, StyleSeverity::Info}, {0, 0, 2, true, kMany}}},
      {"the second line at once",
       {{0, 0, 1, true, kMany}, {0, 0, 2, true, kMany}, {1, 0, 1, true, kMany}, {1, 0, 2, true, 3}}},
      {"a more severe finding among those not listed",
       {{0, 0, 4, true, kLimit + 10}, {0, 0, 4, true, 1, StyleSeverity::Error}, {0, 0, 4, true, kMany}}},
      {"a line its rule comes back to",
       {{0, 0, 1, true, 150}, {0, 0, 2, true, 5}, {0, 0, 1, true, 150}, {0, 0, 2, true, kMany}}},
      {"a line left before the cap and filled after it",
       {{0, 0, 1, true, 50}, {0, 0, 2, true, 1}, {0, 0, 1, true, kMany}}},
      {"findings without a line", {{0, 0, 0, false, kMany}, {0, 0, 1, true, kMany}}},
      {"the same line in two files", {{0, 0, 7, true, kMany}, {0, 1, 7, true, kMany}}},
  };
  for (const auto& [name, runs] : cases) {
    SCOPED_TRACE(name);
    std::vector<FindingRow> all;
    std::size_t bound = 0;
    for (const auto& run : runs) {
      for (std::size_t k = 0; k < run.count; ++k) {
        FindingRow r;
        r.message_at = all.size() % 10;
        r.message_size = 1;
        r.check = run.check;
        r.file = run.file;
        r.line = run.line;
        r.has_line = run.has_line;
        r.severity = run.severity;
        all.push_back(r);
      }
      bound += std::min(run.count, kLimit + 1);
    }
    std::vector<FindingRow> gathered;
    LineRunCap cap;
    for (const auto& r : all)
      if (!cap.folds(gathered, r)) gathered.push_back(r);
    EXPECT_LE(gathered.size(), bound);

    auto capped = [](std::vector<FindingRow> rows) {
      FindingTable t;
      t.checks = {"a", "b"};
      t.files = {"x.tex", "y.tex"};
      t.texts = {"0123456789"};
      const std::size_t n = rows.size();
      t.add_span(t.add_block(std::move(rows)), 0, n);
      t.cap_per_line(kFindingsPerLine);
      return to_findings(t);
    };
    const auto expected = capped(all);
    const auto got = capped(gathered);
    EXPECT_EQ(got, expected);
    auto total = [](const std::vector<StyleFinding>& fs) {
      std::uint64_t n = 0;
      for (const auto& f : fs) n += f.weight;
      return n;
    };
    EXPECT_EQ(total(got), all.size());
    EXPECT_EQ(total(expected), all.size());
  }
}

}  // namespace
}  // namespace tamrow::style
