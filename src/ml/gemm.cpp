#include "ml/gemm.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tamrow::ml {

namespace {

// A kernel computes an MR × NR tile of y from `kc` steps of packed x (MR
// values a step) and packed weights (NR values a step), then writes its
// first m rows and n columns: added to what y holds when `accumulate`, with
// bias[0..n) added when bias is not null.
using Kernel = void (*)(const float* a, const float* b, std::size_t kc, float* c, std::size_t ldc, std::size_t m,
                        std::size_t n, bool accumulate, const float* bias);

struct Spec {
  std::size_t mr, nr;
  Kernel kernel;
};

void kernel_portable(const float* a, const float* b, std::size_t kc, float* c, std::size_t ldc, std::size_t m,
                     std::size_t n, bool accumulate, const float* bias) {
  constexpr std::size_t MR = 4, NR = 16;
  float acc[MR][NR] = {};
  for (std::size_t k = 0; k < kc; ++k, a += MR, b += NR)
    for (std::size_t i = 0; i < MR; ++i)
      for (std::size_t j = 0; j < NR; ++j) acc[i][j] += a[i] * b[j];
  for (std::size_t i = 0; i < m; ++i) {
    float* row = c + i * ldc;
    for (std::size_t j = 0; j < n; ++j) {
      float v = acc[i][j];
      if (accumulate) v += row[j];
      if (bias != nullptr) v += bias[j];
      row[j] = v;
    }
  }
}

__attribute__((target("avx2,fma"))) void kernel_avx2(const float* a, const float* b, std::size_t kc, float* c,
                                                      std::size_t ldc, std::size_t m, std::size_t n, bool accumulate,
                                                      const float* bias) {
  constexpr int MR = 6;
  __m256 acc0[MR], acc1[MR];
#pragma GCC unroll 6
  for (int i = 0; i < MR; ++i) acc0[i] = acc1[i] = _mm256_setzero_ps();
  for (std::size_t k = 0; k < kc; ++k, a += MR, b += 16) {
    const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) {
      const __m256 ai = _mm256_broadcast_ss(a + i);
      acc0[i] = _mm256_fmadd_ps(ai, b0, acc0[i]);
      acc1[i] = _mm256_fmadd_ps(ai, b1, acc1[i]);
    }
  }
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const auto nn = static_cast<int>(n);
  const __m256i mask0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(nn), lane);
  const __m256i mask1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(nn - 8), lane);
  __m256 bias0 = _mm256_setzero_ps(), bias1 = _mm256_setzero_ps();
  if (bias != nullptr) {
    bias0 = _mm256_maskload_ps(bias, mask0);
    bias1 = _mm256_maskload_ps(bias + 8, mask1);
  }
#pragma GCC unroll 6
  for (int i = 0; i < MR; ++i) {
    if (static_cast<std::size_t>(i) >= m) break;
    float* row = c + static_cast<std::size_t>(i) * ldc;
    __m256 v0 = _mm256_add_ps(acc0[i], bias0), v1 = _mm256_add_ps(acc1[i], bias1);
    if (accumulate) {
      v0 = _mm256_add_ps(v0, _mm256_maskload_ps(row, mask0));
      v1 = _mm256_add_ps(v1, _mm256_maskload_ps(row + 8, mask1));
    }
    _mm256_maskstore_ps(row, mask0, v0);
    _mm256_maskstore_ps(row + 8, mask1, v1);
  }
}

__attribute__((target("avx512f"))) void kernel_avx512(const float* a, const float* b, std::size_t kc, float* c,
                                                       std::size_t ldc, std::size_t m, std::size_t n,
                                                       bool accumulate, const float* bias) {
  constexpr int MR = 12;
  __m512 acc0[MR], acc1[MR];
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i) acc0[i] = acc1[i] = _mm512_setzero_ps();
  for (std::size_t k = 0; k < kc; ++k, a += MR, b += 32) {
    const __m512 b0 = _mm512_loadu_ps(b), b1 = _mm512_loadu_ps(b + 16);
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
      const __m512 ai = _mm512_set1_ps(a[i]);
      acc0[i] = _mm512_fmadd_ps(ai, b0, acc0[i]);
      acc1[i] = _mm512_fmadd_ps(ai, b1, acc1[i]);
    }
  }
  const auto mask0 = static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1u);
  const auto mask1 = static_cast<__mmask16>(n >= 32 ? 0xFFFFu : n <= 16 ? 0u : (1u << (n - 16)) - 1u);
  __m512 bias0 = _mm512_setzero_ps(), bias1 = _mm512_setzero_ps();
  if (bias != nullptr) {
    bias0 = _mm512_maskz_loadu_ps(mask0, bias);
    bias1 = _mm512_maskz_loadu_ps(mask1, bias + 16);
  }
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i) {
    if (static_cast<std::size_t>(i) >= m) break;
    float* row = c + static_cast<std::size_t>(i) * ldc;
    __m512 v0 = _mm512_add_ps(acc0[i], bias0), v1 = _mm512_add_ps(acc1[i], bias1);
    if (accumulate) {
      v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(mask0, row));
      v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(mask1, row + 16));
    }
    _mm512_mask_storeu_ps(row, mask0, v0);
    _mm512_mask_storeu_ps(row + 16, mask1, v1);
  }
}

const Spec& spec(GemmKernel k) {
  static const Spec portable{4, 16, kernel_portable};
  static const Spec avx2{6, 16, kernel_avx2};
  static const Spec avx512{12, 32, kernel_avx512};
  switch (k) {
    case GemmKernel::Avx512: return avx512;
    case GemmKernel::Avx2: return avx2;
    case GemmKernel::Portable: break;
  }
  return portable;
}

