#pragma once
// Regenerating an entry's summary note and embedding what the writer says
// in it, so that retrieval over the library sees the current text.

#include "cite/error.hpp"
#include "cite/library/entry.hpp"
#include "ml/model.hpp"

#include <filesystem>
#include <string_view>

namespace tamrow::cite::ingest {

// Whether an entry's stamp was made from the text with `digest` by the
// model `model_name`: then its stored vector is current and is not made
// again.
bool embedding_is_current(const Embeddings& stamp, std::string_view digest, std::string_view model_name);

// Embeds the entry's search text (title, authors, `text`) and writes the
// vector to `embeddings/<key>.bin`, answering the new stamp; when the
// entry's stamp already holds that text's digest, the embedder's model and a
// dimension, answers it unchanged without embedding. AuditFailed "embedder"
// when the model fails or returns no vector.
CiteResult<Embeddings> embed_library_entry(const std::filesystem::path& library, const Entry& entry,
                                           std::string_view text, const ml::Embedder& embedder);

// Renders the note (front matter from the entry, the writer's body kept)
// and then embeds its body. A note that cannot be rendered is an error and
// nothing is embedded; a failed embedding leaves the rendered note written.
CiteResult<Embeddings> render_and_embed_entry_summary(const std::filesystem::path& library, const Entry& entry,
                                                      const std::filesystem::path& note, const ml::Embedder& embedder);

}  // namespace tamrow::cite::ingest
