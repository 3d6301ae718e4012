#include "retrieval/quantiser.hpp"

#include "base/process.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <numeric>
#include <thread>

// GCC 12 takes the undefined pass-through operand inside the AVX-512 min,
// max and reduction intrinsics for a read of an uninitialised value; nothing
// here reads one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tamrow::retrieval::tvim {

namespace {

constexpr int kRounds = 3;
constexpr int kLloydIterations = 8;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Eight floats in one vector register where the target has one.
using Lanes = float __attribute__((vector_size(32)));

// In-place orthonormal Walsh-Hadamard transform of n (a power of two) values.
// The butterflies of span 1, 2 and 4 stay within a group of eight values and
// are done in registers by shuffles; the sums are the same, each a + b or
// a - b of the same two values, so the result is too.
__attribute__((always_inline)) inline void hadamard(float* x, std::uint32_t n) {
  std::uint32_t len = 1;
  if (n >= 8) {
    const Lanes s1 = {1, -1, 1, -1, 1, -1, 1, -1};
    const Lanes s2 = {1, 1, -1, -1, 1, 1, -1, -1};
    const Lanes s4 = {1, 1, 1, 1, -1, -1, -1, -1};
    for (std::uint32_t i = 0; i < n; i += 8) {
      Lanes v;
      std::memcpy(&v, x + i, sizeof v);
      v = __builtin_shufflevector(v, v, 0, 0, 2, 2, 4, 4, 6, 6) +
          s1 * __builtin_shufflevector(v, v, 1, 1, 3, 3, 5, 5, 7, 7);
      v = __builtin_shufflevector(v, v, 0, 1, 0, 1, 4, 5, 4, 5) +
          s2 * __builtin_shufflevector(v, v, 2, 3, 2, 3, 6, 7, 6, 7);
      v = __builtin_shufflevector(v, v, 0, 1, 2, 3, 0, 1, 2, 3) +
          s4 * __builtin_shufflevector(v, v, 4, 5, 6, 7, 4, 5, 6, 7);
      std::memcpy(x + i, &v, sizeof v);
    }
    // The wider spans pair whole groups of eight.
    for (len = 8; len < n; len <<= 1) {
      for (std::uint32_t i = 0; i < n; i += 2 * len) {
        for (std::uint32_t j = i; j < i + len; j += 8) {
          Lanes a, b;
          std::memcpy(&a, x + j, sizeof a);
          std::memcpy(&b, x + j + len, sizeof b);
          const Lanes sum = a + b, difference = a - b;
          std::memcpy(x + j, &sum, sizeof sum);
          std::memcpy(x + j + len, &difference, sizeof difference);
        }
      }
    }
    const float norm = 1.0f / std::sqrt(static_cast<float>(n));
    for (std::uint32_t i = 0; i < n; i += 8) {
      Lanes v;
      std::memcpy(&v, x + i, sizeof v);
      v *= norm;
      std::memcpy(x + i, &v, sizeof v);
    }
    return;
  }
  for (; len < n; len <<= 1) {
    for (std::uint32_t i = 0; i < n; i += 2 * len) {
      for (std::uint32_t j = i; j < i + len; ++j) {
        const float a = x[j];
        const float b = x[j + len];
        x[j] = a + b;
        x[j + len] = a - b;
      }
    }
  }
  const float norm = 1.0f / std::sqrt(static_cast<float>(n));
  for (std::uint32_t i = 0; i < n; ++i) x[i] *= norm;
}

__attribute__((always_inline)) inline void flip(float* x, const float* signs, std::uint32_t dim) {
  std::uint32_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    Lanes v, s;
    std::memcpy(&v, x + i, sizeof v);
    std::memcpy(&s, signs + i, sizeof s);
    v *= s;
    std::memcpy(x + i, &v, sizeof v);
  }
  for (; i < dim; ++i) x[i] *= signs[i];
}

// The same rounds with a vector of R x 16 values held whole in registers,
// the block being B x 16 of them (R = 24, B = 16 for the embeddings the
// store is built for). The butterflies are those of hadamard() in the same
// order, span 1 first, each a + b or a - b of the same two values, and the
// sign flips and the final scaling are exact, so the result is the same.
template <int B>
__attribute__((target("avx512f"), always_inline)) inline void hadamard_512(__m512* v) {
  const __m512 s1 = _mm512_setr_ps(1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1);
  const __m512 s2 = _mm512_setr_ps(1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1);
  const __m512 s4 = _mm512_setr_ps(1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, 1, -1, -1, -1, -1);
  const __m512 s8 = _mm512_setr_ps(1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1);
#pragma GCC unroll 32
  for (int i = 0; i < B; ++i) {
    __m512 x = v[i];
    x = _mm512_add_ps(_mm512_permute_ps(x, 0xA0), _mm512_mul_ps(s1, _mm512_permute_ps(x, 0xF5)));
    x = _mm512_add_ps(_mm512_permute_ps(x, 0x44), _mm512_mul_ps(s2, _mm512_permute_ps(x, 0xEE)));
    x = _mm512_add_ps(_mm512_shuffle_f32x4(x, x, 0xA0), _mm512_mul_ps(s4, _mm512_shuffle_f32x4(x, x, 0xF5)));
    x = _mm512_add_ps(_mm512_shuffle_f32x4(x, x, 0x44), _mm512_mul_ps(s8, _mm512_shuffle_f32x4(x, x, 0xEE)));
    v[i] = x;
  }
#pragma GCC unroll 8
  for (int len = 1; len < B; len <<= 1) {
#pragma GCC unroll 32
    for (int i = 0; i < B; i += 2 * len) {
#pragma GCC unroll 32
      for (int j = i; j < i + len; ++j) {
        const __m512 a = v[j], b = v[j + len];
        v[j] = _mm512_add_ps(a, b);
        v[j + len] = _mm512_sub_ps(a, b);
      }
    }
  }
  const __m512 norm = _mm512_set1_ps(1.0f / std::sqrt(static_cast<float>(B * 16)));
#pragma GCC unroll 32
  for (int i = 0; i < B; ++i) v[i] = _mm512_mul_ps(v[i], norm);
}

template <int R>
__attribute__((target("avx512f"), always_inline)) inline void flip_512(__m512* v, const float* signs) {
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i) v[i] = _mm512_mul_ps(v[i], _mm512_loadu_ps(signs + 16 * i));
}

