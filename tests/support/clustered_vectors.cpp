/*
 * Builds seeded sets of unit vectors with queries, and scores a search against the exact answer.
 * The clustered set fixes a basis, a mean and the centres first, then draws vectors around the
 * centres, then queries around stored vectors or centres. One generator feeds each of these steps
 * in turn, so adding or moving a draw changes everything after it. The exact search compares each
 * query with every vector, and its lists are the reference for the recall figure.
 */
#include "support/clustered_vectors.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_set>

namespace tamrow::testing {

namespace {

void normalise(float* x, std::size_t dim) {
  double s = 0.0;
  for (std::size_t j = 0; j < dim; ++j) s += static_cast<double>(x[j]) * x[j];
  // The floor keeps an all-zero row from dividing by zero: the factor becomes 1e15 and the row
  // stays zero.
  const auto inv = static_cast<float>(1.0 / std::sqrt(std::max(s, 1e-30)));
  for (std::size_t j = 0; j < dim; ++j) x[j] *= inv;
}

// Gram-Schmidt on standard normal rows: a random orthonormal basis.
std::vector<double> random_basis(std::size_t dim, std::mt19937_64& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> b(dim * dim);
  for (double& v : b) v = normal(rng);
  for (std::size_t i = 0; i < dim; ++i) {
    double* row = b.data() + i * dim;
    // The second pass removes what rounding left of the earlier rows after the first; with one
    // pass the rows would drift away from being orthogonal. The rows before i are already of unit
    // length, so the dot product is the whole projection.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t p = 0; p < i; ++p) {
        const double* prev = b.data() + p * dim;
        double d = 0.0;
        for (std::size_t j = 0; j < dim; ++j) d += row[j] * prev[j];
        for (std::size_t j = 0; j < dim; ++j) row[j] -= d * prev[j];
      }
    }
    double s = 0.0;
    for (std::size_t j = 0; j < dim; ++j) s += row[j] * row[j];
    for (std::size_t j = 0; j < dim; ++j) row[j] /= std::sqrt(s);
  }
  return b;
}

// Holds the fixed part of the distribution, the basis and the scale of each axis. Drawing changes
// only the caller's generator, so one object serves centres, vectors and queries alike.
class Shapes {
 public:
  Shapes(std::size_t dim, std::mt19937_64& rng) : dim_(dim), basis_(random_basis(dim, rng)), root_(dim) {
    // The scale is the square root of the variance: axis 0 gets 1 and axis 3 gets 0.5, a quarter
    // of the variance.
    for (std::size_t i = 0; i < dim; ++i) root_[i] = 1.0 / std::sqrt(static_cast<double>(i + 1));
  }
  // A unit direction with the decaying spectrum, written to out.
  void draw(std::mt19937_64& rng, float* out) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> acc(dim_, 0.0);
    for (std::size_t i = 0; i < dim_; ++i) {
      // Each axis gets its own random weight and its basis row is added in, so one draw costs dim
      // * dim steps.
      const double c = root_[i] * normal(rng);
      const double* row = basis_.data() + i * dim_;
      for (std::size_t j = 0; j < dim_; ++j) acc[j] += c * row[j];
    }
    for (std::size_t j = 0; j < dim_; ++j) out[j] = static_cast<float>(acc[j]);
    normalise(out, dim_);
  }

 private:
  std::size_t dim_;
  std::vector<double> basis_;
  std::vector<double> root_;
};

}  // namespace

