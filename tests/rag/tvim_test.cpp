// The quantised index: the order of add's checks, removal, search, the
// rotation and the centroid fit, the accuracy of the 4-bit scan against exact
// float search on random and on clustered vectors, the scan kernel, and the
// file formats (the current one and the two earlier ones, which still load).

#include "retrieval/dense.hpp"
#include "retrieval/id_slots.hpp"
#include "retrieval/quantiser.hpp"
#include "retrieval/scan.hpp"
#include "retrieval/tvim.hpp"

#include "support/clustered_vectors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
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

// Recall@10 on the clustered fixture below: the current codes reach it, the
// first format's do not.
constexpr double kClusteredRecallFloor = 0.90;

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

// An empty index of the first file format, as a file written before the
// rotation and the centroids existed loads.
QuantIndex legacy_index(std::uint32_t dim) {
  std::string bytes = "TVIM";
  const std::uint32_t version = 1, bits = 4;
  const std::uint64_t count = 0;
  bytes.append(reinterpret_cast<const char*>(&version), 4);
  bytes.append(reinterpret_cast<const char*>(&dim), 4);
  bytes.append(reinterpret_cast<const char*>(&bits), 4);
  bytes.append(reinterpret_cast<const char*>(&count), 8);
  auto index = QuantIndex::parse(bytes);
  EXPECT_TRUE(index) << index.error();
  return std::move(*index);
}

double dot(std::span<const float> a, std::span<const float> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

TEST(TvimRotation, KeepsLengthsAndInnerProductsAndUndoesItself) {
  for (std::uint32_t dim : {8u, 24u, 384u}) {
    const tvim::Rotation rotation(dim, 42);
    const auto v = random_unit_vectors(2, dim, dim);
    std::vector<float> a(v.begin(), v.begin() + dim), b(v.begin() + dim, v.end());
    const double before = dot(a, b);
    rotation.apply(a.data());
    rotation.apply(b.data());
    EXPECT_NEAR(dot(a, a), 1.0, 1e-5) << dim;
    EXPECT_NEAR(dot(a, b), before, 1e-5) << dim;
    EXPECT_GT(std::fabs(a[0] - v[0]), 0.0f) << dim << ": the rotation moved the vector";
    rotation.invert(a.data());
    for (std::uint32_t i = 0; i < dim; ++i) EXPECT_NEAR(a[i], v[i], 1e-5) << dim << " " << i;
  }
  // One seed, one rotation: the stored codes depend on it.
  std::vector<float> x(384, 0.0f), y(384, 0.0f);
  x[5] = y[5] = 1.0f;
  tvim::Rotation(384, 7).apply(x.data());
  tvim::Rotation(384, 7).apply(y.data());
  EXPECT_EQ(x, y);
}

// Stored codes were made in the rotated space, so the store's rotation must
// give the same bytes whichever instruction set computes it: the bytes of a
// fixed vector rotated there and back, as every earlier build made them.
TEST(TvimRotation, TheStoresRotationHasTheSameBytesOnEveryBuild) {
  auto fnv = [](const std::vector<float>& v) {
    std::uint64_t h = 1469598103934665603ull;
    for (const float f : v) {
      unsigned char bytes[4];
      std::memcpy(bytes, &f, 4);
      for (const unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    }
    return h;
  };
  std::vector<float> x(384);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int>(i * 37 % 101) - 50) / 64.0f;
  const tvim::Rotation rotation(384, tvim::kRotationSeed);
  rotation.apply(x.data());
  EXPECT_EQ(fnv(x), 0xe5646f431312635bull);
  rotation.invert(x.data());
  EXPECT_EQ(fnv(x), 0x6231f6157aa6d282ull);
}

TEST(TvimQuantisation, ScoresAreInnerProductsWithAReconstructionCloseToTheVector) {
  const std::size_t dim = 384, n = 300;
  const auto data = random_unit_vectors(n, dim, 4);
  const auto queries = random_unit_vectors(3, dim, 5);
  QuantIndex index(dim);
  ASSERT_TRUE(index.add(iota_ids(n), data));
  for (std::uint64_t id : {1u, 150u, 300u}) {
    const std::span<const float> x(data.data() + (id - 1) * dim, dim);
    const std::vector<float> back = index.decode(id);
    ASSERT_EQ(back.size(), dim);
    double err = 0.0;
    for (std::size_t j = 0; j < dim; ++j) err += (back[j] - x[j]) * (back[j] - x[j]);
    EXPECT_LT(std::sqrt(err), 0.15) << id;
    for (std::size_t q = 0; q < 3; ++q) {
      const std::span<const float> y(queries.data() + q * dim, dim);
      auto hits = index.search_within(y, 1, std::vector<std::uint64_t>{id});
      ASSERT_TRUE(hits);
      ASSERT_EQ(hits->ids.size(), 1u);
      EXPECT_NEAR(hits->scores[0], dot(back, y), 2e-3) << id;
    }
  }
}

// Scale and centroid weight are set so that a vector's scores are exact for
// queries along it or along its centroid: vectors of one plane (a 4-bit code
// of each alone cannot tell 1 degree apart) are ranked exactly for a query
// in that plane.
TEST(TvimQuantisation, VectorsOfOnePlaneScoreQueriesInThatPlaneExactly) {
  const std::size_t dim = 384, n = 40;
  const auto basis = random_unit_vectors(2, dim, 77);
  std::vector<float> a(basis.begin(), basis.begin() + dim), b(basis.begin() + dim, basis.end());
  const double ab = dot(a, b);
  for (std::size_t j = 0; j < dim; ++j) b[j] -= static_cast<float>(ab) * a[j];
  const double bb = std::sqrt(dot(b, b));
  for (float& v : b) v = static_cast<float>(v / bb);
  std::vector<float> rows(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) * M_PI / 180.0;
    for (std::size_t j = 0; j < dim; ++j) rows[i * dim + j] = static_cast<float>(std::cos(t) * a[j] + std::sin(t) * b[j]);
  }
  QuantIndex index(dim);
  ASSERT_TRUE(index.add(iota_ids(n, 0), rows));
  auto hits = index.search(a, n);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->ids, iota_ids(n, 0));
  for (std::size_t i = 0; i < hits->ids.size(); ++i) {
    EXPECT_NEAR(hits->scores[i], std::cos(static_cast<double>(hits->ids[i]) * M_PI / 180.0), 2e-5) << i;
  }
}

