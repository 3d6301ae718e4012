#pragma once
// Semantic search over the library's own per-entry vectors
// (`<library>/embeddings/<key>.bin`), the store `cite embed` writes.

#include "base/files.hpp"
#include "base/result.hpp"
#include "ml/model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tamrow::rag {

struct EntryHit {
  std::string key;
  std::string title;
  std::optional<std::string> doi;
  float score = 0.0f;  // cosine similarity
};

// Embeds the query and ranks every entry whose recorded vector was made by
// the same model (entries never embedded, or embedded by another model, are
// left out: their scores would not compare). Best first, equal scores by
// key; at most k.
Res<std::vector<EntryHit>> search_library_embeddings(const fs::Path& library, const ml::Embedder& embedder,
                                                     const std::string& query, std::size_t k);

}  // namespace tamrow::rag
