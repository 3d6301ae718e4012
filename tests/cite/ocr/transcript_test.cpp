/*
 * Checks the stored transcript format: one JSON header line followed by one JSON line per page.
 * Small builders make a document, a header that agrees with it, and raw lines; the tests then
 * either write through the library and read back, or put hand-made text on disk and read that. The
 * writer must refuse a bad header or backend before it touches the disk, and the reader must keep
 * an absent file apart from a broken one. Each test that needs files works in its own temporary
 * directory.
 */
#include "cite/ocr/transcript.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

using ocr::EquationBlock;
using ocr::OcrDocument;
using ocr::OcrPage;
using ocr::TextBlock;

using tamrow::testing::TempDir;

// `page_count` must equal the number of pages, or the round trip fails. The first page has text
// outside ASCII and a label, the second has neither, and no device is set.
OcrDocument two_page_doc() {
  OcrDocument d;
  d.schema_version = 1;
  d.backend = "mineru";
  d.model_name = "pipeline";
  d.page_count = 2;
  d.pages = {OcrPage{0, 612, 792, {TextBlock{{1, 2, 3, 4}, "Théorème", "Theorem 1"}}},
             OcrPage{1, 612, 792, {EquationBlock{{0, 0, 1, 1}, "e^{i\\pi}", std::nullopt}}}};
  return d;
}

// Copies the fields that the writer compares with the document, so the pair agrees unless a test
// changes one side. The 250000000 ns appear as `.250` in the written time stamp.
OcrHeader header_for(const OcrDocument& d) {
  return OcrHeader{d.schema_version, d.backend, d.model_name, d.device, d.page_count, "abc123",
                   time::UtcTime{1700000000, 250000000}};
}

// The doubled braces are fmt's escape for literal ones; only `{}` takes the count. There is no
// line feed at the end, so each test can choose its own line endings.
std::string header_line(std::uint32_t pages) {
  return fmt::format(
      R"({{"schema_version":1,"backend":"mineru","model_name":"m","page_count":{},"source_sha256":"s","generated_at":"2024-01-01T00:00:00Z"}})",
      pages);
}
// The smallest page used here. Joined to header_line(1) it makes a valid file, since the header
// then counts one page.
const char* kPageLine = R"({"page":0,"page_width":1.0,"page_height":1.0,"blocks":[]})";

TEST(OcrTranscript, PathIsUnderOcrAndRefusesKeysThatLeaveIt) {
  auto p = ocr_transcript_path("/lib", "smith2020");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::filesystem::path("/lib/ocr/smith2020.jsonl"));
  // Joined to the ocr directory, this key would name a file one level above it.
  EXPECT_FALSE(ocr_transcript_path("/lib", "../x"));
}

TEST(OcrTranscript, WritesHeaderAndPagesAndReadsThemBack) {
  TempDir dir;
  const auto path = dir / "lib/ocr/k.jsonl";
  const auto doc = two_page_doc();
  // Nothing has created `lib/ocr` before this call, so the writer makes the missing directories
  // itself.
  ASSERT_TRUE(write_ocr_transcript(path, header_for(doc), doc));

  const auto text = dir.read("lib/ocr/k.jsonl");
  EXPECT_EQ(text.substr(0, text.find('\n')),
            R"({"schema_version":1,"backend":"mineru","model_name":"pipeline","page_count":2,)"
            R"("source_sha256":"abc123","generated_at":"2023-11-14T22:13:20.250Z"})");
  // One header and two pages, each ended by a line feed, the last one included.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("Théorème"), std::string::npos);  // not escaped
  EXPECT_EQ(dir.names("lib/ocr"), std::vector<std::string>{"k.jsonl"}) << "a temporary left";

  auto back = read_ocr_transcript(path);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->header, header_for(doc));
  EXPECT_EQ((*back)->document, doc);
}

