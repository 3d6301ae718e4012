/*
 * Exercises the step that renders an entry's summary note and embeds its text, using a temporary
 * library and a fake embedder that counts its calls. Each test starts from the same entry and a
 * note path with nothing at it. The step returns a stamp, and a test that renders again first puts
 * that stamp into the entry, which is what the next call has to compare with.
 */
#include "cite/ingest/summary.hpp"

#include "cite/embeddings/embeddings.hpp"
#include "cite/embeddings/fake_embedder.hpp"
#include "ingest_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tamrow::cite::ingest {
namespace {

using tamrow::testing::FakeEmbedder;
using testing::stored_entry;
using testing::TestLibrary;
namespace fsys = std::filesystem;

// Returns the text after the first "---" line that has a line before it, or the whole text if
// there is none. The 5 is the length of the searched pattern: in "---\na\n---\nBody" the match is
// at 5, so the body starts at 10. The opening "---" never matches, as no newline precedes it.
std::string body_of(const fsys::path& note) {
  std::ifstream in(note);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto end = s.find("\n---\n");
  return end == std::string::npos ? s : s.substr(end + 5);
}

class SummaryStep : public ::testing::Test {
 protected:
  // Only the summaries folder is made. The embeddings folder is left out, and the render failure
  // test relies on that.
  SummaryStep() : entry(stored_entry("smith-2020-vol", "Counting Voles", {"Smith, Ann"})) {
    fsys::create_directories(lib.root / "summaries");
    note = lib.root / "summaries" / "smith-2020-vol.md";
  }
  TestLibrary lib;
  Entry entry;
  fsys::path note;
  FakeEmbedder embedder{"fake-model", 8};
};

TEST_F(SummaryStep, NewNoteGetsTheTemplateAndItIsEmbedded) {
  auto stamp = render_and_embed_entry_summary(lib.root, entry, note, embedder);
  ASSERT_TRUE(stamp) << stamp.error().message();
  const std::string body = body_of(note);
  EXPECT_TRUE(body.starts_with("## Cited claim\n")) << body;
  ASSERT_EQ(embedder.calls(), 1);
  ASSERT_EQ(embedder.last_texts().size(), 1u);
  EXPECT_EQ(embedder.last_texts()[0], entry_search_text(entry, body));
  // The digest covers the whole text sent to the embedder, entry fields included, not the note
  // body alone.
  EXPECT_EQ(stamp->sha256, embedded_text_digest(embedder.last_texts()[0]));
  EXPECT_EQ(stamp->model_name, "fake-model");
  EXPECT_EQ(stamp->dim, 8u);
  EXPECT_EQ(stamp->version, 1u);
  auto stored = read_entry_embedding_file(lib.root / "embeddings" / "smith-2020-vol.bin");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->size(), 8u);
}

TEST_F(SummaryStep, EditedBodyIsKeptAndReembeddedUnchangedIsSkipped) {
  auto first = render_and_embed_entry_summary(lib.root, entry, note, embedder);
  ASSERT_TRUE(first);
  entry.embeddings = *first;

  // Rendering again with nothing changed costs no embedding.
  auto same = render_and_embed_entry_summary(lib.root, entry, note, embedder);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  EXPECT_EQ(embedder.calls(), 1);

  std::string text;
  {
    std::ifstream in(note);
    text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const auto cut = text.find("## Cited claim");
  // The unnamed stream closes at the end of this statement, so the edit is on disk before the next
  // render reads the note.
  std::ofstream(note) << text.substr(0, cut) << "## Cited claim\nVoles outnumber mice two to one (p. 4).\n";
  auto edited = render_and_embed_entry_summary(lib.root, entry, note, embedder);
  ASSERT_TRUE(edited);
  EXPECT_EQ(body_of(note), "## Cited claim\nVoles outnumber mice two to one (p. 4).\n");
  EXPECT_EQ(embedder.calls(), 2);
  EXPECT_NE(embedder.last_texts()[0].find("Voles outnumber mice"), std::string::npos);
  // The entry still carries the stamp of version 1, so the new one counts up to 2.
  EXPECT_EQ(edited->version, 2u);

  // Another model re-embeds the same text.
  entry.embeddings = *edited;
  embedder.set_model_name("other-model");
  ASSERT_TRUE(render_and_embed_entry_summary(lib.root, entry, note, embedder));
  EXPECT_EQ(embedder.calls(), 3);
}

TEST_F(SummaryStep, RenderFailureEmbedsNothing) {
  fsys::create_directories(note);  // a note that cannot be read
  auto r = render_and_embed_entry_summary(lib.root, entry, note, embedder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Io);
  EXPECT_EQ(embedder.calls(), 0);
  EXPECT_FALSE(fsys::exists(lib.root / "embeddings"));
}

TEST_F(SummaryStep, EmbedderWithoutVectorsFailsAfterTheNoteIsWritten) {
  embedder.reply_with_no_vectors();
  auto r = render_and_embed_entry_summary(lib.root, entry, note, embedder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "audit failed: embedder could not verify smith-2020-vol: embed returned 0 vectors");
  EXPECT_TRUE(fsys::is_regular_file(note));
  EXPECT_FALSE(fsys::exists(lib.root / "embeddings" / "smith-2020-vol.bin"));
}

}  // namespace
}  // namespace tamrow::cite::ingest
