// The quantised index: the order of add's checks, removal, search, the
// accuracy of the 4-bit scan against exact float search, and the file format.

#include "retrieval/dense.hpp"
#include "retrieval/id_slots.hpp"
#include "retrieval/tvim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tamrow::retrieval {
namespace {

using tvim::QuantIndex;

std::vector<float> random_unit_vectors(std::size_t n, std::size_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    double norm = 0.0;
    for (std::size_t j = 0; j < dim; ++j) {
      out[i * dim + j] = normal(rng);
      norm += static_cast<double>(out[i * dim + j]) * out[i * dim + j];
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] *= inv;
  }
  return out;
}

std::vector<std::uint64_t> iota_ids(std::size_t n, std::uint64_t first = 1) {
  std::vector<std::uint64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = first + i;
  return ids;
}

// The flat id -> slot map against the standard map, through growth and many
// removals (the backward shift on removal is where such maps go wrong).
TEST(TvimIdSlots, AgreesWithAReferenceMapUnderRandomInsertsAndErases) {
  tvim::IdSlotMap map;
  std::unordered_map<std::uint64_t, std::uint32_t> reference;
  std::mt19937_64 rng(1);
  for (int step = 0; step < 200000; ++step) {
    // Few distinct ids, some sharing low bits, so probe runs collide.
    const std::uint64_t id = (rng() % 3000) << (step % 2 == 0 ? 0 : 40);
    const int op = static_cast<int>(rng() % 3);
    if (op == 0) {
      const auto slot = static_cast<std::uint32_t>(rng() % 100000);
      EXPECT_EQ(map.insert(id, slot), reference.emplace(id, slot).second);
    } else if (op == 1) {
      EXPECT_EQ(map.erase(id), reference.erase(id) == 1);
    } else {
      const auto it = reference.find(id);
      const auto got = map.find(id);
      ASSERT_EQ(got.has_value(), it != reference.end()) << step;
      if (got) {
        EXPECT_EQ(*got, it->second);
      }
    }
    ASSERT_EQ(map.size(), reference.size());
  }
  for (const auto& [id, slot] : reference) EXPECT_EQ(map.find(id), slot);
  EXPECT_FALSE(map.contains(0xFFFFFFFFFFFFFFFFull));
  EXPECT_TRUE(map.insert(0xFFFFFFFFFFFFFFFFull, 0));
  EXPECT_EQ(map.find(0xFFFFFFFFFFFFFFFFull), 0u);
}

TEST(TvimAdd, ChecksRunInOrderAndTheFirstFailureDecides) {
  struct Case {
    const char* name;
    std::uint32_t dim;
    std::vector<std::uint64_t> ids;
    std::vector<float> values;
    std::string expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> bad_value(16, 0.5f);
  bad_value[8 + 3] = 1e16f;
  std::vector<float> nan_value(16, 0.5f);
  nan_value[5] = nan;
  const std::vector<Case> cases = {
      {"length not a multiple of dim", 8, {1}, std::vector<float>(12, 0.0f),
       "tvim add: vector buffer length 12 not a multiple of dim 8"},
      {"dim zero", 0, {1}, {}, "tvim add: vector buffer length 0 not a multiple of dim 0"},
      // The id count is checked before anything else about the ids.
      {"two vectors, one id", 384, {7}, std::vector<float>(768, 0.1f), "tvim add: expected 2 ids, got 1"},
      {"id repeated in the call", 8, {4, 4}, std::vector<float>(16, 0.1f), "id 4 already present"},
      // Duplicates are found before the dimension is looked at.
      {"dim not a multiple of 8, duplicate ids", 12, {3, 3}, std::vector<float>(24, 0.1f), "id 3 already present"},
      {"dim not a multiple of 8", 12, {1}, std::vector<float>(12, 0.1f), "tvim add: dim must be a multiple of 8, got 12"},
      {"value of 1e16", 8, {1, 2}, bad_value,
       "tvim add: invalid input value at vector 1, coord 3: 1e+16 (must be finite and |value| < 1e16 to avoid f32 "
       "norm overflow)"},
      {"NaN", 8, {1, 2}, nan_value,
       "tvim add: invalid input value at vector 0, coord 5: nan (must be finite and |value| < 1e16 to avoid f32 "
       "norm overflow)"},
  };
  for (const Case& c : cases) {
    QuantIndex index(c.dim);
    auto r = index.add(c.ids, c.values);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.expected) << c.name;
    EXPECT_EQ(index.size(), 0u) << c.name << ": nothing is stored when a check fails";
  }
}