template <int R, int B>
__attribute__((target("avx512f"))) void rotate_512(float* x, const float* signs, int rounds, bool invert) {
  constexpr std::uint32_t dim = 16 * R;
  __m512 v[R];
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i) v[i] = _mm512_loadu_ps(x + 16 * i);
  if (!invert) {
    for (int r = 0; r < rounds; ++r) {
      flip_512<R>(v, signs + (2 * r) * dim);
      hadamard_512<B>(v);
      flip_512<R>(v, signs + (2 * r + 1) * dim);
      hadamard_512<B>(v + (R - B));
    }
  } else {
    for (int r = rounds - 1; r >= 0; --r) {
      hadamard_512<B>(v + (R - B));
      flip_512<R>(v, signs + (2 * r + 1) * dim);
      hadamard_512<B>(v);
      flip_512<R>(v, signs + (2 * r) * dim);
    }
  }
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i) _mm512_storeu_ps(x + 16 * i, v[i]);
}

// The rounds of a rotation (or, with `invert`, of its transpose). Every step
// reads and writes whole groups of eight values where a step before it wrote
// them, in one function of one instruction set: a step that read what a
// narrower one had just written would wait for the stores to drain, and did,
// many times per vector.
__attribute__((target_clones("arch=x86-64-v3", "default")))
void rotate(float* x, std::uint32_t dim, std::uint32_t block, const float* signs, int rounds, bool invert) {
  if (!invert) {
    for (int r = 0; r < rounds; ++r) {
      flip(x, signs + (2 * r) * dim, dim);
      hadamard(x, block);
      flip(x, signs + (2 * r + 1) * dim, dim);
      hadamard(x + (dim - block), block);
    }
    return;
  }
  // Each step is its own inverse; undo them in reverse order.
  for (int r = rounds - 1; r >= 0; --r) {
    hadamard(x + (dim - block), block);
    flip(x, signs + (2 * r + 1) * dim, dim);
    hadamard(x, block);
    flip(x, signs + (2 * r) * dim, dim);
  }
}

void pack(std::uint8_t* code, std::uint32_t dim, std::uint32_t i, unsigned q) {
  const std::uint32_t half = dim / 2;
  if (i < half) {
    code[i] = static_cast<std::uint8_t>(code[i] | q);
  } else {
    code[i - half] = static_cast<std::uint8_t>(code[i - half] | (q << 4));
  }
}

unsigned unpack(const std::uint8_t* code, std::uint32_t dim, std::uint32_t i) {
  const std::uint32_t half = dim / 2;
  return i < half ? (code[i] & 15u) : (code[i - half] >> 4);
}

unsigned level(float x, float offset, float scale) {
  return static_cast<unsigned>(std::clamp(std::nearbyint((x - offset) / scale), 0.0f, 15.0f));
}

// The range [lo, lo + 15 * step] of the first format: the vector's minimum to
// maximum, narrowed toward its centre while the squared error falls.
RowCode search_range(const float* x, std::uint32_t dim) {
  const auto [mn_it, mx_it] = std::minmax_element(x, x + dim);
  const double mn = *mn_it;
  const double mx = *mx_it;
  if (!(mx > mn)) return RowCode{0.0f, static_cast<float>(mn)};
  const double centre = 0.5 * (mn + mx);
  double best_err = std::numeric_limits<double>::infinity();
  RowCode best;
  for (int t100 = 100; t100 >= 60; t100 -= 5) {
    const double t = t100 / 100.0;
    const float lo = static_cast<float>(centre - t * (centre - mn));
    const float hi = static_cast<float>(centre + t * (mx - centre));
    const float step = (hi - lo) / 15.0f;
    if (!(step > 0.0f)) continue;
    double err = 0.0;
    for (std::uint32_t i = 0; i < dim; ++i) {
      const float q = std::clamp(std::nearbyint((x[i] - lo) / step), 0.0f, 15.0f);
      const double d = static_cast<double>(lo) + static_cast<double>(step) * q - x[i];
      err += d * d;
    }
    if (err < best_err) {
      best_err = err;
      best = RowCode{step, lo};
    }
  }
  return best;
}

void write_codes(const float* x, std::uint32_t dim, RowCode rc, std::uint8_t* code) {
  std::memset(code, 0, dim / 2);
  if (!(rc.scale > 0.0f)) return;
  for (std::uint32_t i = 0; i < dim; ++i) pack(code, dim, i, level(x[i], rc.offset, rc.scale));
}

// Inner products of one row with k centroids. Eight running sums per
// product let the compiler use whole vector registers without reordering a
// single sum.
__attribute__((target_clones("avx2", "default")))
void dots(const float* __restrict x, const float* __restrict centroids, std::size_t k, std::uint32_t dim,
          float* __restrict out) {
  for (std::size_t c = 0; c < k; ++c) {
    const float* y = centroids + c * dim;
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::uint32_t j = 0; j < dim; j += 8) {
      for (int l = 0; l < 8; ++l) acc[l] += x[j + l] * y[j + l];
    }
    out[c] = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  }
}

std::vector<float> squared_norms(std::span<const float> rows, std::uint32_t dim) {
  const std::size_t k = rows.size() / dim;
  std::vector<float> norms(k);
  for (std::size_t c = 0; c < k; ++c) {
    double s = 0.0;
    for (std::uint32_t j = 0; j < dim; ++j) s += static_cast<double>(rows[c * dim + j]) * rows[c * dim + j];
    norms[c] = static_cast<float>(s);
  }
  return norms;
}

// Finding the nearest centroid of many rows is a matrix product, and is done
// as one: the centroids are laid out in panels of kPanel, coordinate-major
// within a panel, so that one coordinate of a row, broadcast, meets kPanel
// centroids in two vector registers, and a tile of kTileRows rows shares
// each load of the panel. The accumulators of a tile then fill the vector
// registers and the loop is bound by arithmetic, not by loads.
constexpr std::size_t kPanel = 16;
constexpr std::size_t kTileRows = 6;