// The first format quantised each vector over its own range: an evenly
// spread vector comes back within half a step, a constant one exactly, and
// an index loaded from such a file goes on encoding new vectors that way.
TEST(TvimQuantisation, TheFirstFormatKeepsItsEncoding) {
  std::vector<float> v(16);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = -0.75f + 0.1f * static_cast<float>(i);
  QuantIndex index = legacy_index(16);
  ASSERT_TRUE(index.add(std::vector<std::uint64_t>{1}, v));
  EXPECT_TRUE(index.legacy());
  const std::vector<float> back = index.decode(1);
  ASSERT_EQ(back.size(), v.size());
  const float step = (v.back() - v.front()) / 15.0f;
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(back[i], v[i], step / 2 + 1e-6f) << i;

  QuantIndex flat = legacy_index(8);
  ASSERT_TRUE(flat.add(std::vector<std::uint64_t>{2}, std::vector<float>(8, 0.3f)));
  for (float x : flat.decode(2)) EXPECT_FLOAT_EQ(x, 0.3f);
  EXPECT_EQ(flat.centroids(), 0u);
  EXPECT_EQ(flat.serialize().size(), tvim::kHeaderBytes + 8 + 8 + 4);
}

// What moves a score after the corrections is the part of the
// reconstruction at right angles to the vector (tan of their angle). On
// normally distributed coordinates, as rotated residuals are, levels placed
// for the normal distribution leave a clearly smaller angle than evenly
// spread ones with the same four bits, and the score along the vector
// itself stays exact.
TEST(TvimQuantisation, NormalLevelsLeaveASmallerAngleThanEvenOnes) {
  const std::uint32_t dim = 384;
  const std::size_t rows = 200;
  std::mt19937_64 rng(8);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> r(dim), h(dim);
  std::vector<std::uint8_t> code(dim / 2);
  auto tan_of = [&](tvim::RowCode rc, const tvim::LevelTable& levels) {
    tvim::decode_row(code.data(), dim, rc, levels, h.data());
    const double rh = dot(r, h), rr = dot(r, r), hh = dot(h, h);
    EXPECT_NEAR(rh, rr, 1e-4 * rr);
    const double cos = rh / std::sqrt(rr * hh);
    return std::sqrt(std::max(0.0, 1.0 / (cos * cos) - 1.0));
  };
  double even = 0.0, shaped = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    for (float& v : r) v = normal(rng) + 0.01f;
    even += tan_of(tvim::encode_row(r.data(), nullptr, dim, code.data()), tvim::kUniformLevels);
    shaped += tan_of(tvim::encode_row_normal(r.data(), nullptr, dim, code.data()), tvim::kNormalLevels);
  }
  even /= rows;
  shaped /= rows;
  std::printf("mean tan: even levels %.4f, normal levels %.4f\n", even, shaped);
  EXPECT_LT(shaped, 0.95 * even);
  EXPECT_LT(shaped, 0.1);

  // A constant residual is its offset alone.
  std::fill(r.begin(), r.end(), -0.2f);
  const tvim::RowCode flat = tvim::encode_row_normal(r.data(), nullptr, dim, code.data());
  EXPECT_EQ(flat.scale, 0.0f);
  tvim::decode_row(code.data(), dim, flat, tvim::kNormalLevels, h.data());
  for (float v : h) EXPECT_FLOAT_EQ(v, -0.2f);
}

