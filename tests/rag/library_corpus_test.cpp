// The library corpus: an entry's metadata unit, the transcript text with the
// syllabus note cut out, and chunks from a transcript on disk.

#include "cite/library/entry_store.hpp"
#include "cite/ocr/transcript.hpp"
#include "rag/corpus/library.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrow::rag {
namespace {

using testing::TempDir;

// Builds the entry in memory only. Nothing reaches disk until a test hands it to
// cite::write_entry, so the metadata tests run without a library directory.
cite::Entry entry(std::string key, std::string title, std::vector<std::string> authors) {
  cite::Entry e;
  e.key = std::move(key);
  e.metadata.title = std::move(title);
  e.metadata.authors = std::move(authors);
  return e;
}

TEST(LibraryCorpus, MetadataUnitIsTitleAndAuthorsTrimmed) {
  // The unit's text is the trimmed title, one space, then the authors joined with " and ". The key
  // becomes native_id, and an entry has a single unit of this kind, at ord 0.
  const UnitDraft u = entry_metadata_unit(entry("smith2020", "  Expander Graphs ", {"Smith, A.", "Jones, B."}));
  EXPECT_EQ(u.text, "Expander Graphs Smith, A. and Jones, B.");
  EXPECT_EQ(u.kind, "entry");
  EXPECT_EQ(u.native_id, "smith2020");
  EXPECT_EQ(u.ord, 0u);
  EXPECT_EQ(u.project, std::nullopt);
  EXPECT_EQ(entry_metadata_unit(entry("k", "", {"Solo, S."})).text, "Solo, S.") << "no leading space";
}

// What is embedded and searched is the text a reader sees, so a query in
// plain Unicode meets a title the library keeps in TeX.
TEST(LibraryCorpus, MetadataUnitReadsTeXAsPrinted) {
  // Once C++ has read the escapes, the title is TeX source: an accent in braces becomes one
  // letter, the tilde a space, the double hyphen an en dash, and the braces in {B}and vanish to
  // give "Band".
  const UnitDraft u =
      entry_metadata_unit(entry("werke", "S{\\\"a}mtliche Werke~-- {B}and 1", {"T{\\\"u}rkmen, A.", "{The {\\LaTeX} Team}"}));
  // A command with no plain counterpart stays as written: \LaTeX loses its braces but keeps its
  // backslash.
  EXPECT_EQ(u.text, "S\u00e4mtliche Werke \u2013 Band 1 T\u00fcrkmen, A. and The \\LaTeX Team");
}

TEST(LibraryCorpus, SyllabusNoteIsCutOnce) {
  // A cut needs "Where it is feasible" with "Detroit Timber" somewhere after it. It then runs
  // through "337" (first case), through the next full stop (second), or to the end of the text
  // (third). With the second phrase absent or standing earlier, the text stays whole, and a second
  // note survives the cut of the first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alpha Where it is feasible beta Detroit Timber gamma 337 delta", "alpha delta"},
      {"alpha Where it is feasible beta Detroit Timber gamma. delta 1.", "alpha delta 1."},
      {"alpha Where it is feasible beta Detroit Timber gamma", "alpha"},
      {"alpha Where it is feasible beta gamma 337", "alpha Where it is feasible beta gamma 337"},
      {"Detroit Timber 337 Where it is feasible x", "Detroit Timber 337 Where it is feasible x"},
      {"a Where it is feasible Detroit Timber 337 b Where it is feasible Detroit Timber 337 c",
       "a b Where it is feasible Detroit Timber 337 c"},
  };
  for (const auto& [text, words] : cases) {
    // The result is compared as a window of words, so the raw string that remove_syllabus_note
    // returns, spacing included, is not pinned here.
    const auto windows = chunk_words(remove_syllabus_note(text));
    ASSERT_EQ(windows.size(), 1u) << text;
    EXPECT_EQ(windows[0], words) << text;
  }
}