// The nearest centroid (least |c|^2 - 2 <x, c>, ties to the lower index) of
// each of `Rows` consecutive rows.
template <std::size_t Rows>
__attribute__((always_inline)) inline void nearest_tile(const float* x, const float* panels, const float* norms,
                                                        std::size_t count, std::uint32_t dim, std::uint32_t* out) {
  float best[Rows];
  std::uint32_t arg[Rows];
  for (std::size_t r = 0; r < Rows; ++r) {
    best[r] = std::numeric_limits<float>::infinity();
    arg[r] = 0;
  }
  for (std::size_t base = 0; base < count; base += kPanel) {
    const float* panel = panels + base * dim;
    Lanes acc[Rows][2] = {};
    for (std::uint32_t j = 0; j < dim; ++j) {
      Lanes c0, c1;
      std::memcpy(&c0, panel + j * kPanel, sizeof c0);
      std::memcpy(&c1, panel + j * kPanel + 8, sizeof c1);
      // Unrolled whatever the optimiser's own judgement, so that the
      // accumulators stay in registers.
#pragma GCC unroll 8
      for (std::size_t r = 0; r < Rows; ++r) {
        const float v = x[r * dim + j];
        acc[r][0] += v * c0;
        acc[r][1] += v * c1;
      }
    }
    for (std::size_t r = 0; r < Rows; ++r) {
      for (std::size_t l = 0; l < kPanel; ++l) {
        const float score = norms[base + l] - 2.0f * acc[r][l / 8][l % 8];
        if (score < best[r]) {
          best[r] = score;
          arg[r] = static_cast<std::uint32_t>(base + l);
        }
      }
    }
  }
  for (std::size_t r = 0; r < Rows; ++r) out[r] = arg[r];
}

__attribute__((target_clones("arch=x86-64-v3", "default")))
void nearest_rows_256(const float* rows, std::size_t n, const float* panels, const float* norms, std::size_t count,
                      std::uint32_t dim, std::uint32_t* out) {
  std::size_t i = 0;
  for (; i + kTileRows <= n; i += kTileRows) nearest_tile<kTileRows>(rows + i * dim, panels, norms, count, dim, out + i);
  for (; i < n; ++i) nearest_tile<1>(rows + i * dim, panels, norms, count, dim, out + i);
}

// The same search where a vector register holds a whole panel. Each
// accumulator lane still sums one row's products with one centroid in
// coordinate order, each step one fused multiply-add, and each score is
// |c|^2 - 2 <x, c> rounded once, so the scores are those of the narrower
// kernel bit for bit. The running best is kept per lane (the earlier panel
// wins a tie) and the lanes are then reduced to the least score under its
// lowest index: the same answer as one comparison after another.
constexpr std::size_t kWideRows = 12;

template <std::size_t Rows, std::size_t Panels>
__attribute__((target("avx512f,fma"), always_inline)) inline void nearest_tile_512(
    const float* x, const float* panel, const float* norms, std::size_t base, std::uint32_t dim, __m512* best,
    __m512i* arg) {
  __m512 acc[Rows][Panels];
  for (std::size_t r = 0; r < Rows; ++r) {
    for (std::size_t p = 0; p < Panels; ++p) acc[r][p] = _mm512_setzero_ps();
  }
  for (std::uint32_t j = 0; j < dim; ++j) {
    __m512 c[Panels];
    for (std::size_t p = 0; p < Panels; ++p) c[p] = _mm512_loadu_ps(panel + p * kPanel * dim + j * kPanel);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m512 v = _mm512_set1_ps(x[r * dim + j]);
      for (std::size_t p = 0; p < Panels; ++p) acc[r][p] = _mm512_fmadd_ps(v, c[p], acc[r][p]);
    }
  }
  const __m512 two = _mm512_set1_ps(2.0f);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (std::size_t p = 0; p < Panels; ++p) {
    const std::size_t first = base + p * kPanel;
    const __m512 norm = _mm512_loadu_ps(norms + first);
    const __m512i index = _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(first)));
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m512 score = _mm512_fnmadd_ps(two, acc[r][p], norm);
      const __mmask16 lower = _mm512_cmp_ps_mask(score, best[r], _CMP_LT_OQ);
      best[r] = _mm512_mask_mov_ps(best[r], lower, score);
      arg[r] = _mm512_mask_mov_epi32(arg[r], lower, index);
    }
  }
}

template <std::size_t Rows>
__attribute__((target("avx512f,fma"), always_inline)) inline void nearest_rows_512_tile(
    const float* x, const float* panels, const float* norms, std::size_t count, std::uint32_t dim,
    std::uint32_t* out) {
  __m512 best[Rows];
  __m512i arg[Rows];
  for (std::size_t r = 0; r < Rows; ++r) {
    best[r] = _mm512_set1_ps(std::numeric_limits<float>::infinity());
    arg[r] = _mm512_setzero_si512();
  }
  std::size_t base = 0;
  for (; base + 2 * kPanel <= count; base += 2 * kPanel) {
    nearest_tile_512<Rows, 2>(x, panels + base * dim, norms, base, dim, best, arg);
  }
  if (base < count) nearest_tile_512<Rows, 1>(x, panels + base * dim, norms, base, dim, best, arg);
  for (std::size_t r = 0; r < Rows; ++r) {
    const float least = _mm512_reduce_min_ps(best[r]);
    const __mmask16 at = _mm512_cmp_ps_mask(best[r], _mm512_set1_ps(least), _CMP_EQ_OQ);
    out[r] = static_cast<std::uint32_t>(_mm512_mask_reduce_min_epi32(at, arg[r]));
  }
}

__attribute__((target("avx512f,fma")))
void nearest_rows_512(const float* rows, std::size_t n, const float* panels, const float* norms, std::size_t count,
                      std::uint32_t dim, std::uint32_t* out) {
  std::size_t i = 0;
  for (; i + kWideRows <= n; i += kWideRows) {
    nearest_rows_512_tile<kWideRows>(rows + i * dim, panels, norms, count, dim, out + i);
  }
  for (; i < n; ++i) nearest_rows_512_tile<1>(rows + i * dim, panels, norms, count, dim, out + i);
}

void nearest_rows(const float* rows, std::size_t n, const float* panels, const float* norms, std::size_t count,
                  std::uint32_t dim, std::uint32_t* out) {
  static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
  if (wide) {
    nearest_rows_512(rows, n, panels, norms, count, dim, out);
  } else {
    nearest_rows_256(rows, n, panels, norms, count, dim, out);
  }
}

