#pragma once
// Seeded sets of unit vectors shaped like sentence embeddings, for the
// dense store's tests and benchmark: isotropic random vectors are the easy
// case for a quantiser, real embeddings are clustered and anisotropic.
//
// The clustered set: a random orthonormal basis B and a spectrum
// lambda_i = 1 / i (i = 1..dim) give the "shape" of a random direction,
// B (sqrt(lambda) * g) normalised, with g standard normal. A shared mean
// direction m (unit) is common to everything. There are `clusters`
// centres, m * 0.55 + shape * 0.65; cluster j is drawn with weight 1 / j
// (Zipf sizes). A vector is its centre + shape * 0.3 * u, u uniform in
// [0.6, 1.4], normalised. Queries alternate: even ones paraphrase a stored
// vector (the vector + shape * 0.15), odd ones ask about a topic (a
// cluster's centre + shape * 0.1), each normalised. The mean cosine of two
// stored vectors is about 0.39.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamrow::testing {

struct VectorSet {
  std::size_t dim = 0;
  std::vector<float> vectors;  // n x dim, row-major
  std::vector<float> queries;  // q x dim
  std::size_t size() const { return dim == 0 ? 0 : vectors.size() / dim; }
  std::size_t query_count() const { return dim == 0 ? 0 : queries.size() / dim; }
};

VectorSet clustered_vectors(std::size_t n, std::size_t queries, std::size_t dim, std::size_t clusters,
                            std::uint64_t seed);
// Independent standard normal vectors, normalised; queries likewise.
VectorSet random_vectors(std::size_t n, std::size_t queries, std::size_t dim, std::uint64_t seed);

// For each query, the ids (row numbers) of its k largest inner products,
// best first: the exact answer a quantised search is measured against.
std::vector<std::vector<std::uint64_t>> exact_top_k(const VectorSet& set, std::size_t k);

// The mean share of the exact top k found among the first k of `found`
// (one list per query).
double recall_at_k(const std::vector<std::vector<std::uint64_t>>& exact,
                   const std::vector<std::vector<std::uint64_t>>& found, std::size_t k);

}  // namespace tamrow::testing