// A header with a page count of zero is a complete transcript and not an empty file, which
// ReadFailures shows to be an error. The device, left out elsewhere, has to survive the round trip
// here.
TEST(OcrTranscript, EmptyDocumentIsTheHeaderAlone) {
  TempDir dir;
  OcrDocument doc;
  doc.backend = "text_layer";
  doc.model_name = "pdftotext";
  doc.device = "cpu";
  const auto path = dir / "k.jsonl";
  ASSERT_TRUE(write_ocr_transcript(path, header_for(doc), doc));
  auto back = read_ocr_transcript(path);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->document.pages.empty());
  EXPECT_EQ((*back)->document.device, "cpu");
}

// The first row pairs two accepted backends, so only their disagreement can be at fault. In the
// others header and document agree, so they get past that check and fail on the backend name,
// which is compared with regard to case.
TEST(OcrTranscript, RefusalsTouchNothing) {
  TempDir dir;
  const auto path = dir / "new/ocr/k.jsonl";
  struct Case {
    const char* name;
    std::string header_backend;
    std::string doc_backend;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"mismatch is reported before the backend check", "mineru", "nougat",
       "invalid citekey: ocr header/doc mismatch: backend=mineru/nougat model=pipeline/pipeline pages=2/2"},
      {"empty backend", "", "",
       "invalid citekey: refusing to write ocr transcription from non-transcribing backend ``; expected one of "
       "[\"mineru\", \"nougat\", \"text_layer\", \"web\"]. A backend outside this set does not read the source "
       "document, so its text is fabricated."},
      {"capitals", "MINERU", "MINERU", ""},
  };
  for (const auto& c : cases) {
    auto doc = two_page_doc();
    doc.backend = c.doc_backend;
    auto header = header_for(doc);
    header.backend = c.header_backend;
    auto r = write_ocr_transcript(path, header, doc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), CiteErrorKind::InvalidCitekey) << c.name;
    // An empty message means that only the kind of error is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  // Not even the parent directory was made, so the checks come before any work on the disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

// Lines that are empty or hold only spaces and tabs are not counted as pages; otherwise the
// header's count of 1 would not match.
TEST(OcrTranscript, ToleratesLineEndingsAndBlankLines) {
  TempDir dir;
  const std::vector<std::pair<const char*, std::string>> files = {
      {"no final line feed", header_line(1) + "\n" + kPageLine},
      {"CRLF", header_line(1) + "\r\n" + kPageLine + "\r\n"},
      {"blank lines", header_line(1) + "\n\n  \t\n" + kPageLine + "\n\n \n"},
  };
  for (const auto& [name, content] : files) {
    const auto path = dir.write("t.jsonl", content);
    auto r = read_ocr_transcript(path);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    ASSERT_TRUE(*r) << name;
    EXPECT_EQ((*r)->document.pages.size(), 1u) << name;
  }
}

TEST(OcrTranscript, ReadFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    CiteErrorKind kind;
    std::string message;  // "{path}" stands for the file's path
  };
  const std::vector<Case> cases = {
      {"zero bytes", "", CiteErrorKind::InvalidCitekey, "invalid citekey: ocr file {path} is empty"},
      {"empty first line", "\n" + std::string(kPageLine) + "\n", CiteErrorKind::Json, ""},
      {"page count", header_line(2) + "\n" + kPageLine + "\n", CiteErrorKind::InvalidCitekey,
       "invalid citekey: ocr file {path} header page_count 2 != actual pages 1"},
      {"bad UTF-8", header_line(1) + "\n{\"x\":\"\xff\"}\n", CiteErrorKind::Io,
       "library I/O error: stream did not contain valid UTF-8"},
      {"header missing field",
       R"({"schema_version":1,"backend":"b","model_name":"m","page_count":0,"generated_at":"2024-01-01T00:00:00Z"})",
       CiteErrorKind::Json, "JSON (de)serialise error: missing field `source_sha256` at line 1 column 104"},
      {"bad time stamp",
       R"({"schema_version":1,"backend":"b","model_name":"m","page_count":0,"source_sha256":"s","generated_at":"2024-13-01T00:00:00Z"})",
       CiteErrorKind::Json, ""},
      {"bad page line", header_line(1) + "\n{\"page\":0}\n", CiteErrorKind::Json,
       "JSON (de)serialise error: missing field `page_width` at line 1 column 10"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("t.jsonl", c.content);
    auto r = read_ocr_transcript(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    if (!c.message.empty()) {
      std::string want = c.message;
      // 6 is the length of `{path}`; the real path is known only once the file is written.
      if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path.string());
      EXPECT_EQ(r.error().message(), want) << c.name;
    }
  }
}