TEST(TvimAdd, AnIdAlreadyStoredIsDuplicateIdAndStoresNothing) {
  QuantIndex index(8);
  ASSERT_TRUE(index.add(std::vector<std::uint64_t>{7}, std::vector<float>(8, 0.25f)));
  auto r = index.add(std::vector<std::uint64_t>{9, 7}, std::vector<float>(16, 0.5f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DenseBackendError::Kind::DuplicateId);
  EXPECT_EQ(r.error().display(), "id 7 already present");
  EXPECT_EQ(index.size(), 1u);
  EXPECT_FALSE(index.contains(9));
}

TEST(TvimQuantisation, ReconstructionErrorIsWithinHalfAStepForUnclippedVectors) {
  // A vector with an even spread is quantised without clipping: every
  // coordinate comes back within half a step.
  std::vector<float> v(16);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = -0.75f + 0.1f * static_cast<float>(i);
  QuantIndex index(16);
  ASSERT_TRUE(index.add(std::vector<std::uint64_t>{1}, v));
  const std::vector<float> back = index.decode(1);
  ASSERT_EQ(back.size(), v.size());
  const float step = (v.back() - v.front()) / 15.0f;
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(back[i], v[i], step / 2 + 1e-6f) << i;

  // A constant vector is kept exactly.
  QuantIndex flat(8);
  ASSERT_TRUE(flat.add(std::vector<std::uint64_t>{2}, std::vector<float>(8, 0.3f)));
  for (float x : flat.decode(2)) EXPECT_FLOAT_EQ(x, 0.3f);
}

TEST(TvimRemove, SwapsTheLastSlotIntoTheHoleAndKeepsEveryOtherVectorFindable) {
  const std::size_t dim = 16;
  const auto data = random_unit_vectors(5, dim, 3);
  QuantIndex index(dim);
  ASSERT_TRUE(index.add(iota_ids(5, 10), data));

  EXPECT_FALSE(index.remove(99)) << "unknown id";
  EXPECT_EQ(index.size(), 5u);

  ASSERT_TRUE(index.remove(11));  // slot 1; the last vector (id 14) moves there
  EXPECT_EQ(index.size(), 4u);
  EXPECT_FALSE(index.contains(11));
  EXPECT_EQ(index.ids(), (std::vector<std::uint64_t>{10, 14, 12, 13}));
  // Each remaining vector is still its own nearest neighbour.
  for (std::uint64_t id : {10u, 12u, 13u, 14u}) {
    const std::span<const float> row(data.data() + (id - 10) * dim, dim);
    auto hits = index.search(row, 1);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->ids.size(), 1u);
    EXPECT_EQ(hits->ids[0], id);
  }
  for (std::uint64_t id : {10u, 12u, 13u, 14u}) ASSERT_TRUE(index.remove(id));
  EXPECT_EQ(index.size(), 0u);
  auto none = index.search(std::vector<float>(dim, 0.1f), 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->ids.empty());
}

TEST(TvimSearch, OrdersBestFirstAndBreaksTiesBySmallerId) {
  QuantIndex index(8);
  std::vector<float> rows;
  // ids 5 and 3 hold the same vector; 8 points the other way.
  for (float sign : {1.0f, 1.0f, -1.0f}) {
    for (int j = 0; j < 8; ++j) rows.push_back(sign * (j % 2 == 0 ? 0.5f : 0.25f));
  }
  ASSERT_TRUE(index.add(std::vector<std::uint64_t>{5, 3, 8}, rows));
  std::vector<float> query(8);
  for (int j = 0; j < 8; ++j) query[j] = j % 2 == 0 ? 0.5f : 0.25f;
  auto hits = index.search(query, 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->ids, (std::vector<std::uint64_t>{3, 5, 8}));
  EXPECT_EQ(hits->scores[0], hits->scores[1]);
  EXPECT_GT(hits->scores[1], hits->scores[2]);
  EXPECT_NEAR(hits->scores[0], 4 * 0.25f + 4 * 0.0625f, 0.02f);

  auto top1 = index.search(query, 1);
  ASSERT_TRUE(top1);
  EXPECT_EQ(top1->ids, (std::vector<std::uint64_t>{3}));
}

TEST(TvimSearch, RefusesQueriesOfTheWrongLengthOrWithInvalidValues) {
  QuantIndex index(8);
  auto wrong = index.search(std::vector<float>(7, 0.1f), 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "dimension mismatch: index has 8, got 7");
  std::vector<float> inf(8, 0.1f);
  inf[2] = std::numeric_limits<float>::infinity();
  auto bad = index.search(inf, 3);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("invalid query value at coord 2"), std::string::npos);
}

