/*
 * Ranks a library's entries against a query by comparing its embedding with each entry's stored
 * vector, with no index in between, and separately pulls the first long text passage out of an
 * entry's OCR pages. The two functions share no state and read the files again on each call. The
 * search reports a failed read as an error for the whole call, while the OCR lookup answers
 * nullopt whatever went wrong.
 */
#include "rag/library_search.hpp"

#include "cite/embeddings/embeddings.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tamrow::rag {

Res<std::vector<EntryHit>> search_library_embeddings(const fs::Path& library, const ml::Embedder& embedder,
                                                     const std::string& query, std::size_t k) {
  auto keys = cite::list_entry_keys(library);
  if (!keys) return failf("list: {}", keys.error().message());
  const std::string texts[] = {query};
  auto q = embedder.embed_queries(texts);
  if (!q) return failf("embed query: {}", q.error().message());
  if (q->empty()) return failf("embed query: embedder returned no vector");
  const std::vector<float>& qv = q->front();

  std::vector<EntryHit> hits;
  for (const std::string& key : *keys) {
    auto entry = cite::load_entry(library, key);
    if (!entry) return failf("read {}: {}", key, entry.error().message());
    // Vectors of different models are not comparable. Skipping before the read also means such an
    // entry needs no embedding file.
    if (entry->embeddings.model_name != embedder.model_name() || entry->embeddings.dim == 0) continue;
    auto vec = cite::read_entry_embedding_file(library / "embeddings" / (key + ".bin"));
    if (!vec) return failf("read embedding of {}: {}", key, vec.error().message());
    if (vec->size() != qv.size()) continue;
    hits.push_back(EntryHit{key, entry->metadata.title, entry->metadata.doi, ml::cosine_similarity(qv, *vec)});
  }
  // Equal scores fall back to the key, so the cut below is repeatable: b 0.8, a 0.8, c 0.9 sort as
  // c, a, b, and k = 2 keeps c and a.
  std::stable_sort(hits.begin(), hits.end(), [](const EntryHit& a, const EntryHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.key < b.key;
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

std::optional<std::string> load_ocr_blocks_jsonl(const fs::Path& library, std::string_view key) {
  auto bytes = fs::read_file(library / "ocr" / (std::string(key) + ".jsonl"));
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view content = *bytes;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < content.size();) {
    std::size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view line = content.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  // Pages are parsed one at a time, so a malformed page ends the lookup only if no earlier page
  // had a match.
  for (std::size_t i = 1; i < lines.size(); ++i) {  // the first line is the header
    auto page = json::parse(lines[i]);
    if (!page || !page->is_object()) return std::nullopt;
    auto blocks = page->find("blocks");
    if (blocks == page->end() || !blocks->is_array()) return std::nullopt;
    for (const auto& b : *blocks) {
      if (!b.is_object()) continue;
      auto kind = b.find("kind");
      auto body = b.find("text");
      if (kind == b.end() || body == b.end() || !kind->is_string() || !body->is_string()) continue;
      if (kind->get<std::string>() != "text") continue;
      const auto& t = body->get_ref<const std::string&>();
      // The size is in bytes: 100 two-byte characters are enough. The return copies the text out
      // before `page` is destroyed.
      if (t.size() >= 200) return t;
    }
  }
  return std::nullopt;
}

}  // namespace tamrow::rag