// Rows of x taken at a time: their packed copy stays in the second-level
// cache while every column panel passes over it, and a block of finished
// rows (up to MC × 1536 values) is still there for the caller's step.
constexpr std::size_t kRowBlock = 96;
// Steps of the inner dimension taken at a time, so that one panel's slice of
// the weights (kc × NR values) stays in the first-level cache while every
// row of the block passes over it.
constexpr std::size_t kDepthBlock = 512;

// The inner dimension cut into equal blocks of at most kDepthBlock steps.
std::size_t depth_block(std::size_t in) {
  const std::size_t blocks = (in + kDepthBlock - 1) / kDepthBlock;
  return (in + blocks - 1) / blocks;
}

}  // namespace

bool gemm_kernel_supported(GemmKernel kernel) {
  switch (kernel) {
    case GemmKernel::Avx512: return __builtin_cpu_supports("avx512f");
    case GemmKernel::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case GemmKernel::Portable: return true;
  }
  return false;
}

GemmKernel best_gemm_kernel() {
  static const GemmKernel best = gemm_kernel_supported(GemmKernel::Avx512) ? GemmKernel::Avx512
                                 : gemm_kernel_supported(GemmKernel::Avx2) ? GemmKernel::Avx2
                                                                           : GemmKernel::Portable;
  return best;
}

std::string_view gemm_kernel_name(GemmKernel kernel) {
  switch (kernel) {
    case GemmKernel::Avx512: return "avx512";
    case GemmKernel::Avx2: return "avx2";
    case GemmKernel::Portable: return "portable";
  }
  return "?";
}

void PackedWeights::Free::operator()(float* p) const { std::free(p); }

PackedWeights PackedWeights::pack(std::span<const float> w, std::size_t out, std::size_t in, GemmKernel kernel) {
  if (!gemm_kernel_supported(kernel)) kernel = best_gemm_kernel();
  PackedWeights p;
  p.out_ = out;
  p.in_ = in;
  p.kernel_ = kernel;
  p.panel_ = spec(kernel).nr;
  if (p.empty()) return p;
  const std::size_t nr = p.panel_;
  const std::size_t panels = (out + nr - 1) / nr;
  const std::size_t values = panels * nr * in;
  // 64-byte lines: a step of a panel never straddles two.
  const std::size_t bytes = (values * sizeof(float) + 63) / 64 * 64;
  auto* data = static_cast<float*>(std::aligned_alloc(64, bytes));
  if (data == nullptr) throw std::bad_alloc();
  p.data_.reset(data);
  // Panel q holds columns [q·nr, q·nr + nr) step by step: nr values of the
  // weights' column k at data[(q·in + k)·nr], zeros past the last column.
  for (std::size_t q = 0; q < panels; ++q) {
    float* panel = data + q * in * nr;
    for (std::size_t j = 0; j < nr; ++j) {
      const std::size_t col = q * nr + j;
      if (col < out) {
        const float* src = w.data() + col * in;
        for (std::size_t k = 0; k < in; ++k) panel[k * nr + j] = src[k];
      } else {
        for (std::size_t k = 0; k < in; ++k) panel[k * nr + j] = 0.0f;
      }
    }
  }
  return p;
}

void matmul(const float* x, std::size_t rows, std::size_t ldx, const PackedWeights& w, const float* bias, float* y,
            std::size_t ldy, const std::function<void(std::size_t, std::size_t)>* done) {
  if (rows == 0) return;
  const std::size_t n = w.out_, in = w.in_;
  if (w.empty()) {
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t j = 0; j < n; ++j) y[r * ldy + j] = bias != nullptr ? bias[j] : 0.0f;
    if (done != nullptr) (*done)(0, rows);
    return;
  }
  const Spec& s = spec(w.kernel_);
  const std::size_t mr = s.mr, nr = w.panel_;
  const std::size_t panels = (n + nr - 1) / nr;
  const std::size_t kcmax = depth_block(in);
  // x's block in micro-panels of mr rows, step by step (mr values a step),
  // rows past the end zero. One buffer per thread, kept between calls.
  // `done` may run a product of its own on this thread, which only ever
  // grows the buffer: each row block packs its rows afresh.
  thread_local std::vector<float> packed_x;
  const std::size_t row_block = (kRowBlock + mr - 1) / mr * mr;
  if (packed_x.size() < row_block * kcmax) packed_x.resize(row_block * kcmax);

  for (std::size_t ic = 0; ic < rows; ic += row_block) {
    const std::size_t mc = std::min(row_block, rows - ic);
    for (std::size_t pc = 0; pc < in; pc += kcmax) {
      const std::size_t kc = std::min(kcmax, in - pc);
      for (std::size_t ir = 0; ir < mc; ir += mr) {
        float* dst = packed_x.data() + ir * kc;
        for (std::size_t i = 0; i < mr; ++i) {
          if (ir + i < mc) {
            const float* src = x + (ic + ir + i) * ldx + pc;
            for (std::size_t k = 0; k < kc; ++k) dst[k * mr + i] = src[k];
          } else {
            for (std::size_t k = 0; k < kc; ++k) dst[k * mr + i] = 0.0f;
          }
        }
      }
      for (std::size_t q = 0; q < panels; ++q) {
        const float* bp = w.data_.get() + (q * in + pc) * nr;
        const std::size_t cols = std::min(nr, n - q * nr);
        const float* bq = pc == 0 && bias != nullptr ? bias + q * nr : nullptr;
        for (std::size_t ir = 0; ir < mc; ir += mr)
          s.kernel(packed_x.data() + ir * kc, bp, kc, y + (ic + ir) * ldy + q * nr, ldy, std::min(mr, mc - ir), cols,
                   pc != 0, bq);
      }
    }
    if (done != nullptr) (*done)(ic, ic + mc);
  }
}

}  // namespace tamrow::ml
