// The dense product against a plain double-precision product, for every
// kernel this processor runs, over shapes that hit the edges of its tiles
// and blocks: fewer rows than a tile, columns past the last full panel, an
// inner dimension cut into several blocks, and rows and outputs strided
// wider than they are.

#include "ml/gemm.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace tamrow::ml {
namespace {

struct Case {
  std::size_t rows, in, out, ldx_extra, ldy_extra;
  bool bias;
};

std::vector<float> random_values(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

std::vector<GemmKernel> kernels() {
  std::vector<GemmKernel> out;
  for (GemmKernel k : {GemmKernel::Portable, GemmKernel::Avx2, GemmKernel::Avx512})
    if (gemm_kernel_supported(k)) out.push_back(k);
  return out;
}

TEST(Gemm, MatchesAPlainProductAtEveryEdge) {
  const Case cases[] = {
      {1, 1, 1, 0, 0, false},     {1, 384, 384, 0, 0, true},   {5, 7, 17, 3, 5, true},
      {12, 32, 32, 0, 0, false},  {13, 33, 33, 1, 2, true},    {97, 300, 65, 4, 0, true},
      {200, 600, 100, 0, 7, true}, {64, 1536, 48, 0, 0, false}, {130, 384, 97, 0, 0, true},
  };
  std::mt19937 rng(11);
  for (GemmKernel k : kernels()) {
    for (const Case& c : cases) {
      const std::size_t ldx = c.in + c.ldx_extra, ldy = c.out + c.ldy_extra;
      const auto x = random_values(c.rows * ldx, rng);
      const auto w = random_values(c.out * c.in, rng);
      const auto bias = random_values(c.out, rng);
      const float sentinel = 12345.0f;
      std::vector<float> y(c.rows * ldy, sentinel);
      const PackedWeights packed = PackedWeights::pack(w, c.out, c.in, k);
      ASSERT_EQ(packed.kernel(), k);
      matmul(x.data(), c.rows, ldx, packed, c.bias ? bias.data() : nullptr, y.data(), ldy);
      const std::string where = fmt::format("{} kernel, {} rows, {} in, {} out", gemm_kernel_name(k), c.rows, c.in,
                                            c.out);
      for (std::size_t r = 0; r < c.rows; ++r) {
        for (std::size_t j = 0; j < c.out; ++j) {
          double want = c.bias ? bias[j] : 0.0;
          for (std::size_t i = 0; i < c.in; ++i)
            want += static_cast<double>(x[r * ldx + i]) * static_cast<double>(w[j * c.in + i]);
          ASSERT_NEAR(y[r * ldy + j], want, 1e-5 * (1.0 + std::sqrt(static_cast<double>(c.in))))
              << where << " at " << r << "," << j;
        }
        // The stride's gap is never written.
        for (std::size_t j = c.out; j < ldy; ++j) ASSERT_EQ(y[r * ldy + j], sentinel) << where;
      }
    }
  }
}

// Blocks of finished rows reach the caller once each, in order, covering
// every row, with their values final; a product run inside the callback (as
// the encoder runs the feed-forward's outer product) leaves the outer one
// intact.
TEST(Gemm, FinishedRowBlocksAndProductsInsideThem) {
  std::mt19937 rng(5);
  const std::size_t rows = 301, in = 40, mid = 70, out = 9;
  const auto x = random_values(rows * in, rng);
  const auto w1 = random_values(mid * in, rng), w2 = random_values(out * mid, rng);
  for (GemmKernel k : kernels()) {
    const auto p1 = PackedWeights::pack(w1, mid, in, k), p2 = PackedWeights::pack(w2, out, mid, k);
    std::vector<float> hidden(rows * mid), y(rows * out);
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    const std::function<void(std::size_t, std::size_t)> done = [&](std::size_t a, std::size_t b) {
      blocks.emplace_back(a, b);
      matmul(hidden.data() + a * mid, b - a, mid, p2, nullptr, y.data() + a * out, out);
    };
    matmul(x.data(), rows, in, p1, nullptr, hidden.data(), mid, &done);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.front().first, 0u);
    EXPECT_EQ(blocks.back().second, rows);
    for (std::size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].first, blocks[i - 1].second);
    EXPECT_GT(blocks.size(), 1u) << "301 rows should take several blocks";

    std::vector<float> h2(rows * mid), y2(rows * out);
    matmul(x.data(), rows, in, p1, nullptr, h2.data(), mid);
    matmul(h2.data(), rows, mid, p2, nullptr, y2.data(), out);
    EXPECT_EQ(hidden, h2) << gemm_kernel_name(k);
    EXPECT_EQ(y, y2) << gemm_kernel_name(k);
  }
}

TEST(Gemm, EmptyInnerDimensionGivesTheBias) {
  const std::vector<float> bias = {1.5f, -2.0f, 0.25f};
  const auto packed = PackedWeights::pack({}, 3, 0);
  std::vector<float> y(2 * 3, 9.0f);
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  const std::function<void(std::size_t, std::size_t)> done = [&](std::size_t a, std::size_t b) {
    blocks.emplace_back(a, b);
  };
  matmul(nullptr, 2, 0, packed, bias.data(), y.data(), 3, &done);
  EXPECT_EQ(y, (std::vector<float>{1.5f, -2.0f, 0.25f, 1.5f, -2.0f, 0.25f}));
  EXPECT_EQ(blocks, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));
}

}  // namespace
}  // namespace tamrow::ml
