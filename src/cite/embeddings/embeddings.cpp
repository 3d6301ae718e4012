/*
 * Prepares the text of an entry for embedding and keeps the resulting vector in a small binary
 * file. The text functions only build strings, except the one that reads a note from disk and
 * hands its content to the front matter stripper. The vector writer and reader share the magic and
 * the two little-endian helpers, so a change of layout has to be made on both sides at once.
 */
#include "cite/embeddings/embeddings.hpp"

#include "cite/ingest/bibname.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tamrow::cite {

namespace {

constexpr std::string_view kMagic = "VOEM";

// The reasons of the embedding file format; the caller shows message().
CiteError reason(std::string text) { return CiteError{cite_error::Io{0, std::move(text)}}; }

// Copies through memcpy because a string's bytes need not be aligned for a 32-bit read. The caller
// must have checked that four bytes are there.
std::uint32_t load_u32_le(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

void store_u32_le(std::string& out, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// The names as a reader sees them, TeX decoded (a name kept braced whole).
std::string join_authors(const std::vector<std::string>& authors) {
  std::string out;
  for (std::size_t i = 0; i < authors.size(); ++i) {
    if (i > 0) out += " and ";
    out += decode_latex_name(authors[i]);
  }
  return out;
}

}  // namespace

std::string entry_search_text(const Entry& entry, std::string_view extra) {
  const std::string authors = join_authors(entry.metadata.authors);
  // An empty part still leaves its separator, so an entry with no extra text ends in a space.
  return fmt::format("{} {} {}", decode_latex_text(entry.metadata.title), text::trim(authors), text::trim(extra));
}

std::string entry_embedding_text(const std::filesystem::path& note) {
  auto content = fs::read_file(note);
  if (!content || !text::is_valid_utf8(*content)) return {};
  return summary_note_body(*content);
}

std::string summary_note_body(std::string_view t) {
  if (!t.starts_with("---\n")) return std::string(t);
  // The search starts past the opening marker, and the 5 added below is the length of the closing
  // one. In "---\na: 1\n---\nText" the match is at 8, so the body starts at 13.
  const auto close = t.find("\n---\n", 4);
  if (close == std::string_view::npos) return {};
  return std::string(t.substr(close + 5));
}

std::string embedded_text_digest(std::string_view text) { return hash::blake3_hex(text); }

CiteResult<std::vector<float>> read_entry_embedding_file(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return cite_fail(CiteError::io(bytes.error()));
  const std::string& b = *bytes;
  // Must come first: the magic and dim are read from these eight bytes without further checks.
  if (b.size() < 8) return cite_fail(reason(fmt::format("embedding file {} too short", fs::display(path))));
  if (std::string_view(b).substr(0, 4) != kMagic)
    return cite_fail(reason(fmt::format("embedding file {} bad magic", fs::display(path))));
  const std::uint32_t dim = load_u32_le(b.data() + 4);
  // Computed in 64 bits, since 4 * dim would wrap to 0 in 32 bits for a dim of 2^30 and let an
  // 8-byte file pass. A dim of 3 expects 20 bytes. Testing the size before the vector is allocated
  // keeps a corrupt dim from asking for more memory than the file accounts for.
  const std::uint64_t expected = 8 + 4 * static_cast<std::uint64_t>(dim);
  if (b.size() != expected)
    return cite_fail(reason(
        fmt::format("embedding file {} size {} != expected {} for dim {}", fs::display(path), b.size(), expected, dim)));
  std::vector<float> values(dim);
  for (std::uint32_t i = 0; i < dim; ++i) values[i] = std::bit_cast<float>(load_u32_le(b.data() + 8 + 4 * i));
  return values;
}

CiteStatus write_entry_embedding_file(const std::filesystem::path& path, std::span<const float> values) {
  if (path.has_parent_path())
    if (auto r = fs::create_private_dirs(path.parent_path()); !r) return cite_fail(CiteError::io(r.error()));
  // The header has 32 bits for the count; a longer vector would have its count cut by the cast
  // below, and the reader would then refuse the file.
  if (values.size() > std::numeric_limits<std::uint32_t>::max())
    return cite_fail(reason(fmt::format("vector len {} exceeds u32", values.size())));

  std::string out;
  out.reserve(8 + 4 * values.size());
  out.append(kMagic);
  store_u32_le(out, static_cast<std::uint32_t>(values.size()));
  // Values travel as bit patterns, not as numbers, so nothing is rounded on the way.
  for (float v : values) store_u32_le(out, std::bit_cast<std::uint32_t>(v));

  fs::AtomicWriteOptions opts;
  opts.mode = 0644;
  if (auto r = fs::write_file_atomic(path, out, opts); !r) return cite_fail(CiteError::io(r.error()));
  return {};
}

}  // namespace tamrow::cite
