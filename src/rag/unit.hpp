#pragma once
// Retrieval units: the corpora, a unit as a corpus builds it, how its id is
// derived, the two shortened texts the registry keeps, and the overlapping
// word windows long texts are cut into.

#include "base/result.hpp"
#include "base/text.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::rag {

enum class Corpus { Library, Lean, Code, Workspace, Filesystem };

// Every corpus, in the order lists of corpora are walked.
inline constexpr std::array<Corpus, 5> kAllCorpora = {Corpus::Library, Corpus::Lean, Corpus::Code,
                                                      Corpus::Workspace, Corpus::Filesystem};

// "library", "lean", "code", "workspace", "filesystem": what the registry
// stores, what ids are derived from, what every interface prints.
std::string_view corpus_name(Corpus c);
// Exact, case-sensitive; anything else is "unknown corpus {text}".
Res<Corpus> parse_corpus(std::string_view text);

// A unit before it has an id.
struct UnitDraft {
  Corpus corpus = Corpus::Library;
  std::optional<std::string> project;
  std::string kind;
  std::string native_id;
  std::uint32_t ord = 0;
  std::string text;
  std::string content_sha;  // lowercase hex BLAKE3 of `text`, 64 characters
};

// What a unit's id is derived from. The project enters only ids of the
// filesystem and code corpora, where two projects' trees may hold files
// (and symbols) at the same relative path and must not share (and
// overwrite) each other's units.
struct UnitKey {
  Corpus corpus = Corpus::Library;
  std::string_view kind;
  std::string_view native_id;
  std::uint32_t ord = 0;
  std::string_view project{};
};

inline constexpr std::size_t kExcerptChars = 280;
inline constexpr std::size_t kRerankChars = 4000;
inline constexpr std::size_t kWindowWords = 480;
inline constexpr std::size_t kWindowStride = 416;

UnitDraft build_unit(Corpus corpus, std::optional<std::string> project, std::string kind, std::string native_id,
                     std::uint32_t ord, std::string text);

// The first 8 bytes, little-endian, of BLAKE3 over
// corpus "|" kind "|" native_id "|" ord(4 bytes LE) "|" 00 00 00 00;
// for the filesystem and code corpora the four zero bytes become the
// project's length (4 bytes LE) followed by its bytes.
std::uint64_t compute_unit_id(const UnitKey& key);
// The id of a drafted unit (its project counts where the corpus wants it).
std::uint64_t unit_id_of(const UnitDraft& unit);

// Ids cross into SQL by reinterpretation, never by range check: an id with
// the top bit set is stored as a negative integer.
inline std::int64_t to_sql_id(std::uint64_t id) { return static_cast<std::int64_t>(id); }
inline std::uint64_t from_sql_id(std::int64_t id) { return static_cast<std::uint64_t>(id); }

using text::truncate_chars;

// The first 4000 characters when the text has more than 280, else nothing
// (the excerpt already holds all of it).
std::optional<std::string> rerank_text_of(std::string_view text);

// Windows of 480 words starting every 416 words, words split at Unicode
// white space and joined by single blanks. No words: no windows.
std::vector<std::string> chunk_words(std::string_view text);

}  // namespace tamrow::rag