// The nearest centroid of each of n rows into out, the rows split over up to
// eight threads when there are enough of them to pay for the threads.
void assign_rows(const float* rows, std::size_t n, std::span<const float> centroids, std::uint32_t dim,
                 std::uint32_t* out) {
  const NearestCentroid nearest(centroids, dim);
  auto run = [&](std::size_t begin, std::size_t end) {
    nearest.find(std::span<const float>(rows + begin * dim, (end - begin) * dim), out + begin);
  };
  for_row_ranges(n, n * (centroids.size() / dim) / (1u << 20), run);
}

// With h the reconstruction of r from `code` and c the centre, find f and g
// with
//   <r, f h + g c> = <r, r>   and   <c, f h + g c> = <c, r>,
// then store f h and the weight 1 + g of the centre.
RowCode exact_along_from(double rh, double rr, double rc_, double ch, double cc, RowCode rc) {
  if (!(rr > 0.0) || !(rh > 0.5 * rr)) return rc;
  double f = rr / rh;
  double g = 0.0;
  const double det = rh * cc - rc_ * ch;
  if (cc > 0.0 && std::fabs(det) > 1e-6 * rh * cc) {
    const double f2 = (rr * cc - rc_ * rc_) / det;
    const double g2 = (rh * rc_ - ch * rr) / det;
    // A correction, never a new vector: anything large means the system is
    // too ill-conditioned to trust, and the plain rescaling is kept.
    if (std::isfinite(f2) && std::isfinite(g2) && f2 > 0.5 * f && f2 < 2.0 * f && std::fabs(g2) < 0.25) {
      f = f2;
      g = g2;
    }
  }
  rc.scale = static_cast<float>(rc.scale * f);
  rc.offset = static_cast<float>(rc.offset * f);
  rc.weight = static_cast<float>(1.0 + g);
  return rc;
}

// The inner products of exact_along for N rows side by side (row v is r[v]
// with centre[v], never null, codes code[v] and parameters rc[v]). Each
// row's sums are taken in coordinate order, as for that row alone; side by
// side, the rows' chains of additions overlap instead of each waiting on
// its last.
template <std::size_t N>
void exact_along_rows(const float* const* r, const float* const* centre, std::uint32_t dim,
                      const std::uint8_t* const* code, const LevelTable& levels, RowCode* rc) {
  double rh[N] = {}, rr[N] = {}, rc_[N] = {}, ch[N] = {}, cc[N] = {};
  for (std::uint32_t i = 0; i < dim; ++i) {
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 8
    for (std::size_t v = 0; v < N; ++v) {
      const double h =
          static_cast<double>(rc[v].offset) + static_cast<double>(rc[v].scale) * levels[unpack(code[v], dim, i)];
      const double c = centre[v][i];
      rh[v] += r[v][i] * h;
      rr[v] += static_cast<double>(r[v][i]) * r[v][i];
      rc_[v] += r[v][i] * c;
      ch[v] += c * h;
      cc[v] += c * c;
    }
  }
  for (std::size_t v = 0; v < N; ++v) rc[v] = exact_along_from(rh[v], rr[v], rc_[v], ch[v], cc[v], rc[v]);
}

// Zeros standing for "no centre" (what a vector of the zero centroid has):
// its inner products are then zero, as they are.
const float* no_centre(std::uint32_t dim) {
  thread_local std::vector<float> zeros;
  if (zeros.size() < dim) zeros.assign(dim, 0.0f);
  return zeros.data();
}

RowCode exact_along(const float* r, const float* centre, std::uint32_t dim, const std::uint8_t* code,
                    const LevelTable& levels, RowCode rc) {
  const float* c = centre != nullptr ? centre : no_centre(dim);
  exact_along_rows<1>(&r, &c, dim, &code, levels, &rc);
  return rc;
}

// The nearest entry of kNormalLevels to u (in the table's units). Every
// midpoint between two neighbouring levels is a multiple of one half, so
// the half-unit bin of u, floor(2 u), decides it (a value on a midpoint goes
// to the upper level); the bins' answers are worked out at compile time.
constexpr int kBins = 200;  // half-units from -50 to 50; beyond, the outer levels
constexpr std::array<std::uint8_t, kBins> kBinCode = [] {
  std::array<std::uint8_t, kBins> t{};
  for (int b = 0; b < kBins; ++b) {
    // Four times the bin's centre, (b - kBins / 2 + 0.5) / 2, an integer.
    const int centre4 = 2 * (b - kBins / 2) + 1;
    auto distance = [&](int l) {
      const int d = centre4 - 4 * kNormalLevels[l];
      return d < 0 ? -d : d;
    };
    std::uint8_t best = 0;
    for (std::uint8_t l = 1; l < 16; ++l) {
      if (distance(l) < distance(best)) best = l;
    }
    t[b] = best;
  }
  return t;
}();
constexpr std::array<std::int32_t, kBins> kBinLevel = [] {
  std::array<std::int32_t, kBins> t{};
  for (int b = 0; b < kBins; ++b) t[b] = kNormalLevels[kBinCode[b]];
  return t;
}();

// One rounding of r to the levels offset + scale * kNormalLevels (given as
// offset and twice the inverse scale): the sums the least-squares line
// through the chosen levels needs and, unless `bins` is null, each
// coordinate's bin.
struct LevelSums {
  std::int64_t lsum = 0;  // sum of levels
  std::int64_t ll = 0;    // sum of squared levels
  double rl = 0.0;        // sum of r_i * level_i
};

LevelSums round_to_levels_plain(const float* r, std::uint32_t dim, float offset, float inv2, std::uint8_t* bins) {
  LevelSums sums;
  for (std::uint32_t i = 0; i < dim; ++i) {
    const float b = std::clamp(std::floor((r[i] - offset) * inv2) + static_cast<float>(kBins / 2), 0.0f,
                               static_cast<float>(kBins - 1));
    const auto bin = static_cast<std::int32_t>(b);
    if (bins != nullptr) bins[i] = static_cast<std::uint8_t>(bin);
    const std::int32_t l = kBinLevel[bin];
    sums.lsum += l;
    sums.ll += l * l;
    sums.rl += static_cast<double>(r[i]) * l;
  }
  return sums;
}