// The encoding that rounds sixteen coordinates at a time (where the
// processor can), the same for a batch that takes several rows' sums side
// by side, and the portable twin, which looks each bin up in a table, give
// the same codes, scale, offset and weight bit for bit: on spread-out and
// skewed residuals, on ones with far outliers past the outer levels, with
// few distinct values (many on the same bin edges), on ones so small that
// the inverse step overflows to infinity, and on constant ones.
TEST(TvimQuantisation, WideBatchedAndPortableEncodingsGiveTheSameBytes) {
  std::mt19937_64 rng(31);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> small(-3, 3);
  for (const std::uint32_t dim : {32u, 384u}) {
    const std::size_t n = 403;  // a batch's last rows are fewer than it takes side by side
    const auto centre = random_unit_vectors(1, dim, 32);
    std::vector<float> rows(n * dim);
    std::vector<const float*> centres(n);
    for (std::size_t row = 0; row < n; ++row) {
      const std::size_t shape = row % 6;
      float* r = rows.data() + row * dim;
      for (std::uint32_t j = 0; j < dim; ++j) {
        switch (shape) {
          case 0: r[j] = 0.05f * normal(rng) + 0.01f * static_cast<float>(row % 7); break;
          case 1: r[j] = 0.05f * normal(rng) * std::fabs(normal(rng)); break;  // heavy tails
          case 2: r[j] = 0.01f * static_cast<float>(small(rng)); break;        // few values
          case 3: r[j] = 1e-39f * static_cast<float>(small(rng)); break;       // below float's normal range
          case 4: r[j] = -0.2f; break;                                         // constant
          default: r[j] = 0.05f * normal(rng); break;
        }
      }
      if (shape == 5) r[row % dim] = 40.0f;  // one far outlier
      centres[row] = row % 2 == 0 ? centre.data() : nullptr;
    }
    std::vector<std::uint8_t> batched(n * dim / 2);
    std::vector<std::uint8_t*> codes(n);
    for (std::size_t row = 0; row < n; ++row) codes[row] = batched.data() + row * dim / 2;
    std::vector<tvim::RowCode> batch(n);
    tvim::encode_rows_normal(rows.data(), n, dim, centres.data(), codes.data(), batch.data());
    std::vector<std::uint8_t> wide(dim / 2), portable(dim / 2);
    for (std::size_t row = 0; row < n; ++row) {
      const float* r = rows.data() + row * dim;
      const tvim::RowCode a = tvim::encode_row_normal(r, centres[row], dim, wide.data());
      const tvim::RowCode b = tvim::encode_row_normal_portable(r, centres[row], dim, portable.data());
      ASSERT_EQ(wide, portable) << dim << " row " << row;
      ASSERT_TRUE(std::equal(wide.begin(), wide.end(), codes[row])) << dim << " row " << row;
      for (const tvim::RowCode& other : {b, batch[row]}) {
        ASSERT_EQ(std::memcmp(&a, &other, sizeof a), 0)
            << dim << " row " << row << ": " << a.scale << " " << a.offset << " " << a.weight << " against "
            << other.scale << " " << other.offset << " " << other.weight;
      }
    }
  }
}

// The scan's wide kernel and its portable twin against a plain sum, for both
// level tables, with code lengths that leave a tail after the 32-byte steps.
TEST(TvimScan, WideAndPortableKernelsAgreeWithAPlainSum) {
  std::mt19937_64 rng(12);
  std::uniform_int_distribution<int> byte(0, 255), coord(-32767, 32767);
  for (const tvim::LevelTable* levels : {&tvim::kUniformLevels, &tvim::kNormalLevels}) {
    for (std::size_t half : {4u, 32u, 64u, 196u}) {
      const std::size_t count = 7;
      std::vector<std::uint8_t> codes(count * half);
      for (auto& c : codes) c = static_cast<std::uint8_t>(byte(rng));
      std::vector<std::int16_t> lo(half), hi(half);
      for (std::size_t j = 0; j < half; ++j) {
        lo[j] = static_cast<std::int16_t>(coord(rng));
        hi[j] = static_cast<std::int16_t>(coord(rng));
      }
      codes[0] = 0xF0;  // both ends of the table in one byte
      std::vector<std::int32_t> wide(count), portable(count);
      tvim::dot_codes(codes.data(), count, half, lo.data(), hi.data(), *levels, wide.data());
      tvim::dot_codes_portable(codes.data(), count, half, lo.data(), hi.data(), *levels, portable.data());
      for (std::size_t v = 0; v < count; ++v) {
        std::int64_t expected = 0;
        for (std::size_t j = 0; j < half; ++j) {
          const std::uint8_t b = codes[v * half + j];
          expected += static_cast<std::int64_t>(lo[j]) * (*levels)[b % 16] +
                      static_cast<std::int64_t>(hi[j]) * (*levels)[b / 16];
        }
        EXPECT_EQ(wide[v], expected) << half << " " << v;
        EXPECT_EQ(portable[v], expected) << half << " " << v;
      }
    }
  }
}

