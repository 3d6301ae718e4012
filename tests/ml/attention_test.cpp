// Short-sequence attention against a plain double-precision softmax, over
// token counts on both sides of each vector of keys (a partial last vector
// whose dead lanes must take no probability), every head size it takes,
// blocks of queries with and without a remainder, and strided rows as the
// encoder lays them out (queries, keys and values in one wide row).

#include "ml/attention.hpp"
#include "ml/gemm.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace tamrow::ml {
namespace {

TEST(AttendShort, TakesShortSequencesAndWholeVectorHeadsOnly) {
  if (!gemm_kernel_supported(GemmKernel::Avx512)) {
    EXPECT_FALSE(attend_short_fits(32, 32));
    GTEST_SKIP() << "no AVX-512 on this processor";
  }
  struct Case {
    std::size_t n, d;
    bool fits;
  };
  const Case cases[] = {{1, 16, true},  {64, 64, true}, {65, 32, false}, {0, 32, false},
                        {32, 8, false}, {32, 24, false}, {32, 80, false}, {32, 48, true}};
  for (const Case& c : cases) EXPECT_EQ(attend_short_fits(c.n, c.d), c.fits) << c.n << " tokens, head " << c.d;
}

TEST(AttendShort, MatchesAPlainSoftmax) {
  if (!gemm_kernel_supported(GemmKernel::Avx512)) GTEST_SKIP() << "no AVX-512 on this processor";
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 1.5f);
  for (std::size_t d : {16u, 32u, 48u, 64u}) {
    for (std::size_t n : {1u, 5u, 16u, 17u, 31u, 32u, 33u, 48u, 63u, 64u}) {
      for (std::size_t queries : {std::size_t{1}, n, std::size_t{6}}) {
        // One row holds queries, keys and values side by side, as the
        // encoder's joined product writes them.
        const std::size_t ld = 3 * d + 5, ldc = d + 3;
        std::vector<float> rows(std::max(n, queries) * ld);
        for (float& x : rows) x = g(rng);
        const float* q = rows.data();
        const float* k = rows.data() + d;
        const float* v = rows.data() + 2 * d;
        const float scale = 1.0f / std::sqrt(static_cast<float>(d));
        const float sentinel = -777.0f;
        std::vector<float> ctx(queries * ldc, sentinel);
        ASSERT_TRUE(attend_short_fits(n, d));
        attend_short(q, queries, ld, k, v, ld, n, d, scale, ctx.data(), ldc);
        for (std::size_t i = 0; i < queries; ++i) {
          std::vector<double> p(n);
          double top = -1e300, sum = 0;
          for (std::size_t j = 0; j < n; ++j) {
            double dot = 0;
            for (std::size_t u = 0; u < d; ++u) dot += static_cast<double>(q[i * ld + u]) * k[j * ld + u];
            p[j] = dot * scale;
            top = std::max(top, p[j]);
          }
          for (double& x : p) sum += (x = std::exp(x - top));
          for (std::size_t u = 0; u < d; ++u) {
            double want = 0;
            for (std::size_t j = 0; j < n; ++j) want += p[j] / sum * v[j * ld + u];
            ASSERT_NEAR(ctx[i * ldc + u], want, 2e-5)
                << fmt::format("head {}, {} tokens, {} queries: query {} value {}", d, n, queries, i, u);
          }
          for (std::size_t u = d; u < ldc; ++u) ASSERT_EQ(ctx[i * ldc + u], sentinel) << "wrote past the head";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tamrow::ml
