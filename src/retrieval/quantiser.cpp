#include "retrieval/quantiser.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>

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

// In-place orthonormal Walsh-Hadamard transform of n (a power of two) values.
void hadamard(float* x, std::uint32_t n) {
  for (std::uint32_t len = 1; len < n; len <<= 1) {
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

void flip(float* x, const float* signs, std::uint32_t dim) {
  for (std::uint32_t i = 0; i < dim; ++i) x[i] *= signs[i];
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

// Squared distances' varying part, |c|^2 - 2 <x, c>, of one row to k
// centroids.
void centroid_scores(const float* x, const float* centroids, const float* norms, std::size_t k, std::uint32_t dim,
                     float* out) {
  dots(x, centroids, k, dim, out);
  for (std::size_t c = 0; c < k; ++c) out[c] = norms[c] - 2.0f * out[c];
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

std::uint32_t nearest(const float* x, std::span<const float> centroids, const std::vector<float>& norms,
                      std::uint32_t dim, std::vector<float>& scratch) {
  const std::size_t k = norms.size();
  scratch.resize(k);
  centroid_scores(x, centroids.data(), norms.data(), k, dim, scratch.data());
  return static_cast<std::uint32_t>(std::min_element(scratch.begin(), scratch.end()) - scratch.begin());
}

// The nearest centroid of each of n rows into out, the rows split over up to
// eight threads when there are enough of them to pay for the threads.
void assign_rows(const float* rows, std::size_t n, std::span<const float> centroids, std::uint32_t dim,
                 std::uint32_t* out) {
  const std::vector<float> norms = squared_norms(centroids, dim);
  auto run = [&](std::size_t begin, std::size_t end) {
    std::vector<float> scratch;
    for (std::size_t i = begin; i < end; ++i) out[i] = nearest(rows + i * dim, centroids, norms, dim, scratch);
  };
  const std::size_t work = n * norms.size();
  for_row_ranges(n, work / (1u << 18), run);
}


// With h the reconstruction of r from `code` and c the centre, find f and g
// with
//   <r, f h + g c> = <r, r>   and   <c, f h + g c> = <c, r>,
// then store f h and the weight 1 + g of the centre.
RowCode exact_along(const float* r, const float* centre, std::uint32_t dim, const std::uint8_t* code,
                    const LevelTable& levels, RowCode rc) {
  double rh = 0.0, rr = 0.0, rc_ = 0.0, ch = 0.0, cc = 0.0;
  for (std::uint32_t i = 0; i < dim; ++i) {
    const double h = static_cast<double>(rc.offset) + static_cast<double>(rc.scale) * levels[unpack(code, dim, i)];
    const double c = centre != nullptr ? centre[i] : 0.0;
    rh += r[i] * h;
    rr += static_cast<double>(r[i]) * r[i];
    rc_ += r[i] * c;
    ch += c * h;
    cc += c * c;
  }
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

// The nearest entry of kNormalLevels to u (in the table's units). Every
// midpoint between two neighbouring levels is a multiple of one half, so
// the half-unit bin of u decides it; the bins' answers are worked out once.
std::uint8_t nearest_normal_level(double u) {
  constexpr int kBins = 200;  // half-units from -50 to 50; beyond, the outer levels
  static const std::array<std::uint8_t, kBins> table = [] {
    std::array<std::uint8_t, kBins> t{};
    for (int b = 0; b < kBins; ++b) {
      const double centre = (b - kBins / 2 + 0.5) / 2.0;
      std::uint8_t best = 0;
      for (std::uint8_t l = 1; l < 16; ++l) {
        if (std::fabs(centre - kNormalLevels[l]) < std::fabs(centre - kNormalLevels[best])) best = l;
      }
      t[b] = best;
    }
    return t;
  }();
  const double bin = std::floor(2.0 * u) + kBins / 2;
  return table[static_cast<std::size_t>(std::clamp(bin, 0.0, static_cast<double>(kBins - 1)))];
}

}  // namespace

void for_row_ranges(std::size_t n, std::size_t chunks, const std::function<void(std::size_t, std::size_t)>& run) {
  const std::size_t threads =
      std::min<std::size_t>({8, std::max(1u, std::thread::hardware_concurrency()), std::max<std::size_t>(1, chunks)});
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

void Rotation::apply(float* x) const {
  if (dim_ == 0) return;
  for (int r = 0; r < kRounds; ++r) {
    flip(x, signs_.data() + (2 * r) * dim_, dim_);
    hadamard(x, block_);
    flip(x, signs_.data() + (2 * r + 1) * dim_, dim_);
    hadamard(x + (dim_ - block_), block_);
  }
}

void Rotation::invert(float* x) const {
  if (dim_ == 0) return;
  // Each step is its own inverse; undo them in reverse order.
  for (int r = kRounds - 1; r >= 0; --r) {
    hadamard(x + (dim_ - block_), block_);
    flip(x, signs_.data() + (2 * r + 1) * dim_, dim_);
    hadamard(x, block_);
    flip(x, signs_.data() + (2 * r) * dim_, dim_);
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

RowCode encode_row_normal(const float* r, const float* centre, std::uint32_t dim, std::uint8_t* code) {
  double mean = 0.0;
  for (std::uint32_t i = 0; i < dim; ++i) mean += r[i];
  mean /= dim;
  double spread = 0.0;
  for (std::uint32_t i = 0; i < dim; ++i) spread += (r[i] - mean) * (r[i] - mean);
  spread = std::sqrt(spread / dim);
  std::memset(code, 0, dim / 2);
  if (!(spread > 0.0)) return RowCode{0.0f, static_cast<float>(mean), 1.0f};

  double rr = 0.0, rsum = 0.0;
  for (std::uint32_t i = 0; i < dim; ++i) {
    rr += static_cast<double>(r[i]) * r[i];
    rsum += r[i];
  }
  std::vector<std::uint8_t> q(dim), best(dim);
  double best_cos = -1.0, best_offset = mean, best_scale = 0.0;
  // The table's unit is a sixteenth of a standard deviation.
  for (const double factor : {0.85, 0.92, 1.0, 1.08, 1.16}) {
    double offset = mean, scale = spread * factor / 16.0;
    for (int pass = 0; pass < 3; ++pass) {
      double lsum = 0.0, ll = 0.0, rl = 0.0;
      const double inv = 1.0 / scale;
      for (std::uint32_t i = 0; i < dim; ++i) {
        q[i] = nearest_normal_level((r[i] - offset) * inv);
        const double l = kNormalLevels[q[i]];
        lsum += l;
        ll += l * l;
        rl += r[i] * l;
      }
      // The least-squares line r ~ b + a * level over these codes.
      const double var = ll - lsum * lsum / dim;
      const double cov = rl - lsum * rsum / dim;
      if (!(var > 0.0) || !(cov > 0.0)) break;
      const double a = cov / var;
      const double b = (rsum - a * lsum) / dim;
      const double rh = b * rsum + a * rl;
      const double hh = dim * b * b + 2.0 * a * b * lsum + a * a * ll;
      const double cos = rh / std::sqrt(rr * hh);
      if (cos > best_cos) {
        best_cos = cos;
        best_offset = b;
        best_scale = a;
        best = q;
      }
      offset = b;
      scale = a;
    }
  }
  if (!(best_scale > 0.0)) return RowCode{0.0f, static_cast<float>(mean), 1.0f};
  for (std::uint32_t i = 0; i < dim; ++i) pack(code, dim, i, best[i]);
  return exact_along(r, centre, dim, code, kNormalLevels,
                     RowCode{static_cast<float>(best_scale), static_cast<float>(best_offset), 1.0f});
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