// The same, eight coordinates at a time (dim a multiple of 8): the bins are
// computed in float lanes and their levels gathered from the table.
__attribute__((target("avx2,fma")))
LevelSums round_to_levels_avx2(const float* r, std::uint32_t dim, float offset, float inv2, std::uint8_t* bins) {
  const __m256 off = _mm256_set1_ps(offset);
  const __m256 inv = _mm256_set1_ps(inv2);
  const __m256 centre = _mm256_set1_ps(static_cast<float>(kBins / 2));
  const __m256 top = _mm256_set1_ps(static_cast<float>(kBins - 1));
  const __m256 zero = _mm256_setzero_ps();
  __m256i lsum = _mm256_setzero_si256();
  __m256i ll = _mm256_setzero_si256();
  __m256 rl = _mm256_setzero_ps();
  for (std::uint32_t i = 0; i < dim; i += 8) {
    const __m256 x = _mm256_loadu_ps(r + i);
    __m256 b = _mm256_add_ps(_mm256_floor_ps(_mm256_mul_ps(_mm256_sub_ps(x, off), inv)), centre);
    b = _mm256_min_ps(_mm256_max_ps(b, zero), top);
    const __m256i bin = _mm256_cvttps_epi32(b);
    const __m256i l = _mm256_i32gather_epi32(kBinLevel.data(), bin, 4);
    lsum = _mm256_add_epi32(lsum, l);
    ll = _mm256_add_epi32(ll, _mm256_mullo_epi32(l, l));
    rl = _mm256_fmadd_ps(x, _mm256_cvtepi32_ps(l), rl);
    // Bins fit a byte: keep the low byte of each 32-bit lane.
    const __m256i bytes = _mm256_shuffle_epi8(
        bin, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1, -1, -1,
                              -1, -1, -1, -1, -1, -1, -1, -1, -1));
    const std::uint32_t low = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 0));
    const std::uint32_t high = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
    if (bins != nullptr) {
      std::memcpy(bins + i, &low, 4);
      std::memcpy(bins + i + 4, &high, 4);
    }
  }
  alignas(32) std::int32_t ls[8], lq[8];
  alignas(32) float rs[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(ls), lsum);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lq), ll);
  _mm256_store_ps(rs, rl);
  LevelSums sums;
  for (int l = 0; l < 8; ++l) {
    sums.lsum += ls[l];
    sums.ll += lq[l];
    sums.rl += rs[l];
  }
  return sums;
}

LevelSums round_to_levels(const float* r, std::uint32_t dim, float offset, float inv2, std::uint8_t* bins) {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2 && dim % 8 == 0) return round_to_levels_avx2(r, dim, offset, inv2, bins);
  return round_to_levels_plain(r, dim, offset, inv2, bins);
}

// The rounding sixteen coordinates at a time, without the table of bins.
// A coordinate's bin is floor(t), t = (r_i - offset) * inv2 in half-units
// of the table, and its code counts the midpoints between levels at or
// below t. The midpoints lie at 0 and at plus and minus 8, 17, 26, 35, 46,
// 59 and 77 half-units, so with c = floor(t) for t >= 0 and -floor(t) - 1
// below, the level is plus or minus kNormalLevels[8 + k], k the number of
// those seven at or below c: the same code as the table's for every t.
constexpr std::array<int, 7> kMidpoints = {8, 17, 26, 35, 46, 59, 77};

// For each group g of four values of c (4 g to 4 g + 3): the midpoints at or
// below 4 g, and in bits 8 up the place in the group of a midpoint inside it
// (4: none).
constexpr std::array<std::int32_t, 32> kGroups = [] {
  std::array<std::int32_t, 32> t{};
  for (int g = 0; g < 32; ++g) {
    int below = 0, inside = 4;
    for (const int m : kMidpoints) {
      if (m <= 4 * g) ++below;
      if (m > 4 * g && m < 4 * g + 4) inside = m - 4 * g;
    }
    t[g] = below | (inside << 8);
  }
  return t;
}();

struct WideLevel {
  __m512i k;     // 0..7, how far from the middle
  __m512i sign;  // all ones below the middle, else zero
};

