// The classifier feature file and `embed-gold`.
#include "extract/classifier.hpp"
#include "extract/files.hpp"
#include "extract/gold.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace tamrow::extract {
namespace {

using testing::TempDir;

// Rebuilds a little-endian number from its highest byte down, so the result does not depend on the
// machine's byte order. The cast to unsigned char keeps bytes above 127 from turning negative and
// flooding the upper bits.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
float f32_at(const std::string& b, std::size_t at) {
  const std::uint32_t bits = u32_at(b, at);
  float f = 0;
  // Copying the bits with memcpy is a defined way to view them as a float in C++; reading through
  // a cast pointer would not be.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST(FeatureFile, Layout) {
  FeatureSet set;
  set.rows = {{1.5f, -2.0f}, {0.25f, 3.0f}};
  set.labels = {true, false};
  set.domains = {0, 7};
  const std::string b = encode_feature_file(set);
  // The header takes 12 bytes, then come 4 floats of 4 bytes, then one label and one domain byte
  // per row: 12 + 16 + 4 = 32.
  ASSERT_EQ(b.size(), 12u + 4 * 2 * 2 + 2 * 2);
  EXPECT_EQ(b.substr(0, 4), "TCLF");
  EXPECT_EQ(u32_at(b, 4), 2u);
  EXPECT_EQ(u32_at(b, 8), 2u);
  EXPECT_EQ(f32_at(b, 12), 1.5f);
  EXPECT_EQ(f32_at(b, 16), -2.0f);
  // The second row follows the first directly, with no padding: 12 + 2 * 4 = 20.
  EXPECT_EQ(f32_at(b, 20), 0.25f);
  EXPECT_EQ(f32_at(b, 24), 3.0f);
  // The labels of the rows come first, then their domains. The length is given because the string
  // holds zero bytes.
  EXPECT_EQ(b.substr(28), std::string("\1\0\0\7", 4));
  EXPECT_EQ(encode_feature_file({}), std::string("TCLF\0\0\0\0\0\0\0\0", 12));
}

GoldDoc gold_with(std::vector<std::pair<GoldLabel, std::string>> rows) {
  GoldDoc g;
  g.source_path = "p";
  g.source_hash = "h";
  g.segmentation_hash = "s";
  g.binary_only = true;
  std::uint32_t id = 0;
  for (auto& [label, text] : rows) g.sentence.push_back({id++, text, label, std::nullopt, std::nullopt});
  return g;
}

// A 384-value embedding whose first value is the text's length.
EmbedTexts fake_bge(std::vector<std::string>* seen = nullptr) {
  return [seen](const std::vector<std::string>& texts) -> Res<std::vector<std::vector<float>>> {
    // Each call overwrites the list, so it holds the texts of the latest call.
    if (seen) *seen = texts;
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      std::vector<float> v(384, 0.0f);
      v[0] = static_cast<float>(t.size());
      out.push_back(v);
    }
    return out;
  };
}

TEST(EmbedGold, RowsFollowDirectoriesAndSentenceOrder) {
  TempDir dir;
  using L = GoldLabel;
  ASSERT_TRUE(create_output_dir(dir / "a").has_value());
  ASSERT_TRUE(create_output_dir(dir / "b").has_value());
  ASSERT_TRUE(create_output_dir(dir / "c").has_value());
  ASSERT_TRUE(write_gold_file(gold_with({{L::Checkable, "one"}, {L::NotCheckable, "two"}, {L::Todo, "skip me"},
                                         {L::Checkable, "three"}}),
                              dir / "a/x.gold.toml")
                  .has_value());
  ASSERT_TRUE(write_gold_file(gold_with({{L::NotCheckable, "four"}, {L::Checkable, "five"}, {L::Skip, "no"}}),
                              dir / "a/y.gold.toml")
                  .has_value());
  ASSERT_TRUE(write_gold_file(gold_with({{L::Checkable, "  six  "}}), dir / "b/z.gold.toml").has_value());
  dir.write("a/readme.md", "not gold");
  std::vector<std::string> seen;
  auto r = run_embed_gold({dir / "a", dir / "b", dir / "c"}, dir / "f.bin", fake_bge(&seen));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three", "four", "five", "  six  "}));  // untrimmed
  EXPECT_EQ(r->rows, 6u);
  EXPECT_EQ(r->checkable, 4u);
  EXPECT_EQ(r->dim, 392u);
  EXPECT_EQ(r->domains, 3u);  // an empty directory still counts
  const std::string b = dir.read("f.bin");
  // A row costs 392 floats and two bytes: 4 * 392 + 2 = 1570.
  ASSERT_EQ(b.size(), 12u + 1570u * 6);
  const std::size_t labels = 12 + 4 * 6 * 392;
  EXPECT_EQ(b.substr(labels, 6), std::string("\1\0\1\0\1\1", 6));
  // Five rows come from directory a and one from b. Directory c is empty and leaves no byte,
  // though it is counted in the report.
  EXPECT_EQ(b.substr(labels + 6, 6), std::string("\0\0\0\0\0\1", 6));
  EXPECT_EQ(f32_at(b, 12 + 4 * 392 * 5), 7.0f);  // the sixth row starts with its text's length
}

TEST(EmbedGold, Failures) {
  TempDir dir;
  using L = GoldLabel;
  ASSERT_TRUE(create_output_dir(dir / "todo").has_value());
  ASSERT_TRUE(write_gold_file(gold_with({{L::Todo, "a"}}), dir / "todo/t.gold.toml").has_value());
  auto none = run_embed_gold({dir / "todo"}, dir / "f.bin", fake_bge());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no labeled (checkable/not-checkable) gold sentences found");

  auto missing = run_embed_gold({dir / "nope"}, dir / "f.bin", fake_bge());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "reading " + (dir / "nope").string() + ": No such file or directory");

  // A labelled sentence is added so that the run gets past the check for empty input and reaches
  // the embedder.
  ASSERT_TRUE(write_gold_file(gold_with({{L::Checkable, "a"}}), dir / "todo/u.gold.toml").has_value());
  auto no_model = run_embed_gold({dir / "todo"}, dir / "f.bin", [](const std::vector<std::string>&) {
    return Res<std::vector<std::vector<float>>>(tl::unexpected(Error("load bge embedder: no model")));
  });
  ASSERT_FALSE(no_model.has_value());
  EXPECT_EQ(no_model.error().message(), "load bge embedder: no model");
  EXPECT_FALSE(std::filesystem::exists(dir / "f.bin"));

  // The command does not create parent directories for this file. The end of the message is left
  // open because it carries the reason for the failed write.
  auto bad_out = run_embed_gold({dir / "todo"}, dir / "no/such/dir/f.bin", fake_bge());
  ASSERT_FALSE(bad_out.has_value());
  EXPECT_TRUE(bad_out.error().message().starts_with("writing " + (dir / "no/such/dir/f.bin").string() + ": "))
      << bad_out.error().message();
}

}  // namespace
}  // namespace tamrow::extract