// Vectors wait in full precision until at least 16 have arrived and half as
// many as earlier fits saw; each fit adds one centroid per 64 of them (at
// least one).
// The blocked centroid search against a plain one, over row counts that do
// and do not fill its tiles of rows and centroid counts that do and do not
// fill its panels; a centroid given twice is found under its lower index.
TEST(TvimFit, NearestCentroidAgreesWithAPlainSearchAndTiesGoLow) {
  constexpr std::uint32_t dim = 24;
  for (const std::size_t k : {1u, 5u, 16u, 17u, 40u, 48u, 257u}) {
    for (const std::size_t n : {1u, 6u, 7u, 12u, 13u, 25u, 50u}) {
      std::vector<float> centroids = random_unit_vectors(k, dim, 100 + k);
      std::vector<float> rows = random_unit_vectors(n, dim, 200 + n);
      // Row 0 sits on the last centroid, which is also given again as the
      // first: both are at distance zero, and the first must win.
      std::copy(centroids.end() - dim, centroids.end(), rows.begin());
      std::copy(centroids.end() - dim, centroids.end(), centroids.begin());
      std::vector<std::uint32_t> got(n, 999);
      tvim::NearestCentroid(centroids, dim).find(rows, got.data());
      EXPECT_EQ(got[0], 0u) << k << " centroids, " << n << " rows";
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_LT(got[i], k) << k << " " << n << " " << i;
        std::vector<double> distance(k);
        for (std::size_t c = 0; c < k; ++c) {
          for (std::uint32_t j = 0; j < dim; ++j) {
            const double d = static_cast<double>(rows[i * dim + j]) - centroids[c * dim + j];
            distance[c] += d * d;
          }
        }
        EXPECT_NEAR(distance[got[i]], *std::min_element(distance.begin(), distance.end()), 1e-5)
            << k << " centroids, " << n << " rows, row " << i;
      }
      EXPECT_EQ(tvim::nearest_centroids(rows, centroids, dim), got) << k << " " << n;
    }
  }
}

TEST(TvimFit, CentroidsAreFittedAsVectorsArriveAndTheFileKeepsThem) {
  const std::size_t dim = 64;
  const auto set = testing::clustered_vectors(400, 4, dim, 8, 31);
  QuantIndex index(dim);
  auto add_rows = [&](std::uint64_t first, std::size_t count) {
    std::vector<std::uint64_t> ids(count);
    std::iota(ids.begin(), ids.end(), first);
    ASSERT_TRUE(index.add(ids, std::span<const float>(set.vectors.data() + first * dim, count * dim)));
  };
  for (std::uint64_t id = 0; id < 15; ++id) add_rows(id, 1);
  EXPECT_EQ(index.centroids(), 0u) << "too few to fit";
  ASSERT_TRUE(index.remove(10));  // a waiting vector leaves the wait with it
  add_rows(15, 1);
  EXPECT_EQ(index.centroids(), 0u) << "15 waiting, not 16";
  add_rows(16, 1);
  EXPECT_EQ(index.centroids(), 1u);
  EXPECT_EQ(index.fitted_on(), 16u);
  add_rows(17, 15);
  EXPECT_EQ(index.centroids(), 1u);
  add_rows(32, 1);
  EXPECT_EQ(index.centroids(), 2u);
  EXPECT_EQ(index.fitted_on(), 32u);
  add_rows(33, 303);
  EXPECT_EQ(index.centroids(), 2u + 303 / 64);
  EXPECT_EQ(index.fitted_on(), 32u + 303);
  EXPECT_EQ(index.size(), 335u);

  auto back = QuantIndex::parse(index.serialize());
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->legacy());
  EXPECT_EQ(back->centroids(), index.centroids());
  EXPECT_EQ(back->fitted_on(), index.fitted_on());
  EXPECT_EQ(back->serialize(), index.serialize());
  for (std::size_t q = 0; q < 4; ++q) {
    const std::span<const float> y(set.queries.data() + q * dim, dim);
    auto a = index.search(y, 10);
    auto b = back->search(y, 10);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->ids, b->ids);
    EXPECT_EQ(a->scores, b->scores);
  }
}