__attribute__((target("avx512f,avx512dq,fma"), always_inline)) inline WideLevel wide_level(__m512 x, __m512 offset,
                                                                                            __m512 inv2) {
  __m512 t = _mm512_mul_ps(_mm512_sub_ps(x, offset), inv2);
  // The bins' own clamp: past the outermost midpoints every code is the
  // outer one, and a NaN goes to the lowest, as the table's clamp sends it.
  t = _mm512_min_ps(_mm512_max_ps(t, _mm512_set1_ps(-128.0f)), _mm512_set1_ps(127.0f));
  const __m512i bin = _mm512_cvt_roundps_epi32(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512i group_low = _mm512_loadu_si512(kGroups.data());
  const __m512i group_high = _mm512_loadu_si512(kGroups.data() + 16);
  const __m512i sign = _mm512_srai_epi32(bin, 31);
  const __m512i c = _mm512_xor_si512(bin, sign);
  // c is 0..127; its group of four, c / 4, looks up how many midpoints lie
  // at or below the group's start and where in the group the next one lies
  // (at most one does: they are eight or more apart).
  const __m512i entry = _mm512_permutex2var_epi32(group_low, _mm512_srli_epi32(c, 2), group_high);
  const __m512i within = _mm512_and_si512(c, _mm512_set1_epi32(3));
  const __m512i k = _mm512_mask_add_epi32(_mm512_and_si512(entry, _mm512_set1_epi32(255)),
                                          _mm512_cmpge_epi32_mask(within, _mm512_srli_epi32(entry, 8)),
                                          _mm512_and_si512(entry, _mm512_set1_epi32(255)), _mm512_set1_epi32(1));
  return {k, sign};
}

// Up to kCandidates roundings of r at once, each with its own offset and
// scale: each has its own running sums, so their chains of additions
// overlap instead of waiting one after another.
constexpr std::size_t kCandidates = 5;

__attribute__((target("avx512f,avx512dq,fma")))
void round_to_levels_512(const float* r, std::uint32_t dim, std::size_t n, const float* offset, const float* inv2,
                         LevelSums* out) {
  const __m512i magnitude = _mm512_setr_epi32(kNormalLevels[8], kNormalLevels[9], kNormalLevels[10],
                                              kNormalLevels[11], kNormalLevels[12], kNormalLevels[13],
                                              kNormalLevels[14], kNormalLevels[15], 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i squared = _mm512_mullo_epi32(magnitude, magnitude);
  __m512 off[kCandidates], inv[kCandidates];
  __m512i lsum[kCandidates], ll[kCandidates];
  __m256 rl[kCandidates];
  for (std::size_t c = 0; c < kCandidates; ++c) {
    off[c] = _mm512_set1_ps(c < n ? offset[c] : 0.0f);
    inv[c] = _mm512_set1_ps(c < n ? inv2[c] : 0.0f);
    lsum[c] = _mm512_setzero_si512();
    ll[c] = _mm512_setzero_si512();
    rl[c] = _mm256_setzero_ps();
  }
  for (std::uint32_t i = 0; i < dim; i += 16) {
    const __m512 x = _mm512_loadu_ps(r + i);
    const __m256 x_low = _mm512_castps512_ps256(x);
    const __m256 x_high = _mm512_extractf32x8_ps(x, 1);
#pragma GCC unroll 5
    for (std::size_t c = 0; c < kCandidates; ++c) {
      if (c >= n) break;
      const WideLevel w = wide_level(x, off[c], inv[c]);
      const __m512i l =
          _mm512_sub_epi32(_mm512_xor_si512(_mm512_permutexvar_epi32(w.k, magnitude), w.sign), w.sign);
      lsum[c] = _mm512_add_epi32(lsum[c], l);
      ll[c] = _mm512_add_epi32(ll[c], _mm512_permutexvar_epi32(w.k, squared));
      // r . level in eight running sums, eight coordinates after another,
      // as the eight-wide rounding sums them: the same float sums.
      const __m512 lf = _mm512_cvtepi32_ps(l);
      rl[c] = _mm256_fmadd_ps(x_low, _mm512_castps512_ps256(lf), rl[c]);
      rl[c] = _mm256_fmadd_ps(x_high, _mm512_extractf32x8_ps(lf, 1), rl[c]);
    }
  }
  for (std::size_t c = 0; c < n; ++c) {
    alignas(32) float rs[8];
    alignas(64) std::int32_t ls[16], lq[16];
    _mm256_store_ps(rs, rl[c]);
    _mm512_store_si512(ls, lsum[c]);
    _mm512_store_si512(lq, ll[c]);
    LevelSums sums;
    for (int l = 0; l < 16; ++l) {
      sums.lsum += ls[l];
      sums.ll += lq[l];
    }
    for (int l = 0; l < 8; ++l) sums.rl += rs[l];
    out[c] = sums;
  }
}

__attribute__((target("avx512f,avx512dq,fma"), always_inline)) inline __m512i wide_codes(const float* r, __m512 offset,
                                                                                          __m512 inv2) {
  const WideLevel w = wide_level(_mm512_loadu_ps(r), offset, inv2);
  // 8 + k above the middle, 7 - k below.
  return _mm512_xor_si512(_mm512_add_epi32(_mm512_set1_epi32(8), w.k), _mm512_and_si512(w.sign, _mm512_set1_epi32(15)));
}

// The codes of that rounding, packed (dim a multiple of 32).
__attribute__((target("avx512f,avx512dq,fma")))
void write_codes_512(const float* r, std::uint32_t dim, float offset, float inv2, std::uint8_t* code) {
  const __m512 off = _mm512_set1_ps(offset);
  const __m512 inv = _mm512_set1_ps(inv2);
  const std::uint32_t half = dim / 2;
  for (std::uint32_t i = 0; i < half; i += 16) {
    const __m512i packed =
        _mm512_or_si512(wide_codes(r + i, off, inv), _mm512_slli_epi32(wide_codes(r + i + half, off, inv), 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(code + i), _mm512_cvtepi32_epi8(packed));
  }
}

}  // namespace

NearestCentroid::NearestCentroid(std::span<const float> centroids, std::uint32_t dim) : dim_(dim) {
  const std::size_t k = dim == 0 ? 0 : centroids.size() / dim;
  count_ = (k + kPanel - 1) / kPanel * kPanel;
  panels_.assign(count_ * dim, 0.0f);
  norms_ = squared_norms(centroids, dim);
  norms_.resize(count_, std::numeric_limits<float>::infinity());
  for (std::size_t c = 0; c < k; ++c) {
    float* panel = panels_.data() + (c / kPanel) * kPanel * dim;
    for (std::uint32_t j = 0; j < dim; ++j) panel[j * kPanel + c % kPanel] = centroids[c * dim + j];
  }
}

void NearestCentroid::find(std::span<const float> rows, std::uint32_t* out) const {
  if (dim_ == 0) return;
  nearest_rows(rows.data(), rows.size() / dim_, panels_.data(), norms_.data(), count_, dim_, out);
}

void for_row_ranges(std::size_t n, std::size_t chunks, const std::function<void(std::size_t, std::size_t)>& run) {
  // The cores the process may use, not the machine's: pinned to a few, more
  // threads than those only take turns on them, and take them from every
  // other thread of the process meanwhile.
  const std::size_t threads = std::min<std::size_t>({8, proc::usable_cores(), std::max<std::size_t>(1, chunks)});
  if (threads <= 1) {
    run(0, n);
    return;
  }
  std::vector<std::thread> pool;
  const std::size_t per = (n + threads - 1) / threads;
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t begin = std::min(n, t * per);
    pool.emplace_back(run, begin, std::min(n, begin + per));
  }
  run(0, std::min(n, per));
  for (std::thread& t : pool) t.join();
}

Rotation::Rotation(std::uint32_t dim, std::uint64_t seed) : dim_(dim), seed_(seed) {
  block_ = 1;
  while (block_ * 2 <= dim_) block_ *= 2;
  signs_.resize(static_cast<std::size_t>(kRounds) * 2 * dim_);
  std::uint64_t state = seed;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < signs_.size(); ++i) {
    if (i % 64 == 0) bits = splitmix64(state);
    signs_[i] = (bits >> (i % 64)) & 1 ? -1.0f : 1.0f;
  }
}

namespace {

// Whether the rotation of this shape runs in 512-bit registers.
bool rotates_in_registers(std::uint32_t dim, std::uint32_t block) {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  return avx512 && dim == 384 && block == 256;
}

}  // namespace

