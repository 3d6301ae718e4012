/*
 * Checks the path from an entry and its OCR transcript to a stored math embedding. The text
 * builder turns the metadata and blocks into one capped text, embed_entry_math sends that text to
 * the embedder, and the vector is stored beside a TOML sidecar that records what it was made from.
 * A later run compares the sidecar with the current text digest, model name and OCR backend, and
 * asks the model again only if one differs. FakeEmbedder counts its calls, which is how the tests
 * tell a skipped run from a repeated one.
 */
#include "cite/embeddings/embeddings.hpp"
#include "cite/embeddings/embeddings_math.hpp"

#include "cite/ocr/transcript.hpp"
#include "fake_embedder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

using tamrow::testing::FakeEmbedder;
using tamrow::testing::TempDir;

// The stray white space is deliberate, since the expected headers show which of it is trimmed. The
// key gives the transcript, vector and sidecar their file names.
Entry sample_entry() {
  Entry e;
  e.key = "doe2020";
  e.metadata.title = "  Widgets \n";
  e.metadata.authors = {"Doe, Jane", "Roe, Richard "};
  return e;
}

TEST(MathEmbeddingText, OneLinePerBlockKind) {
  const std::vector<ocr::OcrBlock> blocks = {
      ocr::TextBlock{{}, "  Intro text.\n", std::nullopt},
      ocr::EquationBlock{{}, " E = mc^2 ", "(1)"},
      ocr::TableBlock{{}, "<tr><td>a</td><td>b</td></tr>", 1, 2},
      ocr::FigureBlock{{}, " Figure 1: a plot ", std::nullopt},
      ocr::TextBlock{{}, "   ", std::nullopt},
  };
  // The title is trimmed but the author list is not: the space before the first line feed comes
  // from "Roe, Richard ". Block texts are trimmed, the equation number is left out, and a blank
  // block still adds its line feed.
  EXPECT_EQ(math_embedding_text(sample_entry(), blocks),
            "Widgets Doe, Jane and Roe, Richard \n"
            "Intro text.\n"
            "$E = mc^2$\n"
            "a b\n"
            "Figure 1: a plot\n"
            "\n");
}

TEST(MathEmbeddingText, TableHtmlToPlainText) {
  // Each tag acts as a gap and a run of white space shrinks to one space. A gap at the start is
  // dropped, one at the end is kept, and a tag that never closes swallows the rest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<tr><td>a</td><td>b</td></tr>", "a b "},
      {"  x  \n\t y ", "x y "},
      {"<b>bold</b>text", "bold text"},
      {"<td>\xC3\xA9t\xC3\xA9</td>", "\xC3\xA9t\xC3\xA9 "},
      {"a<br/>b", "a b"},
      {"<unclosed a b", ""},
  };
  for (const auto& [html, plain] : cases) EXPECT_EQ(table_html_text(html), plain) << html;
}

TEST(MathEmbeddingText, StopsAfterTheBlockThatCrossesTheLimitAndCutsOnACharacter) {
  Entry e;
  e.metadata.title = "T";
  // The header is "T \n" (3 bytes); 8188 more bytes put the two-byte "é"
  // at offsets 8191 and 8192, straddling the limit.
  std::string first(8188, 'x');
  first += "\xC3\xA9" "tail";
  const std::vector<ocr::OcrBlock> blocks = {ocr::TextBlock{{}, first, std::nullopt},
                                             ocr::TextBlock{{}, "never", std::nullopt}};
  const auto text = math_embedding_text(e, blocks);
  // A cut at 8192 bytes would keep only the first byte of the "é", so the text ends one byte
  // earlier, on the last x.
  EXPECT_EQ(text.size(), 8191u);
  EXPECT_EQ(text.substr(0, 3), "T \n");
  EXPECT_EQ(text.back(), 'x');
  EXPECT_EQ(text.find("never"), std::string::npos);

  // Under the limit, every block gets in.
  const std::vector<ocr::OcrBlock> small = {ocr::TextBlock{{}, std::string(8000, 'y'), std::nullopt},
                                            ocr::TextBlock{{}, "more", std::nullopt},
                                            ocr::TextBlock{{}, std::string(500, 'z'), std::nullopt},
                                            ocr::TextBlock{{}, "never", std::nullopt}};
  // The size is 3 + 8001 + 5 = 8009 bytes after "more", still under the limit, so the z block is
  // added too. That makes 8510, the loop stops before the last block, and the text is cut to 8192.
  const auto capped = math_embedding_text(e, small);
  EXPECT_EQ(capped.size(), 8192u);
  EXPECT_NE(capped.find("more\n"), std::string::npos);
  EXPECT_EQ(capped.find("never"), std::string::npos);
}

