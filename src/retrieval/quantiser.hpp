#pragma once
// The arithmetic of the 4-bit codes: a fixed orthogonal rotation, centroids
// fitted to the stored vectors, and the encoding of one vector as 4-bit codes
// with a scale and an offset.
//
// Sentence embeddings are clustered and share a common direction, so two
// neighbours differ in a small part of their length. Quantising each vector
// whole spends the 16 levels on what all vectors share; quantising its
// difference from the nearest centroid spends them on what tells neighbours
// apart. The rotation spreads that difference evenly over the coordinates
// (no single coordinate then sets the step of all the others), and each
// vector's scale is corrected so that its inner products are not biased
// towards zero by the rounding.

#include "retrieval/scan.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tamrow::retrieval::tvim {

// An orthogonal map of R^dim made of sign flips and Walsh-Hadamard
// transforms over the largest power-of-two block at the front and at the
// back of the vector, three rounds, drawn from a 64-bit seed. Exact integer
// choices only, so the same seed gives the same rotation on every build.
class Rotation {
 public:
  Rotation() = default;
  Rotation(std::uint32_t dim, std::uint64_t seed);

  std::uint64_t seed() const { return seed_; }
  // x -> R x in place (x has dim values).
  void apply(float* x) const;
  // x -> R^T x in place.
  void invert(float* x) const;

 private:
  std::uint32_t dim_ = 0;
  std::uint32_t block_ = 0;  // largest power of two not above dim
  std::uint64_t seed_ = 0;
  std::vector<float> signs_;  // kRounds * 2 * dim values of +-1
};

// The value of each code. The first two file formats spread the 16 levels
// evenly (the code is its own value). The current one places them where a
// normally distributed coordinate needs them: sixteen times the levels of
// the 16-level quantiser of a standard normal variable with the least mean
// squared error (Lloyd and Max's), rounded to integers so that the scan can
// stay in integer arithmetic. A rotated residual's coordinates are close to
// normal, and on them these levels leave about a fifth less squared error
// than evenly spread ones for the same four bits.
inline constexpr LevelTable kUniformLevels = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
inline constexpr LevelTable kNormalLevels = {-44, -33, -26, -20, -15, -11, -6, -2, 2, 6, 11, 15, 20, 26, 33, 44};

// Per-vector parameters: the vector is approximately weight * centre +
// (offset + scale * levels[code_i])_i, in the space the codes were made in.
struct RowCode {
  float scale = 0.0f;
  float offset = 0.0f;
  float weight = 1.0f;
};

// The encoding of the first file format: the vector's own minimum to maximum,
// narrowed toward its centre while that lowers the squared error. Kept so
// that indexes written with it go on scoring as they did.
RowCode encode_row_legacy(const float* x, std::uint32_t dim, std::uint8_t* code);

// The encoding of `r`, the residual of a rotated vector from `centre`: the
// range search above, then a least-squares refit of scale and offset to the
// chosen codes. Rounding leaves the reconstruction r_hat short along r and
// slightly off along the centre, by amounts that vary from vector to
// vector; so r_hat's scale and the centre's weight are then set so that the
// reconstruction's inner products with r and with the centre are exact.
// Queries lie mostly in those two directions (the centre of their topic and
// what sets one passage apart within it), so what error is left lies mostly
// where they do not look.
RowCode encode_row(const float* r, const float* centre, std::uint32_t dim, std::uint8_t* code);

// The encoding with kNormalLevels, of the same residual as encode_row and
// with the same corrections along r and the centre. Its scale and offset
// are chosen per vector for the codes' angle to r, not for their range:
// after the corrections, what is left of the error is the part of r_hat at
// right angles to r, and its length (tan of that angle) is what moves a
// score. Several scales around the residual's own spread are each refined
// by alternating rounding and a least-squares refit, and the codes with the
// smallest angle are kept.
RowCode encode_row_normal(const float* r, const float* centre, std::uint32_t dim, std::uint8_t* code);
// The same encoding without 512-bit vectors, as a processor without them
// computes it; the two give the same bytes.
RowCode encode_row_normal_portable(const float* r, const float* centre, std::uint32_t dim, std::uint8_t* code);
// encode_row_normal of the n rows of `rows` (n x dim), row i against
// centres[i] (null for none) into codes[i] and out[i]: the same bytes, with
// the sums along a few rows taken side by side so that they overlap.
void encode_rows_normal(const float* rows, std::size_t n, std::uint32_t dim, const float* const* centres,
                        std::uint8_t* const* codes, RowCode* out);

// Reads the codes of one vector back (dim values), without the centre.
void decode_row(const std::uint8_t* code, std::uint32_t dim, RowCode rc, const LevelTable& levels, float* out);

// k-means on the rows of `data` (n x dim), `k` centroids, a fixed number of
// Lloyd iterations from a seeded pick of distinct rows. Returns k x dim.
std::vector<float> fit_centroids(std::span<const float> data, std::uint32_t dim, std::size_t k, std::uint64_t seed);

// out[c] = <x, centroid c> for each of the k rows of `centroids`.
void centroid_dots(const float* x, std::span<const float> centroids, std::uint32_t dim, float* out);

// The nearest (L2) of a set of centroids to many rows, ties to the lower
// index. The centroids are laid out once, in panels of sixteen with their
// coordinates interleaved, so that a few rows at a time meet sixteen
// centroids in vector registers: the search is then a matrix product bound
// by arithmetic rather than by loads.
class NearestCentroid {
 public:
  NearestCentroid(std::span<const float> centroids, std::uint32_t dim);
  // out[i] = the nearest centroid of row i of `rows` (a multiple of dim
  // values); there must be at least one centroid.
  void find(std::span<const float> rows, std::uint32_t* out) const;

 private:
  std::uint32_t dim_ = 0;
  std::size_t count_ = 0;       // centroids, padded up to whole panels
  std::vector<float> panels_;   // count_ x dim_, panel by panel
  std::vector<float> norms_;    // squared norms, +inf for the padding so it never wins
};

// For each row of `rows` (n x dim), the index of the nearest (L2) of
// `centroids` (k x dim, k > 0); ties go to the lower index.
std::vector<std::uint32_t> nearest_centroids(std::span<const float> rows, std::span<const float> centroids,
                                             std::uint32_t dim);

// Calls run(begin, end) on contiguous ranges covering rows [0, n): as many
// ranges as `chunks` asks for, at most eight and at most the cores the
// process may use (proc::usable_cores), the first on the calling thread.
// Each row may write only its own output, since the ranges run at once.
void for_row_ranges(std::size_t n, std::size_t chunks, const std::function<void(std::size_t, std::size_t)>& run);

}  // namespace tamrow::retrieval::tvim
