/*
 * Turns an entry's OCR transcript into one embedding vector and records beside it what was
 * embedded. The transcript's blocks are flattened into a capped text, whose digest is compared,
 * with the model and OCR backend, against the stored sidecar. On a match the stored record is
 * returned and the model is not called. Otherwise the text is embedded, the vector file is
 * written, and the sidecar follows with a raised version.
 */
#include "cite/embeddings/embeddings_math.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/toml_read.hpp"
#include "base/toml_write.hpp"
#include "cite/embeddings/embeddings.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/library/entry_toml.hpp"
#include "cite/ocr/transcript.hpp"

#include <sys/stat.h>

#include <limits>

namespace tamrow::cite {

namespace {

// Built on first use rather than at start-up: most runs of the program
// never read these files.
struct Records {
  // Each key is required, so adding one here makes sidecars written before it fail to read, and
  // embed_entry_math returns that error instead of embedding again.
  const toml::Record<MathEmbeddingMeta> kMetaRecord{
      "struct MathEmbeddingMeta",
      {
          toml::req("version", &MathEmbeddingMeta::version, toml::read_u32),
          toml::req("sha256", &MathEmbeddingMeta::sha256, toml::read_string),
          toml::req("model_name", &MathEmbeddingMeta::model_name, toml::read_string),
          toml::req("dim", &MathEmbeddingMeta::dim, toml::read_u32),
          toml::req("ocr_backend", &MathEmbeddingMeta::ocr_backend, toml::read_string),
          toml::req("generated_at", &MathEmbeddingMeta::generated_at, read_entry_datetime),
      }};
};

// The language guarantees that a local static is built once, even when several threads arrive here
// together.
const Records& records() {
  static const Records r;
  return r;
}

// One overload per kind of block; std::visit does not compile if a kind has none. A block with no
// text gives an empty string, an empty equation "$$". Trimming touches only the ends, so line
// breaks inside a block stay.
std::string block_line(const ocr::OcrBlock& block) {
  struct Visitor {
    std::string operator()(const ocr::TextBlock& b) const { return std::string(text::trim(b.text)); }
    std::string operator()(const ocr::EquationBlock& b) const {
      return fmt::format("${}$", text::trim(b.latex));
    }
    std::string operator()(const ocr::TableBlock& b) const {
      return std::string(text::trim(table_html_text(b.html)));
    }
    std::string operator()(const ocr::FigureBlock& b) const { return std::string(text::trim(b.caption)); }
  };
  return std::visit(Visitor{}, block);
}

// The verifier is a short fixed tag naming the step that failed; the identifier carries the entry
// key and the detail.
CiteError audit_failed(std::string verifier, std::string identifier) {
  return CiteError{cite_error::AuditFailed{std::move(verifier), std::move(identifier)}};
}

}  // namespace

CiteResult<std::filesystem::path> math_embedding_path(const std::filesystem::path& library, std::string_view key) {
  return key_file_path(library / "embeddings", key, ".math.bin");
}

CiteResult<std::filesystem::path> math_embedding_meta_path(const std::filesystem::path& library,
                                                           std::string_view key) {
  return key_file_path(library / "embeddings", key, ".math.bin.meta.toml");
}

// One pass with two flags. "<td>a</td><td>b</td>" becomes "a b ": the closing tag after "a" adds a
// space, the next opening tag adds none, and the last tag leaves a trailing space that block_line
// trims. Entities such as &amp; are copied as they stand.
std::string table_html_text(std::string_view html) {
  std::string out;
  bool in_tag = false;
  // Starts true so that leading tags or white space put no space at the front.
  bool after_space = true;
  for (std::size_t i = 0; i < html.size();) {
    const auto d = text::decode_next(html, i);
    const std::string_view ch = html.substr(i, d.length);
    i += d.length;
    if (d.cp == '<') {
      in_tag = true;
    } else if (d.cp == '>') {
      in_tag = false;
      if (!after_space) out.push_back(' ');
      after_space = true;
    } else if (in_tag) {
      // inside a tag: dropped
    } else if (text::is_white_space(d.cp)) {
      if (!after_space) out.push_back(' ');
      after_space = true;
    } else {
      // Bytes that do not decode become the replacement character, which keeps the result valid
      // UTF-8.
      if (d.valid)
        out.append(ch);
      else
        text::append_utf8(out, U'\uFFFD');
      after_space = false;
    }
  }
  return out;
}

// The digest is taken over exactly this text, so any change to its layout, separators or cap can
// make stored digests differ and send entries to the model again. Title and names go in as stored,
// without the TeX decoding that entry_search_text applies.
std::string math_embedding_text(const Entry& entry, std::span<const ocr::OcrBlock> blocks) {
  std::string out(text::trim(entry.metadata.title));
  out += ' ';
  for (std::size_t i = 0; i < entry.metadata.authors.size(); ++i) {
    if (i > 0) out += " and ";
    out += entry.metadata.authors[i];
  }
  out += '\n';
  for (const auto& block : blocks) {
    // Tested before a block is added, so the last one may overshoot: at 8000 bytes a 500-byte line
    // still goes in, making 8501 with its newline, and the cut below brings that back to 8192 or
    // just under.
    if (out.size() >= kMathTextMaxBytes) break;
    out += block_line(block);
    out += '\n';
  }
  if (out.size() > kMathTextMaxBytes) out.resize(text::truncate_bytes(out, kMathTextMaxBytes).size());
  return out;
}

CiteResult<std::optional<MathEmbeddingMeta>> read_math_embedding_meta(const std::filesystem::path& path) {
  struct stat st {};
  // A missing sidecar is the normal state before the first embedding, so it is an empty optional
  // and not an error.
  if (::stat(path.c_str(), &st) != 0) return std::optional<MathEmbeddingMeta>{};
  auto bytes = fs::read_file(path);
  if (!bytes) return cite_fail(CiteError::io(bytes.error()));
  if (!text::is_valid_utf8(*bytes)) return cite_fail(CiteError{cite_error::Io{0, "stream did not contain valid UTF-8"}});
  auto meta = toml::read_document(*bytes, [](const toml::Value& root) { return toml::read_record(root, records().kMetaRecord); });
  if (!meta) return cite_fail(CiteError::toml_parse(path, meta.error().render()));
  return std::optional<MathEmbeddingMeta>{std::move(*meta)};
}

CiteStatus write_math_embedding_meta(const std::filesystem::path& path, const MathEmbeddingMeta& meta) {
  if (path.has_parent_path())
    if (auto r = fs::create_private_dirs(path.parent_path()); !r) return cite_fail(CiteError::io(r.error()));
  toml::Table t;
  // The six keys must match those of kMetaRecord, and the date must stay in the form
  // read_entry_datetime accepts, or the next run cannot read its own sidecar.
  t.set("version", meta.version);
  t.set("sha256", meta.sha256);
  t.set("model_name", meta.model_name);
  t.set("dim", meta.dim);
  t.set("ocr_backend", meta.ocr_backend);
  t.set("generated_at", format_entry_datetime(meta.generated_at));
  fs::AtomicWriteOptions opts;
  opts.mode = 0644;
  if (auto r = fs::write_file_atomic(path, toml::to_toml(t), opts); !r) return cite_fail(CiteError::io(r.error()));
  return {};
}

CiteResult<MathEmbeddingMeta> embed_entry_math(const std::filesystem::path& library, const Entry& entry,
                                               const ml::Embedder& embedder) {
  const std::string& key = entry.key;
  auto transcript_path = ocr_transcript_path(library, key);
  if (!transcript_path) return cite_fail(std::move(transcript_path.error()));
  auto transcript = read_ocr_transcript(*transcript_path);
  if (!transcript) return cite_fail(std::move(transcript.error()));
  // Two layers: the result above says whether reading worked, the optional here whether there is a
  // transcript.
  if (!*transcript)
    return cite_fail(audit_failed("ocr-missing", fmt::format("{}: run `tamrow cite ocr {}` first", key, key)));
  // Refers into `transcript`, which has to stay alive until the backend name is copied into the
  // sidecar at the end.
  const ocr::OcrDocument& doc = (*transcript)->document;

  std::vector<ocr::OcrBlock> blocks;
  // Blocks are joined in page order into one contiguous span; page breaks leave no mark in the
  // text.
  for (const auto& page : doc.pages) blocks.insert(blocks.end(), page.blocks.begin(), page.blocks.end());
  const std::string text = math_embedding_text(entry, blocks);
  const std::string digest = embedded_text_digest(text);
  const std::string model(embedder.model_name());

  auto meta_path = math_embedding_meta_path(library, key);
  if (!meta_path) return cite_fail(std::move(meta_path.error()));
  auto stored = read_math_embedding_meta(*meta_path);
  if (!stored) return cite_fail(std::move(stored.error()));
  // The digest covers the text alone, so model and backend are compared separately: another
  // backend that yields the same text still causes a new embedding. Only the sidecar is consulted
  // here, which is why it must not be written ahead of its vector.
  if (*stored && (*stored)->sha256 == digest && (*stored)->model_name == model &&
      (*stored)->ocr_backend == doc.backend)
    return std::move(**stored);

  const std::vector<std::string> texts = {text};
  auto vectors = embedder.embed(texts);
  if (!vectors) return cite_fail(audit_failed("embedder", fmt::format("{}: {}", key, vectors.error().message())));
  // Calling front() on an empty vector is undefined, so this check has to stay before it. One text
  // was sent, so the first vector is the one wanted.
  if (vectors->empty()) return cite_fail(audit_failed("embedder", fmt::format("{}: embed returned 0 vectors", key)));
  const auto& vec = vectors->front();

  auto vec_path = math_embedding_path(library, key);
  if (!vec_path) return cite_fail(std::move(vec_path.error()));
  if (auto r = write_entry_embedding_file(*vec_path, vec); !r) return cite_fail(std::move(r.error()));

  // Read again: another run may have written a sidecar meanwhile, and the
  // version must keep rising.
  auto previous = read_math_embedding_meta(*meta_path);
  if (!previous) return cite_fail(std::move(previous.error()));
  const std::uint32_t prev_version = *previous ? (*previous)->version : 0;

  MathEmbeddingMeta meta;
  // Stops at the largest 32-bit value instead of wrapping to 0. With no sidecar the previous
  // version is 0 and the first is 1.
  meta.version = prev_version == std::numeric_limits<std::uint32_t>::max() ? prev_version : prev_version + 1;
  meta.sha256 = digest;
  meta.model_name = model;
  // The cast loses nothing, because write_entry_embedding_file has already refused a length beyond
  // 32 bits.
  meta.dim = static_cast<std::uint32_t>(vec.size());
  meta.ocr_backend = doc.backend;
  meta.generated_at = time::utc_now();
  if (auto r = write_math_embedding_meta(*meta_path, meta); !r) return cite_fail(std::move(r.error()));
  return meta;
}

}  // namespace tamrow::cite
