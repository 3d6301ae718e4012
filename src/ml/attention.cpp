/*
 * Computes scaled dot-product attention for one head, with the number of score, probability and
 * context vectors fixed at compile time. attend_short rounds n up to whole vectors and picks the
 * matching instantiation, which transposes the keys into a stack buffer and feeds the queries to
 * attend_block four at a time, then singly. No state outlives a call. attend_short_fits must hold
 * for the same n and d first, since the dispatch tables have entries only for those sizes.
 */
#include "ml/attention.hpp"

#include "ml/gemm.hpp"

#include <immintrin.h>

#include <limits>

// GCC 12 takes the undefined pass-through operand inside the AVX-512
// min, max, scalef and roundscale intrinsics for a read of an uninitialised
// value; nothing here reads one.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tamrow::ml {

namespace {

constexpr std::size_t kMaxTokens = 64;  // four vectors of keys
constexpr std::size_t kMaxHead = 64;    // four vectors of a head
// At the largest size a block keeps 4 × 4 score vectors, 4 key vectors and one broadcast query
// value live, 21 of the 32 AVX-512 registers.
constexpr int kQueryBlock = 4;

#define TAMROW_AVX512 __attribute__((target("avx512f")))

// e^x, 16 at a time, to about 2 ulp where the result is a normal float: the
// exponent split off as 2^n (scalef), e^r for |r| <= ln2/2 by its Taylor
// polynomial to the 7th power.
TAMROW_AVX512 inline __m512 exp16(__m512 x) {
  // The clamp keeps 2^n within the normal float range. It also turns minus infinity into -87,
  // whose exponential is about 1.6e-38 and not 0.
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.0f)), _mm512_set1_ps(88.0f));
  const __m512 n =
      _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT);
  // ln2 is taken away in a large and a small part to keep bits that one rounded constant would
  // lose. For x = 1, n is 1 and r is 0.30685; e^r is 1.35914, and scalef doubles it to 2.71828.
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145751953125f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.42860682030941723212e-6f), r);
  __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 720.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// The largest and the sum of a vector's lanes.
TAMROW_AVX512 inline float lanes_max(__m512 x) {
  alignas(64) float l[16];
  _mm512_store_ps(l, x);
  float m = l[0];
  for (int i = 1; i < 16; ++i) m = l[i] > m ? l[i] : m;
  return m;
}

TAMROW_AVX512 inline float lanes_sum(__m512 x) {
  alignas(64) float l[16];
  _mm512_store_ps(l, x);
  float s = 0.0f;
  for (int i = 0; i < 16; ++i) s += l[i];
  return s;
}

// QB queries against keys transposed into kt (d rows of NV·16 values,
// kMaxTokens apart, zero past n), NV vectors of keys, DV vectors a head.
template <int QB, int NV, int DV>
TAMROW_AVX512 void attend_block(const float* q, std::size_t ldq, const float* kt, const float* v, std::size_t ldkv,
                                std::size_t n, float scale, float* ctx, std::size_t ldc) {
  constexpr int d = DV * 16;
  __m512 s[QB][NV];
  #pragma GCC unroll 16
  for (int a = 0; a < QB; ++a)
    #pragma GCC unroll 16
    for (int t = 0; t < NV; ++t) s[a][t] = _mm512_setzero_ps();
  // With the head's values on the outside, each step adds to the scores of all keys at once, so
  // the dot products need no sums across lanes.
  for (int u = 0; u < d; ++u) {
    __m512 ku[NV];
    #pragma GCC unroll 16
    for (int t = 0; t < NV; ++t) ku[t] = _mm512_load_ps(kt + u * kMaxTokens + t * 16);
    #pragma GCC unroll 16
    for (int a = 0; a < QB; ++a) {
      const __m512 qa = _mm512_set1_ps(q[a * ldq + u] * scale);
      #pragma GCC unroll 16
      for (int t = 0; t < NV; ++t) s[a][t] = _mm512_fmadd_ps(qa, ku[t], s[a][t]);
    }
  }
  // The lanes of the last vector past n take no part.
  const std::size_t tail = n - (NV - 1) * 16;
  // NV must be n / 16 rounded up, which keeps tail in 1 to 16. For n = 20 and NV = 2, tail is 4
  // and the mask is 0xF.
  const auto live = static_cast<__mmask16>(tail >= 16 ? 0xFFFFu : (1u << tail) - 1u);
  alignas(64) float p[QB][NV * 16];
  #pragma GCC unroll 16
  for (int a = 0; a < QB; ++a) {
    // Padded keys are zero and score 0, which would beat real scores that are all negative, so
    // they are set to minus infinity before the maximum is taken.
    s[a][NV - 1] = _mm512_mask_mov_ps(_mm512_set1_ps(-std::numeric_limits<float>::infinity()), live, s[a][NV - 1]);
    __m512 top = s[a][0];
    #pragma GCC unroll 16
    for (int t = 1; t < NV; ++t) top = _mm512_max_ps(top, s[a][t]);
    const __m512 m = _mm512_set1_ps(lanes_max(top));
    __m512 sum = _mm512_setzero_ps();
    #pragma GCC unroll 16
    for (int t = 0; t < NV; ++t) {
      // With the maximum taken away the best key gets e^0 = 1, so for finite scores nothing
      // overflows and the sum divided by below is at least 1.
      s[a][t] = exp16(_mm512_sub_ps(s[a][t], m));
      // exp16 leaves a tiny positive value in the lanes set to minus infinity; zeroing them keeps
      // padding out of the sum.
      if (t == NV - 1) s[a][t] = _mm512_maskz_mov_ps(live, s[a][t]);
      sum = _mm512_add_ps(sum, s[a][t]);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / lanes_sum(sum));
    #pragma GCC unroll 16
    for (int t = 0; t < NV; ++t) _mm512_store_ps(&p[a][t * 16], _mm512_mul_ps(s[a][t], inv));
  }
  __m512 c[QB][DV];
  #pragma GCC unroll 16
  for (int a = 0; a < QB; ++a)
    #pragma GCC unroll 16
    for (int w = 0; w < DV; ++w) c[a][w] = _mm512_setzero_ps();
  for (std::size_t j = 0; j < n; ++j) {
    __m512 vj[DV];
    #pragma GCC unroll 16
    for (int w = 0; w < DV; ++w) vj[w] = _mm512_loadu_ps(v + j * ldkv + w * 16);
    #pragma GCC unroll 16
    for (int a = 0; a < QB; ++a) {
      const __m512 pa = _mm512_set1_ps(p[a][j]);
      #pragma GCC unroll 16
      for (int w = 0; w < DV; ++w) c[a][w] = _mm512_fmadd_ps(pa, vj[w], c[a][w]);
    }
  }
  #pragma GCC unroll 16
  for (int a = 0; a < QB; ++a)
    #pragma GCC unroll 16
    for (int w = 0; w < DV; ++w) _mm512_storeu_ps(ctx + a * ldc + w * 16, c[a][w]);
}

