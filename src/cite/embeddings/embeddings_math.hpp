#pragma once
// The math embedding of an entry: one vector of the entry's OCR transcript
// (running text, equations as LaTeX, tables, captions) in
// `embeddings/<key>.math.bin`, with the sidecar
// `embeddings/<key>.math.bin.meta.toml` that says what was embedded, so an
// unchanged entry is never sent to the model twice.

#include "base/time.hpp"
#include "cite/error.hpp"
#include "cite/library/entry.hpp"
#include "ml/model.hpp"
#include "ocr/document.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamrow::cite {

struct MathEmbeddingMeta {
  std::uint32_t version = 0;  // 1 for the first embedding, +1 on each re-embedding
  std::string sha256;         // BLAKE3 of the embedded text (see embedded_text_digest)
  std::string model_name;
  std::uint32_t dim = 0;
  std::string ocr_backend;
  time::UtcTime generated_at;
  friend bool operator==(const MathEmbeddingMeta&, const MathEmbeddingMeta&) = default;
};

// The math text is capped so one entry is one embedding request.
inline constexpr std::size_t kMathTextMaxBytes = 8192;

// `<library>/embeddings/<key>.math.bin` and its sidecar; InvalidCitekey for
// a key that cannot name a file.
CiteResult<std::filesystem::path> math_embedding_path(const std::filesystem::path& library, std::string_view key);
CiteResult<std::filesystem::path> math_embedding_meta_path(const std::filesystem::path& library,
                                                           std::string_view key);

// A table's HTML as plain text: tags become single spaces, runs of white
// space collapse to one.
std::string table_html_text(std::string_view html);

// A header line "{title} {authors}", then one line per block (text trimmed;
// equations between dollar signs; tables as plain text; captions). Blocks
// stop once the text reaches kMathTextMaxBytes, and the text is then cut
// back to a character boundary at or below that size.
std::string math_embedding_text(const Entry& entry, std::span<const ocr::OcrBlock> blocks);

// Nothing when the sidecar does not exist; Io when it cannot be read;
// TomlParse (with the path) when a key is missing or has the wrong type.
CiteResult<std::optional<MathEmbeddingMeta>> read_math_embedding_meta(const std::filesystem::path& path);

// Writes the sidecar (missing parents created) through a uniquely named
// temporary and a rename; `cite ocr` runs without the library lock, so two
// runs may write the same entry's files at once.
CiteStatus write_math_embedding_meta(const std::filesystem::path& path, const MathEmbeddingMeta& meta);

// Embeds the entry's transcript unless the sidecar shows the same text hash,
// model and OCR backend, and returns the sidecar in force afterwards.
// AuditFailed "ocr-missing" when the entry has no transcript, "embedder" when
// the model fails or returns no vector; the transcript's own read errors as
// they come. The vector is written before the sidecar, so a failure between
// the two makes the next run embed again.
CiteResult<MathEmbeddingMeta> embed_entry_math(const std::filesystem::path& library, const Entry& entry,
                                               const ml::Embedder& embedder);

}  // namespace tamrow::cite