TEST(TvimSearch, WithinAnAllowListConsidersOnlyListedStoredIds) {
  const std::size_t dim = 32;
  const auto data = random_unit_vectors(50, dim, 11);
  QuantIndex index(dim);
  ASSERT_TRUE(index.add(iota_ids(50), data));
  const std::span<const float> query(data.data() + 7 * dim, dim);  // id 8's own vector

  auto all = index.search(query, 1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->ids[0], 8u);

  const std::vector<std::uint64_t> allow = {20, 3, 999, 20, 31};
  auto within = index.search_within(query, 10, allow);
  ASSERT_TRUE(within);
  EXPECT_EQ(std::set<std::uint64_t>(within->ids.begin(), within->ids.end()), (std::set<std::uint64_t>{3, 20, 31}));
  EXPECT_TRUE(std::is_sorted(within->scores.rbegin(), within->scores.rend()));

  auto empty = index.search_within(query, 10, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ids.empty());
}

// Short lists are gathered, long ones scanned with a mask: both must give
// exactly the full search's order restricted to the list.
TEST(TvimSearch, WithinAListAgreesWithTheFullSearchRestrictedToIt) {
  const std::size_t dim = 32, n = 200;
  const auto data = random_unit_vectors(n, dim, 12);
  QuantIndex index(dim);
  ASSERT_TRUE(index.add(iota_ids(n), data));
  const auto query = random_unit_vectors(1, dim, 13);
  auto full = index.search(query, n);
  ASSERT_TRUE(full);
  for (std::size_t every : {1u, 3u, 17u}) {  // 200, 67 and 12 listed ids
    std::vector<std::uint64_t> allow;
    for (std::uint64_t id = 1; id <= n; id += every) allow.push_back(id);
    const std::unordered_set<std::uint64_t> listed(allow.begin(), allow.end());
    std::vector<std::uint64_t> expected;
    for (std::uint64_t id : full->ids) {
      if (listed.count(id) && expected.size() < 10) expected.push_back(id);
    }
    auto within = index.search_within(query, 10, allow);
    ASSERT_TRUE(within);
    EXPECT_EQ(within->ids, expected) << "every " << every;
  }
}

TEST(TvimSearch, ThreadedScanGivesTheSameAnswerAsOneThread) {
  const std::size_t dim = 64;
  const std::size_t n = tvim::kParallelMinVectors + 1234;
  const auto data = random_unit_vectors(n, dim, 5);
  QuantIndex index(dim);
  ASSERT_TRUE(index.add(iota_ids(n), data));
  const auto queries = random_unit_vectors(5, dim, 6);
  for (std::size_t q = 0; q < 5; ++q) {
    const std::span<const float> query(queries.data() + q * dim, dim);
    auto one = index.search(query, 25, 1);
    auto many = index.search(query, 25, 4);
    ASSERT_TRUE(one);
    ASSERT_TRUE(many);
    EXPECT_EQ(one->ids, many->ids);
    EXPECT_EQ(one->scores, many->scores);
    std::vector<std::uint64_t> odd;
    for (std::uint64_t id = 1; id <= n; id += 2) odd.push_back(id);
    auto one_within = index.search_within(query, 25, odd, 1);
    auto many_within = index.search_within(query, 25, odd, 4);
    ASSERT_TRUE(one_within);
    ASSERT_TRUE(many_within);
    EXPECT_EQ(one_within->ids, many_within->ids);
    for (std::uint64_t id : one_within->ids) EXPECT_EQ(id % 2, 1u);
  }
}