void Rotation::apply(float* x) const {
  if (dim_ == 0) return;
  if (rotates_in_registers(dim_, block_)) {
    rotate_512<24, 16>(x, signs_.data(), kRounds, false);
  } else {
    rotate(x, dim_, block_, signs_.data(), kRounds, false);
  }
}

void Rotation::invert(float* x) const {
  if (dim_ == 0) return;
  if (rotates_in_registers(dim_, block_)) {
    rotate_512<24, 16>(x, signs_.data(), kRounds, true);
  } else {
    rotate(x, dim_, block_, signs_.data(), kRounds, true);
  }
}

RowCode encode_row_legacy(const float* x, std::uint32_t dim, std::uint8_t* code) {
  const RowCode rc = search_range(x, dim);
  write_codes(x, dim, rc, code);
  return rc;
}

RowCode encode_row(const float* r, const float* centre, std::uint32_t dim, std::uint8_t* code) {
  RowCode rc = search_range(r, dim);
  if (!(rc.scale > 0.0f)) {
    write_codes(r, dim, rc, code);
    return rc;
  }
  // Given the codes, the best scale and offset are a least-squares line fit;
  // with them some codes round differently, so fit twice.
  std::vector<unsigned> q(dim);
  for (int pass = 0; pass < 2; ++pass) {
    double cm = 0.0, rm = 0.0;
    for (std::uint32_t i = 0; i < dim; ++i) {
      q[i] = level(r[i], rc.offset, rc.scale);
      cm += q[i];
      rm += r[i];
    }
    cm /= dim;
    rm /= dim;
    double cc = 0.0, cr = 0.0;
    for (std::uint32_t i = 0; i < dim; ++i) {
      cc += (q[i] - cm) * (q[i] - cm);
      cr += (q[i] - cm) * (r[i] - rm);
    }
    if (!(cc > 0.0) || !(cr > 0.0)) break;
    const double b = cr / cc;
    rc = RowCode{static_cast<float>(b), static_cast<float>(rm - b * cm), 1.0f};
  }
  write_codes(r, dim, rc, code);
  return exact_along(r, centre, dim, code, kUniformLevels, rc);
}

namespace {

// A row's sums in coordinate order, as the row alone would take them, for N
// rows side by side (their chains of additions then overlap).
struct RowStats {
  double sum = 0.0;     // of the coordinates
  double rr = 0.0;      // of their squares
  double mean = 0.0;
  double spread = 0.0;  // root mean square about the mean
};

template <std::size_t N>
void row_stats(const float* const* r, std::uint32_t dim, RowStats* out) {
  double sum[N] = {}, rr[N] = {}, mean[N], spread[N] = {};
  for (std::uint32_t i = 0; i < dim; ++i) {
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 8
    for (std::size_t v = 0; v < N; ++v) {
      sum[v] += r[v][i];
      rr[v] += static_cast<double>(r[v][i]) * r[v][i];
    }
  }
  for (std::size_t v = 0; v < N; ++v) mean[v] = sum[v] / dim;
  for (std::uint32_t i = 0; i < dim; ++i) {
#pragma GCC unroll 8
    for (std::size_t v = 0; v < N; ++v) spread[v] += (r[v][i] - mean[v]) * (r[v][i] - mean[v]);
  }
  for (std::size_t v = 0; v < N; ++v) out[v] = RowStats{sum[v], rr[v], mean[v], std::sqrt(spread[v] / dim)};
}

// The codes of one row with kNormalLevels and the scale and offset they
// were fitted with (before the corrections along r and the centre), into
// `code` and `rc`. false: the row is flat or no fit held, and its codes are
// zero.
bool choose_codes(bool may_be_wide, const float* r, std::uint32_t dim, const RowStats& stats, std::uint8_t* code,
                  RowCode* rc) {
  const double mean = stats.mean, spread = stats.spread, rr = stats.rr, rsum = stats.sum;
  std::memset(code, 0, dim / 2);
  if (!(spread > 0.0)) return false;
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                             __builtin_cpu_supports("fma");
  const bool wide = may_be_wide && avx512 && dim % 32 == 0;
  // Several scales are each refined by passes of rounding and refitting.
  // The scales do not depend on one another, so each pass rounds for all
  // of them at once; the best codes are then chosen in the order one scale
  // after another would meet them (the first of equal angles wins).
  constexpr std::array<double, kCandidates> kFactors = {0.85, 0.92, 1.0, 1.08, 1.16};
  constexpr int kPasses = 3;
  struct Pass {
    bool done = false;
    double cos = 0.0, a = 0.0, b = 0.0;
    float at = 0.0f, inv2 = 0.0f;  // the rounding that gave these codes
  };
  std::array<std::array<Pass, kPasses>, kCandidates> passes{};
  std::array<double, kCandidates> offset, scale;
  std::array<bool, kCandidates> alive;
  for (std::size_t f = 0; f < kCandidates; ++f) {
    // The table's unit is a sixteenth of a standard deviation.
    offset[f] = mean;
    scale[f] = spread * kFactors[f] / 16.0;
    alive[f] = true;
  }
  for (int pass = 0; pass < kPasses; ++pass) {
    std::array<std::size_t, kCandidates> which;
    std::array<float, kCandidates> at, inv2;
    std::size_t n = 0;
    for (std::size_t f = 0; f < kCandidates; ++f) {
      if (!alive[f]) continue;
      which[n] = f;
      at[n] = static_cast<float>(offset[f]);
      inv2[n] = static_cast<float>(2.0 / scale[f]);
      ++n;
    }
    if (n == 0) break;
    std::array<LevelSums, kCandidates> sums;
    if (wide) {
      round_to_levels_512(r, dim, n, at.data(), inv2.data(), sums.data());
    } else {
      for (std::size_t c = 0; c < n; ++c) sums[c] = round_to_levels(r, dim, at[c], inv2[c], nullptr);
    }
    for (std::size_t c = 0; c < n; ++c) {
      const std::size_t f = which[c];
      const auto lsum = static_cast<double>(sums[c].lsum);
      const auto ll = static_cast<double>(sums[c].ll);
      const double rl = sums[c].rl;
      // The least-squares line r ~ b + a * level over these codes.
      const double var = ll - lsum * lsum / dim;
      const double cov = rl - lsum * rsum / dim;
      if (!(var > 0.0) || !(cov > 0.0)) {
        alive[f] = false;
        continue;
      }
      const double a = cov / var;
      const double b = (rsum - a * lsum) / dim;
      const double rh = b * rsum + a * rl;
      const double hh = dim * b * b + 2.0 * a * b * lsum + a * a * ll;
      passes[f][pass] = Pass{true, rh / std::sqrt(rr * hh), a, b, at[c], inv2[c]};
      offset[f] = b;
      scale[f] = a;
    }
  }
  double best_cos = -1.0;
  const Pass* best = nullptr;
  for (const auto& refined : passes) {
    for (const Pass& p : refined) {
      if (p.done && p.cos > best_cos) {
        best_cos = p.cos;
        best = &p;
      }
    }
  }
  if (best == nullptr || !(best->a > 0.0)) return false;
  if (wide) {
    // Rounding again with the winner's offset and scale gives its codes.
    write_codes_512(r, dim, best->at, best->inv2, code);
  } else {
    thread_local std::vector<std::uint8_t> bins;
    bins.resize(dim);
    (void)round_to_levels(r, dim, best->at, best->inv2, bins.data());
    for (std::uint32_t i = 0; i < dim; ++i) pack(code, dim, i, kBinCode[bins[i]]);
  }
  *rc = RowCode{static_cast<float>(best->a), static_cast<float>(best->b), 1.0f};
  return true;
}

// encode_row_normal of N rows side by side: row v of `rows` against
// centre[v] (never null) into code[v] and out[v].
template <std::size_t N>
void encode_rows_normal_n(bool may_be_wide, const float* const* rows, const float* const* centre, std::uint32_t dim,
                          std::uint8_t* const* code, RowCode* out) {
  RowStats stats[N];
  row_stats<N>(rows, dim, stats);
  bool refit[N];
  for (std::size_t v = 0; v < N; ++v) refit[v] = choose_codes(may_be_wide, rows[v], dim, stats[v], code[v], &out[v]);
  RowCode along[N];
  for (std::size_t v = 0; v < N; ++v) along[v] = refit[v] ? out[v] : RowCode{};
  exact_along_rows<N>(rows, centre, dim, code, kNormalLevels, along);
  for (std::size_t v = 0; v < N; ++v) {
    out[v] = refit[v] ? along[v] : RowCode{0.0f, static_cast<float>(stats[v].mean), 1.0f};
  }
}

RowCode encode_row_normal_on(bool may_be_wide, const float* r, const float* centre, std::uint32_t dim,
                             std::uint8_t* code) {
  const float* c = centre != nullptr ? centre : no_centre(dim);
  RowCode rc;
  encode_rows_normal_n<1>(may_be_wide, &r, &c, dim, &code, &rc);
  return rc;
}

}  // namespace

