// Reciprocal rank fusion.

#include "rag/fuse.hpp"

#include <gtest/gtest.h>

namespace tamrow::rag {
namespace {

using Ids = std::vector<std::uint64_t>;

TEST(RrfFuse, RanksBySummedReciprocalRanks) {
  struct Case {
    const char* name;
    Ids dense, lexical, expected;
  };
  const std::vector<Case> cases = {
      {"both empty", {}, {}, {}},
      {"one empty keeps the other's order", {9, 2, 7}, {}, {9, 2, 7}},
      {"repeats in one list merge", {}, {4, 8, 4}, {4, 8}},
      {"shared id first", {1, 2}, {2, 3}, {2, 1, 3}},
      {"equal scores: smaller id first", {5}, {3}, {3, 5}},
      {"ids compared unsigned", {0x8000000000000000ull}, {1}, {1, 0x8000000000000000ull}},
      // 1/61 at the top of one list loses to 1/62 + 1/62 from both.
      {"second in both beats first in one", {10, 30}, {20, 30}, {30, 10, 20}},
  };
  for (const Case& c : cases) EXPECT_EQ(rrf_fuse(c.dense, c.lexical), c.expected) << c.name;
}

TEST(RrfFuse, RepeatedIdSumsBothPlacesAndOrderOfListsDoesNotMatter) {
  // 7 at places 0 and 2 of one list (1/61 + 1/63) beats 8 at place 0 of the
  // other (1/61).
  EXPECT_EQ(rrf_fuse({7, 1, 7}, {8}), (Ids{7, 8, 1}));
  const Ids a = {4, 9, 1, 6}, b = {6, 2, 4};
  EXPECT_EQ(rrf_fuse(a, b), rrf_fuse(b, a));
}

TEST(RrfFuse, WeightsTiltTheFusionAndEqualWeightsChangeNothing) {
  const Ids dense = {1, 2}, lexical = {3, 4};
  // Unweighted, 1 and 3 tie at 1/61 and the smaller id wins.
  EXPECT_EQ(rrf_fuse(dense, lexical), (Ids{1, 3, 2, 4}));
  EXPECT_EQ(rrf_fuse(dense, lexical, FuseWeights{0.5, 0.5}), (Ids{1, 3, 2, 4}));
  // Lexical heavy: both lexical places beat the top dense place.
  EXPECT_EQ(rrf_fuse(dense, lexical, FuseWeights{0.3, 0.7}), (Ids{3, 4, 1, 2}));
  EXPECT_EQ(rrf_fuse(dense, lexical, FuseWeights{0.7, 0.3}), (Ids{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tamrow::rag