// The result has two layers: the outer one says whether reading worked, the inner one whether
// there is a transcript. An absent file is a success with nothing inside, so callers have to test
// both before using the value.
TEST(OcrTranscript, AbsentIsNothingButADirectoryIsAnError) {
  TempDir dir;
  auto missing = read_ocr_transcript(dir / "none.jsonl");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Below a regular file: no status, so no transcript either.
  dir.write("file", "x");
  auto below = read_ocr_transcript(dir / "file/k.jsonl");
  ASSERT_TRUE(below);
  EXPECT_FALSE(*below);

  std::filesystem::create_directories(dir / "d.jsonl");
  auto r = read_ocr_transcript(dir / "d.jsonl");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Io);
}

TEST(OcrHeader, DeviceAndTimeStampForms) {
  OcrHeader h{1, "web", "m", std::nullopt, 0, "s", time::UtcTime{1700000000, 0}};
  EXPECT_EQ(header_json(h).find("device"), std::string::npos);
  EXPECT_NE(header_json(h).find(R"("generated_at":"2023-11-14T22:13:20Z")"), std::string::npos);
  h.generated_at.nanos = 123456000;
  EXPECT_NE(header_json(h).find("22:13:20.123456Z"), std::string::npos);
  h.generated_at.nanos = 123456789;
  EXPECT_NE(header_json(h).find("22:13:20.123456789Z"), std::string::npos);

  // Fields may come in any order, and a null device reads the same as a missing one. 00:13:20 at
  // +02:00 is 22:13:20 UTC on the day before, the same instant as above.
  auto read = parse_ocr_header(
      R"({"device":null,"schema_version":1,"backend":"web","model_name":"m","page_count":0,"source_sha256":"s","generated_at":"2023-11-15T00:13:20+02:00"})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->device, std::nullopt);
  EXPECT_EQ(read->generated_at, (time::UtcTime{1700000000, 0}));

  // As an array, the fields are taken in the order of the struct, with the device in fourth place.
  auto positional = parse_ocr_header(R"([1,"web","m","gpu",0,"s","2023-11-14T22:13:20Z"])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->device, "gpu");

  // A repeated field is refused; neither of the two values wins.
  auto dup = parse_ocr_header(
      R"({"backend":"a","backend":"b","schema_version":1,"model_name":"m","page_count":0,"source_sha256":"s","generated_at":"2023-11-14T22:13:20Z"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text, "duplicate field `backend`");
}

TEST(OcrTranscript, LaterWriteReplacesTheFile) {
  TempDir dir;
  const auto path = dir / "k.jsonl";
  auto doc = two_page_doc();
  ASSERT_TRUE(write_ocr_transcript(path, header_for(doc), doc));
  // The second document is shorter than the first, so pages left over from the old file would
  // upset the count on reading. `page_count` is lowered together with the pages, and header_for is
  // called again to keep the header in step.
  doc.pages.pop_back();
  doc.page_count = 1;
  doc.backend = "nougat";
  ASSERT_TRUE(write_ocr_transcript(path, header_for(doc), doc));
  auto back = read_ocr_transcript(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->document, doc);
}

}  // namespace
}  // namespace tamrow::cite