// Gives each test its own library folder with no transcript and no embedding, so a test that needs
// either must write it first.
class EmbedEntryMath : public ::testing::Test {
 protected:
  // Replaces the one-page transcript of doe2020. The backend goes into both the document and the
  // header, so a test can change it while the text stays the same. The function must return void
  // because ASSERT_TRUE leaves it with a plain return, and a failed write ends only this helper,
  // not the calling test.
  void write_transcript(const std::string& backend, const std::string& text) {
    ocr::OcrDocument doc;
    doc.schema_version = 1;
    doc.backend = backend;
    doc.model_name = "m";
    doc.page_count = 1;
    doc.pages = {ocr::OcrPage{0, 612, 792, {ocr::TextBlock{{0, 0, 1, 1}, text, std::nullopt}}}};
    OcrHeader h{1, backend, "m", std::nullopt, 1, "digest", time::utc_now()};
    ASSERT_TRUE(write_ocr_transcript(lib_ / "ocr/doe2020.jsonl", h, doc));
  }
  std::filesystem::path vec_path() const { return lib_ / "embeddings/doe2020.math.bin"; }
  std::filesystem::path meta_path() const { return lib_ / "embeddings/doe2020.math.bin.meta.toml"; }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::filesystem::path lib_ = dir_ / "lib";
  Entry entry_ = sample_entry();
};

TEST_F(EmbedEntryMath, MissingTranscriptWritesNothing) {
  FakeEmbedder embedder;
  auto r = embed_entry_math(lib_, entry_, embedder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "audit failed: ocr-missing could not verify doe2020: run `tamrow cite ocr doe2020` first");
  // The transcript is checked before the model is asked and before the embeddings folder is
  // created.
  EXPECT_EQ(embedder.calls(), 0);
  EXPECT_FALSE(std::filesystem::exists(lib_ / "embeddings"));
}

TEST_F(EmbedEntryMath, SecondRunOnUnchangedInputsSkipsTheModel) {
  write_transcript("mineru", "Lemma 1 holds.");
  FakeEmbedder embedder;
  auto first = embed_entry_math(lib_, entry_, embedder);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(first->dim, 384u);
  EXPECT_EQ(first->model_name, "fake-model");
  EXPECT_EQ(first->ocr_backend, "mineru");
  ASSERT_EQ(embedder.last_texts().size(), 1u);
  // The sha256 field holds embedded_text_digest, a BLAKE3 digest, of the exact text the model
  // received.
  EXPECT_EQ(first->sha256, embedded_text_digest(embedder.last_texts()[0]));
  EXPECT_EQ(embedder.last_texts()[0], "Widgets Doe, Jane and Roe, Richard \nLemma 1 holds.\n");

  auto stored = read_entry_embedding_file(vec_path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 384u);
  auto meta = read_math_embedding_meta(meta_path());
  // The outer result says whether the sidecar could be read, the inner optional whether it exists;
  // both must hold before the double dereference.
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ(**meta, *first);

  auto second = embed_entry_math(lib_, entry_, embedder);
  ASSERT_TRUE(second);
  // The count stays at 1 and the stored record comes back with its version not raised.
  EXPECT_EQ(embedder.calls(), 1);
  EXPECT_EQ(*second, *first);
}

TEST_F(EmbedEntryMath, ReEmbedsWhenModelBackendOrTextChanges) {
  write_transcript("mineru", "Lemma 1 holds.");
  FakeEmbedder embedder;
  ASSERT_TRUE(embed_entry_math(lib_, entry_, embedder));

  // From here one input changes at a time, and each change must raise the version by exactly one.
  embedder.set_model_name("other-model");
  auto by_model = embed_entry_math(lib_, entry_, embedder);
  ASSERT_TRUE(by_model);
  EXPECT_EQ(by_model->version, 2u);
  EXPECT_EQ(by_model->model_name, "other-model");

  write_transcript("nougat", "Lemma 1 holds.");
  auto by_backend = embed_entry_math(lib_, entry_, embedder);
  ASSERT_TRUE(by_backend);
  EXPECT_EQ(by_backend->version, 3u);
  EXPECT_EQ(by_backend->ocr_backend, "nougat");

  // The title is part of the embedded text, so changing it changes the digest although the
  // transcript is the same.
  entry_.metadata.title = "Widgets, revised";
  auto by_title = embed_entry_math(lib_, entry_, embedder);
  ASSERT_TRUE(by_title);
  EXPECT_EQ(by_title->version, 4u);
  EXPECT_EQ(embedder.calls(), 4);
}