// Each inner list becomes one page, numbered from 0 by its position.
ocr::OcrDocument document(std::vector<std::vector<ocr::OcrBlock>> pages) {
  ocr::OcrDocument doc;
  doc.schema_version = 1;
  doc.backend = "mineru";
  doc.model_name = "m";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    ocr::OcrPage page;
    page.page = static_cast<std::uint32_t>(i);
    page.blocks = std::move(pages[i]);
    doc.pages.push_back(std::move(page));
  }
  // Set after the loop so that it matches the pages, since write_transcript copies it into the
  // header.
  doc.page_count = static_cast<std::uint32_t>(doc.pages.size());
  return doc;
}

// Returns void because gtest's ASSERT macros need that. A failed one leaves only this helper, and
// the calling test runs on, already marked as failed.
void write_transcript(const TempDir& lib, const std::string& key, const ocr::OcrDocument& doc) {
  cite::OcrHeader header;
  header.schema_version = 1;
  header.backend = doc.backend;
  header.model_name = doc.model_name;
  header.page_count = doc.page_count;
  header.source_sha256 = std::string(64, 'a');
  auto path = cite::ocr_transcript_path(lib.path(), key);
  ASSERT_TRUE(path);
  ASSERT_TRUE(cite::write_ocr_transcript(*path, header, doc));
}

TEST(LibraryCorpus, TranscriptChunksOrFallBackToTheMetadataUnit) {
  TempDir lib;
  std::filesystem::create_directories(lib / "entries");
  ASSERT_TRUE(cite::write_entry(lib.path(), entry("chunked", "Title", {"A, B."})));
  ASSERT_TRUE(cite::write_entry(lib.path(), entry("tables", "Only Tables", {"C, D."})));
  ASSERT_TRUE(cite::write_entry(lib.path(), entry("plain", "No Transcript", {"E, F."})));

  std::string long_text;
  // These 500 words join "Intro", "x^2" and "caption" to make 503, too many for one window.
  for (int i = 0; i < 500; ++i) long_text += "word" + std::to_string(i) + " ";
  write_transcript(lib, "chunked",
                   document({{ocr::TextBlock{{}, "  Intro  ", std::nullopt}, ocr::TableBlock{{}, "<td>skip</td>", 1, 1},
                              ocr::EquationBlock{{}, "x^2", std::nullopt}},
                             {ocr::FigureBlock{{}, "caption", std::nullopt}, ocr::TextBlock{{}, long_text, std::nullopt}}}));
  // A table and a text block of blanks yield no words at all, so this entry has a transcript but
  // no chunks.
  write_transcript(lib, "tables", document({{ocr::TableBlock{{}, "<td>a</td>", 1, 1}, ocr::TextBlock{{}, "   ", std::nullopt}}}));

  auto chunks = library_entry_units(lib.path(), "chunked");
  ASSERT_TRUE(chunks) << chunks.error().message();
  ASSERT_EQ(chunks->size(), 2u);  // 503 words
  EXPECT_EQ((*chunks)[0].kind, "pdf_chunk");
  // The first 26 characters run across the page break: "Intro" and "x^2" come from page 0, the
  // caption and "word0" from page 1. Blocks are trimmed and joined by single spaces, and the table
  // is left out.
  EXPECT_EQ((*chunks)[0].text.substr(0, 26), "Intro x^2 caption word0 wo");
  EXPECT_EQ((*chunks)[0].text.find("skip"), std::string::npos);
  EXPECT_EQ((*chunks)[1].ord, 1u);

  auto tables = library_entry_units(lib.path(), "tables");
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].kind, "entry");
  EXPECT_EQ((*tables)[0].text, "Only Tables C, D.");

  auto plain = library_entry_units(lib.path(), "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0].kind, "entry");

  // A transcript that exists but cannot be parsed is an error that names the key. It is not
  // treated like a missing transcript, which gives the metadata unit instead.
  lib.write("ocr/broken.jsonl", "not json\n");
  auto broken = pdf_chunk_units(lib.path(), "broken");
  ASSERT_FALSE(broken);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(broken.error().message().rfind("load full-text store for broken: ", 0), 0u) << broken.error().message();
  EXPECT_FALSE(library_entry_units(lib.path(), "missing")) << "no entry";
}

}  // namespace
}  // namespace tamrow::rag
