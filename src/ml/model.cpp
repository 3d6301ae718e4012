/*
 * Compares vectors by angle and gives embedders one shared path for documents and queries unless
 * they override it.
 */
#include "ml/model.hpp"

#include <algorithm>
#include <cmath>

namespace tamrow::ml {

float cosine_similarity(const Vector& a, const Vector& b) {
  const std::size_t m = std::min(a.size(), b.size());
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < m; ++i) {
    dot += double(a[i]) * double(b[i]);
    na += double(a[i]) * double(a[i]);
    nb += double(b[i]) * double(b[i]);
  }
  // The negated tests also catch NaN, which would pass na <= 0.
  if (!(na > 0) || !(nb > 0)) return 0;
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

MlResult<std::vector<Vector>> Embedder::embed_documents(std::span<const std::string> texts) const {
  return embed(texts);
}

MlResult<std::vector<Vector>> Embedder::embed_queries(std::span<const std::string> texts) const {
  return embed(texts);
}

}  // namespace tamrow::ml
