#include "ml/model.hpp"

namespace tamrow::ml {

MlResult<std::vector<Vector>> Embedder::embed_documents(std::span<const std::string> texts) const {
  return embed(texts);
}

MlResult<std::vector<Vector>> Embedder::embed_queries(std::span<const std::string> texts) const {
  return embed(texts);
}

}  // namespace tamrow::ml
