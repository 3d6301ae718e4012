#pragma once
// Semantic search over the library's own per-entry vectors
// (`<library>/embeddings/<key>.bin`), the store `cite embed` writes.

#include "base/files.hpp"
#include "base/result.hpp"
#include "ml/model.hpp"

#include <optional>
#include <string>
#include <string_view>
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

// A representative passage of the entry's transcript
// (`<library>/ocr/<key>.jsonl`): the first text block of at least 200 bytes,
// pages in order. Nothing when there is no readable UTF-8 transcript, when
// no block qualifies, or when a page line read before the answer is
// malformed (not JSON, not an object, no `blocks` list).
std::optional<std::string> load_ocr_blocks_jsonl(const fs::Path& library, std::string_view key);

}  // namespace tamrow::rag