VectorSet clustered_vectors(std::size_t n, std::size_t queries, std::size_t dim, std::size_t clusters,
                            std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Shapes shapes(dim, rng);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> mean(dim);
  for (float& v : mean) v = static_cast<float>(normal(rng));
  normalise(mean.data(), dim);

  std::vector<float> centres(clusters * dim);
  std::vector<float> shape(dim);
  for (std::size_t c = 0; c < clusters; ++c) {
    shapes.draw(rng, shape.data());
    // Centres are not normalised. If mean and shape were orthogonal, the length would be
    // sqrt(0.3025 + 0.4225), about 0.85.
    for (std::size_t j = 0; j < dim; ++j) centres[c * dim + j] = 0.55f * mean[j] + 0.65f * shape[j];
  }
  std::vector<double> weights(clusters);
  for (std::size_t c = 0; c < clusters; ++c) weights[c] = 1.0 / static_cast<double>(c + 1);
  // The distribution scales the weights itself: three clusters weigh 1, 1/2 and 1/3, so the first
  // gets 6/11 of the draws.
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::uniform_real_distribution<float> spread(0.6f, 1.4f);

  VectorSet set;
  set.dim = dim;
  set.vectors.resize(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = pick(rng);
    shapes.draw(rng, shape.data());
    // Between 0.18 and 0.42, drawn per vector, so members lie at different distances from their
    // centre.
    const float u = 0.3f * spread(rng);
    float* x = set.vectors.data() + i * dim;
    for (std::size_t j = 0; j < dim; ++j) x[j] = centres[c * dim + j] + u * shape[j];
    normalise(x, dim);
  }
  set.queries.resize(queries * dim);
  // With no stored vectors n - 1 would wrap around to a huge bound. The range 0 to 0 is valid and
  // is never drawn from, since a paraphrase needs n > 0.
  std::uniform_int_distribution<std::size_t> stored(0, n == 0 ? 0 : n - 1);
  for (std::size_t q = 0; q < queries; ++q) {
    const bool paraphrase = q % 2 == 0 && n > 0;
    const float* base = paraphrase ? set.vectors.data() + stored(rng) * dim : centres.data() + pick(rng) * dim;
    shapes.draw(rng, shape.data());
    const float amount = paraphrase ? 0.15f : 0.1f;
    float* y = set.queries.data() + q * dim;
    for (std::size_t j = 0; j < dim; ++j) y[j] = base[j] + amount * shape[j];
    normalise(y, dim);
  }
  return set;
}

VectorSet random_vectors(std::size_t n, std::size_t queries, std::size_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  VectorSet set;
  set.dim = dim;
  set.vectors.resize(n * dim);
  set.queries.resize(queries * dim);
  // The vectors are filled before the queries, so for one seed they stay the same whatever number
  // of queries is asked for.
  for (std::vector<float>* rows : {&set.vectors, &set.queries}) {
    for (float& v : *rows) v = normal(rng);
    for (std::size_t i = 0; i < rows->size() / dim; ++i) normalise(rows->data() + i * dim, dim);
  }
  return set;
}

std::vector<std::vector<std::uint64_t>> exact_top_k(const VectorSet& set, std::size_t k) {
  const std::size_t n = set.size(), dim = set.dim;
  std::vector<std::vector<std::uint64_t>> out;
  // Reused between queries: sorting mixes up the rows, but each entry is rewritten, id included,
  // before the next sort.
  std::vector<std::pair<float, std::uint64_t>> scores(n);
  for (std::size_t q = 0; q < set.query_count(); ++q) {
    const float* y = set.queries.data() + q * dim;
    for (std::size_t i = 0; i < n; ++i) {
      const float* x = set.vectors.data() + i * dim;
      double s = 0.0;
      for (std::size_t j = 0; j < dim; ++j) s += static_cast<double>(x[j]) * y[j];
      // The negated product makes ascending order put the best first, with ties going to the lower
      // id: products 0.9, 0.2, 0.9 and k = 2 give ids 0 and 2.
      scores[i] = {static_cast<float>(-s), i};
    }
    const std::size_t top = std::min(k, n);
    std::partial_sort(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(top), scores.end());
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < top; ++i) ids.push_back(scores[i].second);
    out.push_back(std::move(ids));
  }
  return out;
}

double recall_at_k(const std::vector<std::vector<std::uint64_t>>& exact,
                   const std::vector<std::vector<std::uint64_t>>& found, std::size_t k) {
  if (exact.empty()) return 0.0;
  double sum = 0.0;
  for (std::size_t q = 0; q < exact.size() && q < found.size(); ++q) {
    // Entries beyond k do not count, and the order within the first k makes no difference.
    const std::size_t take = std::min(k, found[q].size());
    const std::unordered_set<std::uint64_t> got(found[q].begin(), found[q].begin() + static_cast<std::ptrdiff_t>(take));
    std::size_t hit = 0;
    for (std::size_t i = 0; i < std::min(k, exact[q].size()); ++i) hit += got.count(exact[q][i]);
    sum += static_cast<double>(hit) / static_cast<double>(std::min(k, exact[q].size()));
  }
  // Dividing by the number of exact lists makes a query without a found list count as zero: with k
  // = 2, one list of two holding half its answers gives 0.5 / 2 = 0.25.
  return sum / static_cast<double>(exact.size());
}

}  // namespace tamrow::testing