template <int NV, int DV>
TAMROW_AVX512 void attend_fixed(const float* q, std::size_t queries, std::size_t ldq, const float* k, const float* v,
                                std::size_t ldkv, std::size_t n, float scale, float* ctx, std::size_t ldc) {
  constexpr std::size_t d = DV * 16;
  alignas(64) float kt[kMaxHead * kMaxTokens];
  for (std::size_t u = 0; u < d; ++u) {
    float* row = kt + u * kMaxTokens;
    for (std::size_t j = 0; j < n; ++j) row[j] = k[j * ldkv + u];
    // attend_block loads whole vectors of keys, so the slots from n up to the next multiple of 16
    // must be initialised.
    for (std::size_t j = n; j < NV * 16; ++j) row[j] = 0.0f;
  }
  std::size_t i = 0;
  for (; i + kQueryBlock <= queries; i += kQueryBlock)
    attend_block<kQueryBlock, NV, DV>(q + i * ldq, ldq, kt, v, ldkv, n, scale, ctx + i * ldc, ldc);
  for (; i < queries; ++i) attend_block<1, NV, DV>(q + i * ldq, ldq, kt, v, ldkv, n, scale, ctx + i * ldc, ldc);
}

using Fixed = void (*)(const float*, std::size_t, std::size_t, const float*, const float*, std::size_t, std::size_t,
                       float, float*, std::size_t);

template <int NV>
Fixed for_head(std::size_t dv) {
  switch (dv) {
    case 1: return attend_fixed<NV, 1>;
    case 2: return attend_fixed<NV, 2>;
    case 3: return attend_fixed<NV, 3>;
    case 4: return attend_fixed<NV, 4>;
    default: return nullptr;
  }
}

Fixed pick(std::size_t n, std::size_t d) {
  switch ((n + 15) / 16) {
    case 1: return for_head<1>(d / 16);
    case 2: return for_head<2>(d / 16);
    case 3: return for_head<3>(d / 16);
    case 4: return for_head<4>(d / 16);
    default: return nullptr;
  }
}

#undef TAMROW_AVX512

}  // namespace

// The limits mirror the cases of pick and for_head: one to four key vectors and one to four whole
// head vectors. The processor check belongs here because attend_short does not repeat it.
bool attend_short_fits(std::size_t n, std::size_t d) {
  return n > 0 && n <= kMaxTokens && d > 0 && d % 16 == 0 && d <= kMaxHead &&
         gemm_kernel_supported(GemmKernel::Avx512);
}

void attend_short(const float* q, std::size_t queries, std::size_t ldq, const float* k, const float* v,
                  std::size_t ldkv, std::size_t n, std::size_t d, float scale, float* ctx, std::size_t ldc) {
  pick(n, d)(q, queries, ldq, k, v, ldkv, n, scale, ctx, ldc);
}

}  // namespace tamrow::ml