RowCode encode_row_normal(const float* r, const float* centre, std::uint32_t dim, std::uint8_t* code) {
  return encode_row_normal_on(true, r, centre, dim, code);
}

RowCode encode_row_normal_portable(const float* r, const float* centre, std::uint32_t dim, std::uint8_t* code) {
  return encode_row_normal_on(false, r, centre, dim, code);
}

void encode_rows_normal(const float* rows, std::size_t n, std::uint32_t dim, const float* const* centres,
                        std::uint8_t* const* codes, RowCode* out) {
  constexpr std::size_t kSide = 4;
  const float* row[kSide];
  const float* centre[kSide];
  std::size_t i = 0;
  for (; i + kSide <= n; i += kSide) {
    for (std::size_t v = 0; v < kSide; ++v) {
      row[v] = rows + (i + v) * dim;
      centre[v] = centres[i + v] != nullptr ? centres[i + v] : no_centre(dim);
    }
    encode_rows_normal_n<kSide>(true, row, centre, dim, codes + i, out + i);
  }
  for (; i < n; ++i) out[i] = encode_row_normal(rows + i * dim, centres[i], dim, codes[i]);
}

void decode_row(const std::uint8_t* code, std::uint32_t dim, RowCode rc, const LevelTable& levels, float* out) {
  for (std::uint32_t i = 0; i < dim; ++i) out[i] = rc.offset + rc.scale * static_cast<float>(levels[unpack(code, dim, i)]);
}

std::vector<float> fit_centroids(std::span<const float> data, std::uint32_t dim, std::size_t k, std::uint64_t seed) {
  const std::size_t n = data.size() / dim;
  k = std::min(k, n);
  if (k == 0) return {};
  // A seeded partial shuffle picks k distinct rows to start from.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t j = i + static_cast<std::size_t>(splitmix64(state) % (n - i));
    std::swap(order[i], order[j]);
  }
  std::vector<float> centroids(k * dim);
  for (std::size_t c = 0; c < k; ++c) {
    std::memcpy(centroids.data() + c * dim, data.data() + order[c] * dim, dim * sizeof(float));
  }

  std::vector<std::uint32_t> assign(n);
  std::vector<double> sums(k * dim);
  std::vector<std::size_t> counts(k);
  for (int it = 0; it < kLloydIterations; ++it) {
    assign_rows(data.data(), n, centroids, dim, assign.data());
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = assign[i];
      ++counts[c];
      for (std::uint32_t j = 0; j < dim; ++j) sums[c * dim + j] += data[i * dim + j];
    }
    for (std::size_t c = 0; c < k; ++c) {
      // An empty cluster keeps its centroid: it costs a little search time
      // and nothing else.
      if (counts[c] == 0) continue;
      for (std::uint32_t j = 0; j < dim; ++j) {
        centroids[c * dim + j] = static_cast<float>(sums[c * dim + j] / static_cast<double>(counts[c]));
      }
    }
  }
  return centroids;
}

void centroid_dots(const float* x, std::span<const float> centroids, std::uint32_t dim, float* out) {
  dots(x, centroids.data(), centroids.size() / dim, dim, out);
}

std::vector<std::uint32_t> nearest_centroids(std::span<const float> rows, std::span<const float> centroids,
                                             std::uint32_t dim) {
  std::vector<std::uint32_t> out(rows.size() / dim);
  assign_rows(rows.data(), out.size(), centroids, dim, out.data());
  return out;
}

}  // namespace tamrow::retrieval::tvim
