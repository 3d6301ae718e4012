/*
 * Renders an entry's note, embeds the text drawn from it and answers a stamp describing the
 * vector. Comparing the entry's present stamp with the digest of the current text and the model's
 * name decides whether the model runs at all. The entry is taken const, so a new stamp takes
 * effect only once the caller stores it.
 */
#include "cite/ingest/summary.hpp"

#include "cite/embeddings/embeddings.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/render/summaries.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>

namespace tamrow::cite::ingest {

namespace {

CiteError embedder_failed(std::string detail) { return CiteError{cite_error::AuditFailed{"embedder", std::move(detail)}}; }

}  // namespace

bool embedding_is_current(const Embeddings& stamp, std::string_view digest, std::string_view model_name) {
  // A dim of 0 never counts as current, so such a stamp leads to a new embedding even when digest
  // and model agree.
  return stamp.sha256 == digest && stamp.model_name == model_name && stamp.dim != 0;
}

CiteResult<Embeddings> embed_library_entry(const std::filesystem::path& library, const Entry& entry,
                                           std::string_view text, const ml::Embedder& embedder) {
  const std::string search = entry_search_text(entry, text);
  const std::string digest = embedded_text_digest(search);
  const Embeddings& current = entry.embeddings;
  if (embedding_is_current(current, digest, embedder.model_name())) return current;

  const std::string texts[] = {search};
  auto vectors = embedder.embed_documents(texts);
  if (!vectors) return cite_fail(embedder_failed(fmt::format("{}: {}", entry.key, vectors.error().message())));
  if (vectors->empty()) return cite_fail(embedder_failed(fmt::format("{}: embed returned 0 vectors", entry.key)));
  const auto& vector = vectors->front();

  auto path = key_file_path(library / "embeddings", entry.key, ".bin");
  if (!path) return tl::unexpected(std::move(path.error()));
  // The stamp is answered only after the vector file is written, so a failed write leaves the
  // entry with its old stamp and the next call embeds again.
  if (auto w = write_entry_embedding_file(*path, vector); !w) return tl::unexpected(std::move(w.error()));

  // Version 4 becomes 5; at the uint32 maximum it stays put instead of wrapping to 0.
  Embeddings stamp;
  // How often the entry has been embedded.
  stamp.version = current.version == std::numeric_limits<std::uint32_t>::max() ? current.version : current.version + 1;
  stamp.sha256 = digest;
  stamp.model_name = std::string(embedder.model_name());
  stamp.dim = static_cast<std::uint32_t>(vector.size());
  return stamp;
}

CiteResult<Embeddings> render_and_embed_entry_summary(const std::filesystem::path& library, const Entry& entry,
                                                      const std::filesystem::path& note, const ml::Embedder& embedder) {
  if (auto r = render_entry_summary(entry, note); !r) return tl::unexpected(std::move(r.error()));
  return embed_library_entry(library, entry, entry_embedding_text(note), embedder);
}

}  // namespace tamrow::cite::ingest
