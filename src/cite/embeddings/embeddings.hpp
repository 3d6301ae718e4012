#pragma once
// Entry texts that get embedded, and the embedding file every stored vector
// of the library is kept in:
//
//   offset 0   4 bytes        "VOEM"
//   offset 4   4 bytes        dim, unsigned, little-endian
//   offset 8   4 * dim bytes  the values, IEEE-754 binary32, little-endian
//
// and nothing after them; an empty vector is a valid 8-byte file.

#include "cite/error.hpp"
#include "cite/library/entry.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

// "{title} {authors} {extra}", each part trimmed, authors joined by " and ",
// the title and the names as a reader sees them (TeX decoded), which is
// what a search is typed in.
std::string entry_search_text(const Entry& entry, std::string_view extra);

// The body of a summary note (what follows its front matter); the whole
// text when it has no front matter; empty when the note cannot be read as
// UTF-8 or its front matter never closes.
std::string entry_embedding_text(const std::filesystem::path& note);

// The same for a note's text already read: after a front matter that opens
// with "---\n", everything past the first "\n---\n"; empty when it never
// closes; a text without front matter whole.
std::string summary_note_body(std::string_view note);

// The digest stored beside an embedding (`sha256` in the entry's
// `[embeddings]` record and in the math sidecar): BLAKE3 of the embedded
// text, 64 lower-case hex digits. The key name is historical; every stamp
// of embedded text in the system uses this one hash so stamps compare.
std::string embedded_text_digest(std::string_view text);

// Reads a vector back. Io when the file cannot be read; otherwise the
// reasons "embedding file {} too short", "embedding file {} bad magic",
// "embedding file {} size {} != expected {} for dim {}".
CiteResult<std::vector<float>> read_entry_embedding_file(const std::filesystem::path& path);

// Writes a vector, creating missing parent directories. The file is
// replaced through a uniquely named temporary and a rename, so readers and
// a concurrent writer of the same file only ever see a whole file.
// "vector len {} exceeds u32" (nothing written) for 2^32 values or more.
CiteStatus write_entry_embedding_file(const std::filesystem::path& path, std::span<const float> values);

}  // namespace tamrow::cite
