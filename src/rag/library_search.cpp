#include "rag/library_search.hpp"

#include "cite/embeddings/embeddings.hpp"
#include "cite/library/entry_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tamrow::rag {

namespace {

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0.0f;
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

}  // namespace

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
    if (entry->embeddings.model_name != embedder.model_name() || entry->embeddings.dim == 0) continue;
    auto vec = cite::read_entry_embedding_file(library / "embeddings" / (key + ".bin"));
    if (!vec) return failf("read embedding of {}: {}", key, vec.error().message());
    if (vec->size() != qv.size()) continue;
    hits.push_back(EntryHit{key, entry->metadata.title, entry->metadata.doi, cosine(qv, *vec)});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const EntryHit& a, const EntryHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.key < b.key;
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace tamrow::rag