TEST_F(EmbedEntryMath, VersionStopsAtItsMaximum) {
  write_transcript("mineru", "x");
  // The version is already the largest 32-bit value and the digest cannot match, so the entry is
  // embedded again. The version must then stay where it is; adding one would wrap it to 0.
  MathEmbeddingMeta old{4294967295u, "stale", "fake-model", 384, "mineru", time::UtcTime{}};
  ASSERT_TRUE(write_math_embedding_meta(meta_path(), old));
  FakeEmbedder embedder;
  auto r = embed_entry_math(lib_, entry_, embedder);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, 4294967295u);
  EXPECT_NE(r->sha256, "stale");
}

TEST_F(EmbedEntryMath, EmbedderFailuresAreAuditFailures) {
  write_transcript("mineru", "x");
  FakeEmbedder failing;
  failing.fail_with(ml::WorkerError::protocol("bert forward: nan"));
  auto r = embed_entry_math(lib_, entry_, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "audit failed: embedder could not verify doe2020: protocol violation: bert forward: nan");

  FakeEmbedder silent;
  // Here the embedder reports success but returns no vectors, so the caller has to compare the
  // count itself.
  silent.reply_with_no_vectors();
  auto empty = embed_entry_math(lib_, entry_, silent);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "audit failed: embedder could not verify doe2020: embed returned 0 vectors");
  // Neither failed run may leave a vector or a sidecar, as a later run would take a sidecar for
  // finished work.
  EXPECT_FALSE(std::filesystem::exists(vec_path()));
  EXPECT_FALSE(std::filesystem::exists(meta_path()));
}

TEST_F(EmbedEntryMath, DamagedTranscriptOrSidecarIsReturned) {
  FakeEmbedder embedder;
  // An empty transcript is not treated like an absent one: it gives InvalidCitekey instead of the
  // ocr-missing audit failure.
  dir_.write("lib/ocr/doe2020.jsonl", "");
  auto empty = embed_entry_math(lib_, entry_, embedder);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), CiteErrorKind::InvalidCitekey);

  write_transcript("mineru", "x");
  // An incomplete sidecar is an error, not a reason to embed again, and it is found before the
  // model is asked.
  dir_.write("lib/embeddings/doe2020.math.bin.meta.toml", "version = 1\n");
  auto bad_meta = embed_entry_math(lib_, entry_, embedder);
  ASSERT_FALSE(bad_meta);
  EXPECT_EQ(bad_meta.error().kind(), CiteErrorKind::TomlParse);
  EXPECT_EQ(embedder.calls(), 0);
}

TEST(MathEmbeddingMeta, FileLayoutAndReadErrors) {
  TempDir dir;
  const auto path = dir / "e/k.math.bin.meta.toml";
  // The time is given in seconds and nanoseconds, so 500000000 is the .500 in the expected text.
  MathEmbeddingMeta m{3, "ab", "bge-small-en-v1.5", 384, "mineru", time::UtcTime{1700000000, 500000000}};
  ASSERT_TRUE(write_math_embedding_meta(path, m));
  EXPECT_EQ(dir.read("e/k.math.bin.meta.toml"),
            "version = 3\nsha256 = \"ab\"\nmodel_name = \"bge-small-en-v1.5\"\ndim = 384\n"
            "ocr_backend = \"mineru\"\ngenerated_at = \"2023-11-14T22:13:20.500Z\"\n");
  auto back = read_math_embedding_meta(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, m);

  // An absent sidecar is success with an empty optional, which lets a first run go ahead while a
  // damaged file still fails.
  auto absent = read_math_embedding_meta(dir / "none.toml");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // A field left out, a number outside u32 and broken syntax must all give the same error kind,
  // with the file's path in the message.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"version = 1\nsha256 = \"a\"\nmodel_name = \"m\"\ndim = 3\nocr_backend = \"b\"\n", "missing field `generated_at`"},
      {"version = -1\nsha256 = \"a\"\nmodel_name = \"m\"\ndim = 3\nocr_backend = \"b\"\ngenerated_at = \"2023-11-14T22:13:20Z\"\n",
       "invalid value: integer `-1`, expected u32"},
      {"version = [", "TOML parse error"},
  };
  for (const auto& [content, why] : bad) {
    const auto p = dir.write("bad.toml", content);
    auto r = read_math_embedding_meta(p);
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().kind(), CiteErrorKind::TomlParse) << content;
    EXPECT_NE(r.error().message().find(p.string()), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(why), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace tamrow::cite
