/*
 * Checks the binary file that holds one embedding and the texts that embeddings are made from. The
 * file tests write through one function and read through the other, and also compare raw bytes, so
 * an error made the same way in both would still show. The text tests cover the search text built
 * from an entry's metadata, the body taken from a note, and the digest of an embedded text.
 */
#include "cite/embeddings/embeddings.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tamrow::cite {
namespace {

using tamrow::testing::TempDir;

TEST(EmbeddingFile, WritesTheFixedLayoutAndReadsItBack) {
  TempDir dir;
  std::vector<float> v(384);
  // Steps of 0.25 are exact in a float, so the vector can be compared with == after the round
  // trip.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.25f - 7.0f;
  const auto path = dir / "lib/embeddings/k.bin";  // parents are created
  ASSERT_TRUE(write_entry_embedding_file(path, v));
  // Four bytes of magic, four for the count and 384 * 4 for the values: 8 + 1536 = 1544.
  EXPECT_EQ(std::filesystem::file_size(path), 1544u);

  const auto bytes = dir.read("lib/embeddings/k.bin");
  EXPECT_EQ(bytes.substr(0, 4), "VOEM");
  // The explicit length keeps the zero bytes; without it the expected string would end at the
  // first one.
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x80\x01\x00\x00", 4));  // 384, little-endian
  EXPECT_EQ(bytes.substr(8, 4), std::string("\x00\x00\xe0\xc0", 4));  // -7.0f
  // Only the file itself is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "lib/embeddings"),
                          std::filesystem::directory_iterator()),
            1);

  auto back = read_entry_embedding_file(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);
}

TEST(EmbeddingFile, SpecialValuesSurviveBitForBit) {
  TempDir dir;
  // 1e-45f rounds to the smallest subnormal, which would become zero if subnormals were flushed.
  const std::vector<float> v = {-0.0f, INFINITY, 1e-45f, 3.4028235e38f};
  ASSERT_TRUE(write_entry_embedding_file(dir / "s.bin", v));
  auto back = read_entry_embedding_file(dir / "s.bin");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 4u);
  // -0.0f == 0.0f is true, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit((*back)[0]));
  EXPECT_EQ((*back)[1], INFINITY);
  EXPECT_EQ((*back)[2], 1e-45f);
}

TEST(EmbeddingFile, EmptyVectorIsAnEightByteFile) {
  TempDir dir;
  ASSERT_TRUE(write_entry_embedding_file(dir / "e.bin", {}));
  EXPECT_EQ(dir.read("e.bin"), std::string("VOEM\0\0\0\0", 8));
  auto back = read_entry_embedding_file(dir / "e.bin");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(EmbeddingFile, ReaderRefusesMalformedFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;  // after the path
  };
  // The expected size is 8 + 4 * dim, so dim 3 needs 20 bytes. The largest dim needs 17179869188,
  // which does not fit in 32 bits, so the sum has to be done in a wider type.
  const std::vector<Case> cases = {
      {"seven bytes", std::string("VOEM\0\0\0", 7), "too short"},
      {"empty", "", "too short"},
      {"bad magic", std::string("VOEN\0\0\0\0", 8), "bad magic"},
      {"dim 3 with 24 bytes", std::string("VOEM\3\0\0\0", 8) + std::string(16, '\0'),
       "size 24 != expected 20 for dim 3"},
      {"short by one value", std::string("VOEM\2\0\0\0", 8) + std::string(4, '\0'), "size 12 != expected 16 for dim 2"},
      {"huge dim", std::string("VOEM\xff\xff\xff\xff", 8), "size 8 != expected 17179869188 for dim 4294967295"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("bad.bin", c.bytes);
    auto r = read_entry_embedding_file(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(fmt::format("embedding file {} {}", path.string(), c.reason)),
              std::string::npos)
        << c.name << ": " << r.error().message();
  }
  auto missing = read_entry_embedding_file(dir / "missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CiteErrorKind::Io);
}

TEST(EmbeddingFile, WriteFailsWhereNoDirectoryCanBeMade) {
  TempDir dir;
  // A plain file stands where a parent folder would have to be created.
  dir.write("file", "x");
  auto r = write_entry_embedding_file(dir / "file/sub/k.bin", std::vector<float>{1.0f});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Io);
}

TEST(EntryTexts, SearchTextTrimsEachPart) {
  Entry e;
  e.metadata.title = "  A Title \n";
  // The author list is empty but its separators stay, hence the two spaces.
  EXPECT_EQ(entry_search_text(e, " extra "), "A Title  extra");
  e.metadata.authors = {"Doe, J", " Roe, R "};
  // The joined author list is trimmed as a whole: the space before Roe survives, and the last one
  // is the separator before the empty extra text.
  EXPECT_EQ(entry_search_text(e, ""), "A Title Doe, J and  Roe, R ");
}

TEST(EntryTexts, NoteBody) {
  TempDir dir;
  // Front matter opens only with "---" and a line feed, so a bare "---" is body text. Once opened
  // and never closed, it leaves no body, and invalid UTF-8 anywhere gives an empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\ntitle: x\n---\nMy paraphrase.\n", "My paraphrase.\n"},
      {"No front matter.\n", "No front matter.\n"},
      {"---\nnever closed\n", ""},
      {"---", "---"},
      {"---\n---\nbody", ""},  // the closing marker needs the line feed before it
      {"---\n\n---\n", ""},
      {std::string("---\nx\n---\nbad \xff"), ""},
  };
  for (const auto& [content, body] : cases) {
    const auto note = dir.write("note.md", content);
    EXPECT_EQ(entry_embedding_text(note), body) << content;
  }
  EXPECT_EQ(entry_embedding_text(dir / "none.md"), "");
}

TEST(EmbeddedTextDigest, IsBlake3Hex) {
  EXPECT_EQ(embedded_text_digest(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace tamrow::cite
