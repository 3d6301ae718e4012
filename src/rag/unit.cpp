/*
 * Derives what identifies a unit and what its text is reduced to, with no shared state and no
 * required order of calls. The digest set in a draft covers only the text, while the id covers
 * only corpus, kind, native id, ord and, for two corpora, the project. An edited text therefore
 * keeps its id and shows up as a changed digest.
 */
#include "rag/unit.hpp"

#include "base/hash.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace tamrow::rag {

std::string_view corpus_name(Corpus c) {
  switch (c) {
    case Corpus::Library: return "library";
    case Corpus::Lean: return "lean";
    case Corpus::Code: return "code";
    case Corpus::Workspace: return "workspace";
    case Corpus::Filesystem: return "filesystem";
  }
  // Reached only by a value that is no enumerator.
  return "library";
}

Res<Corpus> parse_corpus(std::string_view text) {
  for (Corpus c : kAllCorpora) {
    if (corpus_name(c) == text) return c;
  }
  return failf("unknown corpus {}", text);
}

UnitDraft build_unit(Corpus corpus, std::optional<std::string> project, std::string kind, std::string native_id,
                     std::uint32_t ord, std::string text) {
  UnitDraft d;
  d.corpus = corpus;
  d.project = std::move(project);
  d.kind = std::move(kind);
  d.native_id = std::move(native_id);
  d.ord = ord;
  // Hashed before the move below, which leaves `text` unspecified.
  d.content_sha = hash::blake3_hex(text);
  d.text = std::move(text);
  return d;
}

std::uint64_t compute_unit_id(const UnitKey& key) {
  // Shifts fix the byte order on every machine: ord 258 gives 02 01 00 00.
  const std::uint8_t ord_bytes[4] = {static_cast<std::uint8_t>(key.ord), static_cast<std::uint8_t>(key.ord >> 8),
                                     static_cast<std::uint8_t>(key.ord >> 16),
                                     static_cast<std::uint8_t>(key.ord >> 24)};
  const std::uint8_t zeros[4] = {0, 0, 0, 0};
  hash::Blake3 h;
  h.update(corpus_name(key.corpus)).update("|").update(key.kind).update("|").update(key.native_id).update("|");
  h.update(hash::ByteView(ord_bytes, 4)).update("|");
  if (key.corpus == Corpus::Filesystem || key.corpus == Corpus::Code) {
    const auto n = static_cast<std::uint32_t>(key.project.size());
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    // The length is in bytes; an empty project yields the same four zero bytes as the other
    // branch.
    h.update(hash::ByteView(len, 4)).update(key.project);
  } else {
    h.update(hash::ByteView(zeros, 4));
  }
  const hash::Blake3Digest digest = h.finish();
  std::uint64_t id = 0;
  // Byte 0 ends up lowest: a digest starting 01 02, then six zero bytes, gives 513.
  for (int i = 7; i >= 0; --i) id = (id << 8) | digest[static_cast<std::size_t>(i)];
  return id;
}

std::uint64_t unit_id_of(const UnitDraft& unit) {
  // An absent project and an empty one give the same id.
  return compute_unit_id({unit.corpus, unit.kind, unit.native_id, unit.ord, unit.project.value_or("")});
}

std::optional<std::string> rerank_text_of(std::string_view text) {
  std::string cut = truncate_chars(text, kRerankChars);
  // Counting the cut bounds the work: 280 characters give nothing, 281 come back whole, 5000 give
  // 4000.
  if (text::count_chars(cut) <= kExcerptChars) return std::nullopt;
  return cut;
}

std::vector<std::string> chunk_words(std::string_view text) {
  const std::vector<std::string_view> words = text::split_white_space(text);
  std::vector<std::string> windows;
  if (words.empty()) return windows;
  auto join = [&](std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
      if (i > begin) out += ' ';
      out += words[i];
    }
    return out;
  };
  std::size_t start = 0;
  std::size_t end = std::min(words.size(), kWindowWords);
  windows.push_back(join(start, end));
  // Stops once a window reaches the last word, so no window lies wholly inside the one before. 480
  // words give one window; 900 give 0-480, 416-896 and 832-900, ends exclusive. The stride must
  // stay below the window size, or words between windows would be lost.
  while (words.size() > end) {
    start += kWindowStride;
    end = std::min(words.size(), start + kWindowWords);
    windows.push_back(join(start, end));
  }
  return windows;
}

}  // namespace tamrow::rag
