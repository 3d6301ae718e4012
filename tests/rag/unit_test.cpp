// Unit identity, the shortened texts and the word windows.

#include "base/hash.hpp"
#include "rag/unit.hpp"

#include <gtest/gtest.h>

namespace tamrow::rag {
namespace {

// Builds n numbered words separated by single spaces: words(3, 417) gives "w417 w418 w419". As no
// two words in a text are alike, a window that starts or ends one word off cannot compare equal.
std::string words(std::size_t n, std::size_t first = 1) {
  std::string out;
  for (std::size_t i = first; i < first + n; ++i) {
    if (!out.empty()) out += ' ';
    out += "w" + std::to_string(i);
  }
  return out;
}

TEST(Corpus, NamesParseExactly) {
  for (Corpus c : kAllCorpora) EXPECT_EQ(*parse_corpus(corpus_name(c)), c);
  EXPECT_EQ(corpus_name(kAllCorpora[0]), "library");
  EXPECT_EQ(corpus_name(kAllCorpora[4]), "filesystem");
  // Wrong case, the empty text and a trailing space are all refused, so parsing neither folds case
  // nor trims; the message repeats the input unchanged.
  for (const char* bad : {"Lean", "LIBRARY", "", "code "}) {
    auto r = parse_corpus(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("unknown corpus ") + bad);
  }
}

TEST(UnitId, HashesTheFixedByteLayout) {
  // library|pdf_chunk|smith2020| 03 00 00 00 | 00 00 00 00
  std::string bytes = "library|pdf_chunk|smith2020|";
  // The explicit length keeps the zero bytes: built from the bare literal, the string would end
  // after \x03.
  bytes += std::string("\x03\x00\x00\x00", 4);
  bytes += "|";
  bytes += std::string(4, '\0');
  const auto digest = hash::blake3(bytes);
  std::uint64_t expected = 0;
  // Reads the first eight digest bytes as a little-endian number: byte 7 goes in first and is
  // shifted to the top, byte 0 ends up lowest.
  for (int i = 7; i >= 0; --i) expected = (expected << 8) | digest[static_cast<std::size_t>(i)];
  EXPECT_EQ(compute_unit_id({Corpus::Library, "pdf_chunk", "smith2020", 3}), expected);

  // Any field changes the id; a separator inside a field is hashed as is.
  const std::uint64_t base = compute_unit_id({Corpus::Library, "entry", "k", 0});
  EXPECT_NE(compute_unit_id({Corpus::Lean, "entry", "k", 0}), base);
  EXPECT_NE(compute_unit_id({Corpus::Library, "entry", "k", 1}), base);
  EXPECT_NE(compute_unit_id({Corpus::Library, "entry", "k2", 0}), base);
  // Both sides join to the same bytes, library|a|b|c|, so the ids are equal.
  EXPECT_EQ(compute_unit_id({Corpus::Library, "a|b", "c", 0}), compute_unit_id({Corpus::Library, "a", "b|c", 0}));

  // Two projects' trees may share relative paths, and so symbol ids: the
  // project keeps their filesystem and code units apart, and only those.
  for (Corpus c : {Corpus::Filesystem, Corpus::Code})
    EXPECT_NE(compute_unit_id({c, "k", "a.py", 0, "P1"}), compute_unit_id({c, "k", "a.py", 0, "P2"})) << corpus_name(c);
  for (Corpus c : {Corpus::Library, Corpus::Lean, Corpus::Workspace})
    EXPECT_EQ(compute_unit_id({c, "k", "a.py", 0, "P1"}), compute_unit_id({c, "k", "a.py", 0, "P2"})) << corpus_name(c);
}

TEST(UnitDraft, CarriesTheDigestOfItsText) {
  const UnitDraft d = build_unit(Corpus::Filesystem, "proj", "file_chunk", "notes.md", 2, "héllo");
  EXPECT_EQ(d.content_sha, hash::blake3_hex("héllo"));
  EXPECT_EQ(d.content_sha.size(), 64u);
  EXPECT_EQ(d.project, "proj");
  EXPECT_EQ(d.ord, 2u);
}

TEST(ShortTexts, CountCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("αβγδ", 2), "αβ");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
  // 280 characters is the last length that yields no rerank text; from 281 on the text itself
  // comes back, cut to 4000 characters.
  EXPECT_EQ(rerank_text_of(std::string(280, 'a')), std::nullopt);
  EXPECT_EQ(rerank_text_of(std::string(281, 'a')), std::string(281, 'a'));
  EXPECT_EQ(rerank_text_of(std::string(5000, 'a')), std::string(4000, 'a'));
  std::string greek;
  for (int i = 0; i < 280; ++i) greek += "λ";
  EXPECT_EQ(rerank_text_of(greek), std::nullopt) << "560 bytes, 280 characters";
  EXPECT_EQ(rerank_text_of(greek + "λ"), greek + "λ");
}

// Windows start 416 words apart, so neighbours share 64 words. At 896 words the second window (417
// to 896) ends exactly on the last word and no third follows; word 897 opens one at 2 * 416 + 1 =
// 833.
TEST(ChunkWords, WindowsOf480WordsEvery416) {
  struct Case {
    std::size_t n;
    std::vector<std::pair<std::size_t, std::size_t>> windows;  // first and last word, 1-based
  };
  const std::vector<Case> cases = {
      {1, {{1, 1}}},
      {480, {{1, 480}}},
      {481, {{1, 480}, {417, 481}}},
      {896, {{1, 480}, {417, 896}}},
      {897, {{1, 480}, {417, 896}, {833, 897}}},
  };
  for (const Case& c : cases) {
    const auto got = chunk_words(words(c.n));
    // Must stop the test on a mismatch, since the loop below indexes c.windows by the position in
    // got.
    ASSERT_EQ(got.size(), c.windows.size()) << c.n;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto [first, last] = c.windows[i];
      EXPECT_EQ(got[i], words(last - first + 1, first)) << c.n << " window " << i;
    }
  }
  EXPECT_TRUE(chunk_words("").empty());
  EXPECT_TRUE(chunk_words(" \t\n\u3000").empty());
  // No-break and ideographic spaces separate words too, and each run of whitespace becomes one
  // plain space.
  EXPECT_EQ(chunk_words("  a\u00A0b\u3000c\n\nd  "), (std::vector<std::string>{"a b c d"}));
}

}  // namespace
}  // namespace tamrow::rag