// 4-bit codes against exact float search on random unit vectors: the true
// nearest neighbour is always among the top 10, and most of the true top 10
// are found. Random isotropic vectors are the hardest case for any 4-bit
// scalar code: the 10th and 11th true scores lie closer together than the
// quantisation noise, so full top-10 overlap tops out near 0.85 here.
TEST(TvimSearch, RecallAgainstExactFloatSearch) {
  const std::size_t n = 10000, dim = 384, queries = 100, k = 10;
  const auto data = random_unit_vectors(n, dim, 20261217);
  const auto qs = random_unit_vectors(queries, dim, 7);
  QuantIndex index(dim);
  ASSERT_TRUE(index.add(iota_ids(n, 0), data));

  double top1_in_10 = 0, overlap_10 = 0, top10_in_20 = 0;
  for (std::size_t q = 0; q < queries; ++q) {
    const float* y = qs.data() + q * dim;
    std::vector<std::pair<double, std::uint64_t>> exact(n);
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < dim; ++j) s += static_cast<double>(y[j]) * data[i * dim + j];
      exact[i] = {-s, i};
    }
    std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
    auto got = index.search(std::span<const float>(y, dim), 2 * k);
    ASSERT_TRUE(got);
    const std::unordered_set<std::uint64_t> first10(got->ids.begin(), got->ids.begin() + k);
    const std::unordered_set<std::uint64_t> first20(got->ids.begin(), got->ids.end());
    top1_in_10 += first10.count(exact[0].second);
    for (std::size_t i = 0; i < k; ++i) {
      overlap_10 += first10.count(exact[i].second);
      top10_in_20 += first20.count(exact[i].second);
    }
  }
  top1_in_10 /= queries;
  overlap_10 /= queries * k;
  top10_in_20 /= queries * k;
  RecordProperty("recall_1_at_10", std::to_string(top1_in_10));
  RecordProperty("recall_10_at_10", std::to_string(overlap_10));
  RecordProperty("recall_10_at_20", std::to_string(top10_in_20));
  std::printf("recall 1@10 %.3f  10@10 %.3f  10@20 %.3f\n", top1_in_10, overlap_10, top10_in_20);
  EXPECT_GE(top1_in_10, 0.95);
  EXPECT_GE(top10_in_20, 0.95);
  EXPECT_GE(overlap_10, 0.80);
}

TEST(TvimFile, SaveLoadSaveIsByteIdenticalAndSearchesAlike) {
  const std::size_t dim = 384, n = 300;
  const auto data = random_unit_vectors(n, dim, 99);
  QuantIndex index(dim);
  ASSERT_TRUE(index.add(iota_ids(n, 0xFFFFFFFFFFFFFF00ull), data));
  ASSERT_TRUE(index.remove(0xFFFFFFFFFFFFFF05ull));
  const std::string bytes = index.serialize();
  EXPECT_EQ(bytes.size(), tvim::kHeaderBytes + (n - 1) * (8 + 8 + dim / 2));
  EXPECT_EQ(bytes.substr(0, 4), "TVIM");

  auto back = QuantIndex::parse(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->serialize(), bytes);
  EXPECT_EQ(back->ids(), index.ids());
  const std::span<const float> query(data.data() + 17 * dim, dim);
  auto a = index.search(query, 10);
  auto b = back->search(query, 10);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->ids, b->ids);
  EXPECT_EQ(a->scores, b->scores);

  QuantIndex empty(384);
  auto empty_back = QuantIndex::parse(empty.serialize());
  ASSERT_TRUE(empty_back);
  EXPECT_EQ(empty_back->size(), 0u);
  EXPECT_EQ(empty_back->dim(), 384u);
}

TEST(TvimFile, RefusesFilesThatAreNotVectorFilesOfThisVersion) {
  QuantIndex index(8);
  ASSERT_TRUE(index.add(std::vector<std::uint64_t>{1, 2}, std::vector<float>(16, 0.5f)));
  const std::string good = index.serialize();
  auto patched = [&](std::size_t at, const void* bytes, std::size_t len) {
    std::string s = good;
    std::memcpy(s.data() + at, bytes, len);
    return s;
  };
  const std::uint32_t v0 = 0, v2 = 2, bits8 = 8, dim12 = 12;
  const std::uint64_t count3 = 3, huge = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t id1 = 1;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", "tvim: file of 0 bytes is too short for a vectors file"},
      {"magic", patched(0, "TVIX", 4), "tvim: wrong magic number (not a vectors file)"},
      {"older version", patched(4, &v0, 4), "tvim: unsupported older format version 0"},
      {"newer version", patched(4, &v2, 4), "tvim: unsupported format version 2; this build reads version 1"},
      {"bit width", patched(12, &bits8, 4), "tvim: unsupported bit width 8"},
      {"dimension", patched(8, &dim12, 4), "tvim: invalid dimension 12"},
      {"count beyond the file", patched(16, &count3, 8),
       "tvim: file holds 64 bytes, which is not the size of 3 vectors of dimension 8"},
      {"count overflowing", patched(16, &huge, 8),
       "tvim: file holds 64 bytes, which is not the size of 18446744073709551615 vectors of dimension 8"},
      {"truncated", good.substr(0, good.size() - 1),
       "tvim: file holds 63 bytes, which is not the size of 2 vectors of dimension 8"},
      {"trailing byte", good + "x", "tvim: file holds 65 bytes, which is not the size of 2 vectors of dimension 8"},
      {"scale", patched(24 + 16, &inf, 4), "tvim: vector 0 has an invalid scale or offset"},
      {"duplicate id", patched(24 + 8, &id1, 8), "tvim: duplicate id 1 in file"},
  };
  for (const Case& c : cases) {
    auto r = QuantIndex::parse(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tamrow::retrieval