// A fit taken out of its add and put in after later adds and removals (of
// vectors it fitted, of vectors added again with other values, batches)
// leaves the index byte for byte as fitting inside the add, and searches
// alike; an add that would itself fit waits for the fit before it. So it
// does when the vectors added while it ran were encoded ahead of its
// finish, now and then, and some of them removed or added again after.
TEST(TvimFit, AFitPutInLaterGivesTheIndexAFitInsideItsAddMakes) {
  const std::size_t dim = 64;
  const auto set = testing::clustered_vectors(900, 4, dim, 12, 5);
  const std::size_t n = set.size();
  auto row_of = [&](std::size_t r) { return std::span<const float>(set.vectors.data() + (r % n) * dim, dim); };
  for (const auto& [hold, ahead] : std::vector<std::pair<std::size_t, bool>>{
           {1, false}, {4, false}, {25, false}, {4, true}, {25, true}}) {
    SCOPED_TRACE(fmt::format("held {}, encoded ahead {}", hold, ahead));
    std::size_t encoded_ahead = 0;
    QuantIndex inline_fits(dim), deferred(dim);
    deferred.defer_fits(true);
    std::optional<QuantIndex::FitDone> running;
    std::size_t held = 0, fits = 0, waited = 0;
    auto finish = [&] {
      if (!running) return;
      deferred.finish_fit(std::move(*running));
      running.reset();
    };
    std::mt19937_64 rng(hold);
    std::vector<std::uint64_t> present;
    std::uint64_t next_id = 0;
    for (int step = 0; step < 700; ++step) {
      const unsigned pick = static_cast<unsigned>(rng() % 100);
      std::vector<std::uint64_t> ids;
      std::vector<float> values;
      if (pick < 10 && !present.empty()) {  // a removal
        const std::size_t at = rng() % present.size();
        ASSERT_TRUE(inline_fits.remove(present[at]));
        ASSERT_TRUE(deferred.remove(present[at]));
        present.erase(present.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (pick < 20 && !present.empty()) {  // added again with other values
        const std::uint64_t id = present[rng() % present.size()];
        ASSERT_TRUE(inline_fits.remove(id));
        ASSERT_TRUE(deferred.remove(id));
        ids = {id};
        auto r = row_of(id + 7);
        values.assign(r.begin(), r.end());
      } else {  // new vectors, now and then a batch
        const std::size_t count = pick < 28 ? 2 + rng() % 39 : 1;
        for (std::size_t i = 0; i < count; ++i) {
          ids.push_back(next_id);
          auto r = row_of(next_id++);
          values.insert(values.end(), r.begin(), r.end());
          present.push_back(ids.back());
        }
      }
      if (!ids.empty()) {
        ASSERT_TRUE(inline_fits.add(ids, values));
        if (deferred.add_waits_for_fit(ids.size())) {
          ++waited;
          finish();
        }
        ASSERT_TRUE(deferred.add(ids, values)) << "step " << step;
        if (auto job = deferred.take_fit_job()) {
          ASSERT_FALSE(running) << "one fit at a time";
          running = QuantIndex::run_fit_job(std::move(*job));
          held = 0;
          ++fits;
        }
      }
      if (ahead && running && rng() % 2 == 0) {
        const std::size_t before = running->ahead;
        QuantIndex::encode_ahead(*running, deferred.rows_added_since_fit(before, 1 + rng() % 8));
        encoded_ahead += running->ahead - before;
      }
      if (running && ++held > hold) finish();
      if (!deferred.fit_in_flight()) {
        ASSERT_EQ(deferred.serialize(), inline_fits.serialize()) << "step " << step << ", held " << hold;
        ASSERT_EQ(deferred.changed(), inline_fits.changed());
      }
    }
    finish();
    EXPECT_GE(fits, 5u);
    if (hold == 25) EXPECT_GE(waited, 1u) << "a batch came while a fit ran";
    if (ahead) EXPECT_GT(encoded_ahead, 0u) << "vectors were encoded ahead of a finish";
    EXPECT_EQ(deferred.serialize(), inline_fits.serialize());
    EXPECT_EQ(deferred.centroids(), inline_fits.centroids());
    for (std::size_t q = 0; q < set.query_count(); ++q) {
      const std::span<const float> y(set.queries.data() + q * dim, dim);
      auto a = inline_fits.search(y, 10);
      auto b = deferred.search(y, 10);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->ids, b->ids);
      EXPECT_EQ(a->scores, b->scores);
    }
  }
}

// The work of a fit and of encoding is shared out over as many threads as
// the process has cores to run on; each row writes only its own result, so
// the centroids, the assignments and the index's bytes must not depend on
// that count (a fit made on a pinned daemon is the same fit).
TEST(TvimFit, ResultsDoNotDependOnHowManyCoresTheProcessMayUse) {
  // Enough rows times centroids, and rows, that both the assignment and the
  // encoding split into several ranges.
  const std::size_t dim = 64;
  const auto set = testing::clustered_vectors(6000, 1, dim, 40, 17);
  struct Made {
    std::vector<float> centroids;
    std::vector<std::uint32_t> nearest;
    std::string index;
  };
  auto make = [&] {
    Made m;
    m.centroids = tvim::fit_centroids(set.vectors, dim, 700, 3);
    m.nearest = tvim::nearest_centroids(set.vectors, m.centroids, dim);
    QuantIndex index(dim);
    EXPECT_TRUE(index.add(iota_ids(set.size()), set.vectors));
    m.index = index.serialize();
    return m;
  };
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const Made wide = make();
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const Made narrow = make();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(wide.centroids, narrow.centroids);
  EXPECT_EQ(wide.nearest, narrow.nearest);
  EXPECT_TRUE(wide.index == narrow.index) << "the index's bytes differ";
  EXPECT_GT(std::set<std::uint32_t>(wide.nearest.begin(), wide.nearest.end()).size(), 100u)
      << "the fixture should spread its rows over many centroids";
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
  // Enough vectors that four threads each get a share of the scan.
  const std::size_t n = 3 * tvim::kVectorsPerWorker + 1234;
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

// Clustered, anisotropic vectors with a shared direction, like sentence
// embeddings: quantising each whole vector spends the 16 levels on what all
// of them share, and the first format loses a third of the true top 10.
// Centred on fitted centroids after the rotation, the codes keep the part
// that tells neighbours apart.
TEST(TvimSearch, ClusteredRecallIsAboveWhatTheFirstFormatReaches) {
  const std::size_t k = 10, dim = 384;
  const auto set = testing::clustered_vectors(6000, 100, dim, 80, 20261217);
  const auto exact = testing::exact_top_k(set, k);
  auto recall = [&](QuantIndex index) {
    EXPECT_TRUE(index.add(iota_ids(set.size(), 0), set.vectors));
    std::vector<std::vector<std::uint64_t>> found;
    for (std::size_t q = 0; q < set.query_count(); ++q) {
      auto hits = index.search(std::span<const float>(set.queries.data() + q * dim, dim), k);
      EXPECT_TRUE(hits);
      found.push_back(hits ? hits->ids : std::vector<std::uint64_t>{});
    }
    return testing::recall_at_k(exact, found, k);
  };
  const double current = recall(QuantIndex(dim));
  const double first = recall(legacy_index(dim));
  std::printf("clustered recall@10: current %.3f, first format %.3f\n", current, first);
  EXPECT_GE(current, kClusteredRecallFloor);
  EXPECT_LT(first, kClusteredRecallFloor);
}

TEST(TvimFile, SaveLoadSaveIsByteIdenticalAndSearchesAlike) {
  const std::size_t dim = 384, n = 300;
  const auto data = random_unit_vectors(n, dim, 99);
  QuantIndex index(dim);
  ASSERT_TRUE(index.add(iota_ids(n, 0xFFFFFFFFFFFFFF00ull), data));
  ASSERT_TRUE(index.remove(0xFFFFFFFFFFFFFF05ull));
  const std::string bytes = index.serialize();
  EXPECT_GT(index.centroids(), 0u);
  EXPECT_EQ(bytes.size(), tvim::kHeaderBytes + tvim::kQuantiserHeaderBytes + tvim::kGenerationBytes +
                              index.centroids() * dim * 4 +
                              (n - 1) * (8 + 16 + dim / 2));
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

// A file of the first format, written byte by byte: it loads with its ids
// and count, scores as that format did (offset * sum(query) + scale *
// <query, codes>), is saved unchanged, and stays in that format as vectors
// are added, so nothing about an existing store changes until it is rebuilt.
TEST(TvimFile, AFileOfTheFirstFormatLoadsSearchesAndSavesAsBefore) {
  std::string bytes = "TVIM";
  auto put = [&](const auto& v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(std::uint32_t{1});
  put(std::uint32_t{8});
  put(std::uint32_t{4});
  put(std::uint64_t{3});
  for (std::uint64_t id : {7u, 3u, 12u}) put(id);
  const float scales[3] = {0.1f, 0.05f, 0.0f}, offsets[3] = {-0.5f, 0.0f, 0.25f};
  for (int i = 0; i < 3; ++i) {
    put(scales[i]);
    put(offsets[i]);
  }
  // Byte j: coordinate j in the low nibble, coordinate j + 4 in the high one.
  const std::uint8_t codes[3][4] = {{0x0F, 0x3A, 0x70, 0xF1}, {0x55, 0x55, 0x0F, 0xF0}, {0, 0, 0, 0}};
  for (const auto& row : codes) bytes.append(reinterpret_cast<const char*>(row), 4);

  auto index = QuantIndex::parse(bytes);
  ASSERT_TRUE(index) << index.error();
  EXPECT_TRUE(index->legacy());
  EXPECT_EQ(index->format_version(), 1u);
  EXPECT_EQ(index->ids(), (std::vector<std::uint64_t>{7, 3, 12}));
  EXPECT_EQ(index->serialize(), bytes);

  const std::vector<float> query = {0.3f, -0.2f, 0.1f, 0.4f, -0.5f, 0.2f, 0.0f, 0.6f};
  double sum = 0.0;
  for (float v : query) sum += v;
  std::vector<std::pair<double, std::uint64_t>> expected;
  for (int i = 0; i < 3; ++i) {
    double d = 0.0;
    for (int j = 0; j < 8; ++j) {
      const unsigned c = j < 4 ? (codes[i][j] & 15u) : (codes[i][j - 4] >> 4);
      d += query[j] * static_cast<double>(c);
    }
    expected.emplace_back(offsets[i] * sum + scales[i] * d, index->ids()[i]);
  }
  std::sort(expected.rbegin(), expected.rend());
  auto hits = index->search(query, 3);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->ids.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hits->ids[i], expected[i].second) << i;
    EXPECT_NEAR(hits->scores[i], expected[i].first, 1e-3) << i;
  }

  ASSERT_TRUE(index->add(std::vector<std::uint64_t>{40}, std::vector<float>(8, 0.125f)));
  const std::string grown = index->serialize();
  EXPECT_EQ(grown.size(), bytes.size() + 8 + 8 + 4);
  auto again = QuantIndex::parse(grown);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->legacy());
  EXPECT_EQ(again->size(), 4u);
  for (std::uint64_t id : {7u, 3u, 12u}) EXPECT_EQ(again->decode(id), index->decode(id));
}

// A file of the second format (evenly spread levels), written byte by byte:
// it loads with its ids, scores as that format did (weight * <R y, centroid>
// + offset * sum(R y) + scale * <R y, codes>), is saved unchanged, and goes
// on encoding added vectors with even levels.
TEST(TvimFile, AFileOfTheSecondFormatLoadsSearchesAndSavesAsBefore) {
  const std::uint32_t dim = 8;
  const std::uint64_t seed = 99;
  std::string bytes = "TVIM";
  auto put = [&](const auto& v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(std::uint32_t{2});
  put(dim);
  put(std::uint32_t{4});
  put(std::uint64_t{2});
  put(std::uint32_t{1});
  put(std::uint32_t{0});
  put(seed);
  put(std::uint64_t{16});
  const float centroid[8] = {0.3f, -0.1f, 0.2f, 0.0f, 0.1f, 0.4f, -0.3f, 0.2f};
  for (float v : centroid) put(v);
  for (std::uint64_t id : {5u, 9u}) put(id);
  struct Row {
    float scale, offset;
    std::uint32_t centroid;
    float weight;
  };
  const Row rows[2] = {{0.02f, -0.1f, 1, 1.05f}, {0.03f, 0.05f, 0, 1.0f}};
  for (const Row& r : rows) {
    put(r.scale);
    put(r.offset);
    put(r.centroid);
    put(r.weight);
  }
  const std::uint8_t codes[2][4] = {{0x0F, 0x3A, 0x70, 0xF1}, {0x55, 0x9C, 0x0F, 0xE2}};
  for (const auto& row : codes) bytes.append(reinterpret_cast<const char*>(row), 4);

  auto index = QuantIndex::parse(bytes);
  ASSERT_TRUE(index) << index.error();
  EXPECT_FALSE(index->legacy());
  EXPECT_EQ(index->format_version(), 2u);
  EXPECT_EQ(index->ids(), (std::vector<std::uint64_t>{5, 9}));
  EXPECT_EQ(index->serialize(), bytes);

  const tvim::Rotation rotation(dim, seed);
  const std::vector<float> query = {0.3f, -0.2f, 0.1f, 0.4f, -0.5f, 0.2f, 0.0f, 0.6f};
  std::vector<float> ry = query;
  rotation.apply(ry.data());
  double sum = 0.0;
  for (float v : ry) sum += v;
  std::vector<std::pair<double, std::uint64_t>> expected;
  for (int i = 0; i < 2; ++i) {
    double d = 0.0, at_centroid = 0.0;
    for (std::uint32_t j = 0; j < dim; ++j) {
      const unsigned c = j < 4 ? (codes[i][j] & 15u) : (codes[i][j - 4] >> 4);
      d += ry[j] * static_cast<double>(c);
      if (rows[i].centroid == 1) at_centroid += ry[j] * static_cast<double>(centroid[j]);
    }
    expected.emplace_back(rows[i].weight * at_centroid + rows[i].offset * sum + rows[i].scale * d, index->ids()[i]);
  }
  std::sort(expected.rbegin(), expected.rend());
  auto hits = index->search(query, 2);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->ids.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(hits->ids[i], expected[i].second) << i;
    EXPECT_NEAR(hits->scores[i], expected[i].first, 1e-4) << i;
  }

  // An added vector is encoded as the second format encodes: against its
  // nearest centroid, with even levels.
  const std::vector<float> added = {0.5f, 0.1f, -0.2f, 0.3f, 0.0f, 0.4f, -0.1f, 0.2f};
  ASSERT_TRUE(index->add(std::vector<std::uint64_t>{40}, added));
  std::vector<float> rx = added;
  rotation.apply(rx.data());
  double to_zero = 0.0, to_centroid = 0.0;
  for (std::uint32_t j = 0; j < dim; ++j) {
    to_zero += rx[j] * rx[j];
    to_centroid += (rx[j] - centroid[j]) * (rx[j] - centroid[j]);
  }
  const bool centred = to_centroid < to_zero;
  std::vector<float> residual(dim);
  for (std::uint32_t j = 0; j < dim; ++j) residual[j] = rx[j] - (centred ? centroid[j] : 0.0f);
  std::vector<std::uint8_t> code(dim / 2);
  const tvim::RowCode rc = tvim::encode_row(residual.data(), centred ? centroid : nullptr, dim, code.data());
  std::vector<float> want(dim);
  tvim::decode_row(code.data(), dim, rc, tvim::kUniformLevels, want.data());
  for (std::uint32_t j = 0; j < dim; ++j) want[j] += centred ? rc.weight * centroid[j] : 0.0f;
  rotation.invert(want.data());
  const std::vector<float> got = index->decode(40);
  ASSERT_EQ(got.size(), dim);
  for (std::uint32_t j = 0; j < dim; ++j) EXPECT_NEAR(got[j], want[j], 1e-6) << j;

  const std::string grown = index->serialize();
  EXPECT_EQ(grown.size(), bytes.size() + 8 + 16 + 4);
  auto again = QuantIndex::parse(grown);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->format_version(), 2u);
  for (std::uint64_t id : {5u, 9u, 40u}) EXPECT_EQ(again->decode(id), index->decode(id));
}

TEST(TvimFile, RefusesFilesThatAreNotVectorFilesOfAKnownVersion) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  auto patched = [](const std::string& good, std::size_t at, const void* bytes, std::size_t len) {
    std::string s = good;
    std::memcpy(s.data() + at, bytes, len);
    return s;
  };
  const std::uint32_t v0 = 0, v5 = 5, bits8 = 8, dim12 = 12, c5 = 5, k3 = 3, k2000 = 2000;
  const std::uint64_t count3 = 3, huge = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t id1 = 1;
  const float inf = std::numeric_limits<float>::infinity();

  // Two vectors of dimension 8, too few for a fit: 56 bytes of header, ids
  // at 56, (scale, offset, centroid, weight) at 72, codes at 104, 112 bytes.
  QuantIndex index(8);
  ASSERT_TRUE(index.add(std::vector<std::uint64_t>{1, 2}, std::vector<float>(16, 0.5f)));
  const std::string good = index.serialize();
  ASSERT_EQ(good.size(), 112u);
  // The same in the first format: ids at 24, (scale, offset) at 40, 64 bytes.
  QuantIndex first = legacy_index(8);
  ASSERT_TRUE(first.add(std::vector<std::uint64_t>{1, 2}, std::vector<float>(16, 0.5f)));
  const std::string old = first.serialize();
  ASSERT_EQ(old.size(), 64u);

  const std::vector<Case> cases = {
      {"empty", "", "tvim: file of 0 bytes is too short for a vectors file"},
      {"magic", patched(good, 0, "TVIX", 4), "tvim: wrong magic number (not a vectors file)"},
      {"older version", patched(good, 4, &v0, 4), "tvim: unsupported older format version 0"},
      {"newer version", patched(good, 4, &v5, 4), "tvim: unsupported format version 5; this build reads versions 1 to 4"},
      {"bit width", patched(good, 12, &bits8, 4), "tvim: unsupported bit width 8"},
      {"dimension", patched(good, 8, &dim12, 4), "tvim: invalid dimension 12"},
      {"no quantiser header", good.substr(0, 50), "tvim: file of 50 bytes is too short for a vectors file"},
      {"too many centroids", patched(good, 24, &k2000, 4), "tvim: 2000 centroids, more than the 1024 an index holds"},
      {"centroids beyond the file", patched(good, 24, &k3, 4),
       "tvim: file of 112 bytes is too short for its 3 centroids"},
      {"count beyond the file", patched(good, 16, &count3, 8),
       "tvim: file holds 112 bytes, which is not the size of 3 vectors of dimension 8"},
      {"count overflowing", patched(good, 16, &huge, 8),
       "tvim: file holds 112 bytes, which is not the size of 18446744073709551615 vectors of dimension 8"},
      {"truncated", good.substr(0, good.size() - 1),
       "tvim: file holds 111 bytes, which is not the size of 2 vectors of dimension 8"},
      {"trailing byte", good + "x", "tvim: file holds 113 bytes, which is not the size of 2 vectors of dimension 8"},
      {"scale", patched(good, 72, &inf, 4), "tvim: vector 0 has an invalid scale or offset"},
      {"centroid", patched(good, 72 + 8, &c5, 4), "tvim: vector 0 names centroid 5 of 0"},
      {"weight", patched(good, 72 + 12, &inf, 4), "tvim: vector 0 has an invalid weight"},
      {"duplicate id", patched(good, 56 + 8, &id1, 8), "tvim: duplicate id 1 in file"},
      {"first format, truncated", old.substr(0, old.size() - 1),
       "tvim: file holds 63 bytes, which is not the size of 2 vectors of dimension 8"},
      {"first format, scale", patched(old, 24 + 16, &inf, 4), "tvim: vector 0 has an invalid scale or offset"},
      {"first format, duplicate id", patched(old, 24 + 8, &id1, 8), "tvim: duplicate id 1 in file"},
  };
  for (const Case& c : cases) {
    auto r = QuantIndex::parse(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tamrow::retrieval
