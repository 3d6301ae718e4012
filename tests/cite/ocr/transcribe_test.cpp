// The entry transcription with a scripted transcriber, and the entry's
// status flags.
#include "cite/ocr/status_flags.hpp"
#include "cite/ocr/transcribe.hpp"
#include "cite/ocr/transcript.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tamrow::cite {
namespace {

namespace stdfs = std::filesystem;
using ocr::EquationBlock;
using ocr::OcrDocument;
using ocr::OcrPage;
using ocr::TextBlock;
using tamrow::testing::TempDir;

// Takes the place of a real OCR worker. It never opens the PDF; it returns one fixed page and
// records how it was called, so a test can tell a new transcription from a reused transcript by
// `calls`.
class ScriptedTranscriber final : public ocr::PdfTranscriber {
 public:
  explicit ScriptedTranscriber(std::string backend) : backend_(std::move(backend)) {}
  ml::MlResult<OcrDocument> transcribe(const stdfs::path& pdf) override {
    // Counted before the failure branch, so a failed attempt counts as a call too.
    ++calls;
    last_pdf = pdf;
    if (fail) return tl::unexpected(ml::WorkerError::remote("model crashed"));
    OcrDocument d;
    d.schema_version = 1;
    d.backend = backend_;
    d.model_name = "pipeline";
    d.page_count = 1;
    // Raw output on purpose: a word split by a hyphen and a space, LaTeX with spaces between its
    // tokens, and no labels. The cleaning and labelling seen in the tests must therefore come from
    // transcribe_entry_pdf.
    d.pages = {OcrPage{0, 612, 792,
                       {TextBlock{{}, "Lemma 2.3 recog- nition", std::nullopt},
                        EquationBlock{{}, " \\mathrm { m a x } _ { i } (4) ", std::nullopt}}}};
    return d;
  }
  std::string_view backend() const override { return backend_; }

  int calls = 0;
  bool fail = false;
  stdfs::path last_pdf;

 private:
  std::string backend_;
};

class EntryTranscription : public ::testing::Test {
 protected:
  // An entry whose PDF is recorded but not created on disk, which is enough because the scripted
  // transcriber only notes the path. Passing nullopt gives an entry with no digest recorded.
  Entry entry(std::optional<std::string> sha = "d1") const {
    Entry e;
    e.key = "smith2020";
    e.pdf.present = true;
    e.pdf.path = dir / "lib/pdfs/smith2020.pdf";
    e.pdf.sha256 = std::move(sha);
    return e;
  }
  stdfs::path lib() const { return dir / "lib"; }
  stdfs::path transcript() const { return dir / "lib/ocr/smith2020.jsonl"; }
  // The full time stamp, with nanoseconds, so that a rewrite within the same second can show.
  timespec mtime() const {
    struct stat st {};
    ::stat(transcript().c_str(), &st);
    return st.st_mtim;
  }

  TempDir dir;
  // Moves only when a test advances it, which makes `generated_at` predictable.
  time::ManualClock clock{time::UtcTime{1700000000, 0}};
  ScriptedTranscriber mineru{"mineru"};
};

TEST_F(EntryTranscription, FreshTranscriptIsCleanedLabelledAndStamped) {
  auto doc = transcribe_entry_pdf(lib(), entry(), mineru, clock);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(mineru.last_pdf, dir / "lib/pdfs/smith2020.pdf");
  const auto& blocks = doc->pages[0].blocks;
  // The split word is joined, and the label is taken from the start of the text. In the equation
  // below, the label is the number from the trailing `(4)`, which itself stays in the LaTeX.
  EXPECT_EQ(std::get<TextBlock>(blocks[0]), (TextBlock{{}, "Lemma 2.3 recognition", std::string("Lemma 2.3")}));
  EXPECT_EQ(std::get<EquationBlock>(blocks[1]), (EquationBlock{{}, "\\mathrm{max}_{i} (4)", std::string("4")}));

  auto stored = read_ocr_transcript(transcript());
  ASSERT_TRUE(stored && *stored);
  // The file holds the cleaned and labelled document, not the raw output, so a later reuse gives
  // the same result as this first call.
  EXPECT_EQ((*stored)->document, *doc);
  EXPECT_EQ((*stored)->header.source_sha256, "d1");
  EXPECT_EQ((*stored)->header.backend, "mineru");
  EXPECT_EQ((*stored)->header.generated_at, (time::UtcTime{1700000000, 0}));
}

TEST_F(EntryTranscription, ReusedWhileDigestAndBackendMatch) {
  ASSERT_TRUE(transcribe_entry_pdf(lib(), entry(), mineru, clock));
  const std::string bytes = dir.read("lib/ocr/smith2020.jsonl");
  const timespec before = mtime();
  // With the clock an hour on, a rewrite would carry another `generated_at` and change the bytes.
  // The modification time also covers a rewrite with equal content.
  clock.advance(std::chrono::hours(1));

  auto again = transcribe_entry_pdf(lib(), entry(), mineru, clock);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(mineru.calls, 1);
  EXPECT_EQ(dir.read("lib/ocr/smith2020.jsonl"), bytes);
  EXPECT_EQ(mtime().tv_sec, before.tv_sec);
  EXPECT_EQ(mtime().tv_nsec, before.tv_nsec);

  // Another PDF, or another backend: transcribed again and replaced.
  ASSERT_TRUE(transcribe_entry_pdf(lib(), entry("d2"), mineru, clock));
  EXPECT_EQ(mineru.calls, 2);
  ScriptedTranscriber nougat("nougat");
  // The digest is still the stored "d2", so the backend name alone causes this transcription.
  ASSERT_TRUE(transcribe_entry_pdf(lib(), entry("d2"), nougat, clock));
  EXPECT_EQ(nougat.calls, 1);
  auto stored = read_ocr_transcript(transcript());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->header.backend, "nougat");
  EXPECT_EQ((*stored)->header.source_sha256, "d2");

  // No digest recorded: an empty source digest matches it.
  ScriptedTranscriber fresh("mineru");
  // The stored transcript is from nougat with "d2" here, so the first call transcribes and the
  // second finds its own result: one call in all.
  ASSERT_TRUE(transcribe_entry_pdf(lib(), entry(std::nullopt), fresh, clock));
  ASSERT_TRUE(transcribe_entry_pdf(lib(), entry(std::nullopt), fresh, clock));
  EXPECT_EQ(fresh.calls, 1);
}

// A transcript that exists but cannot be read is an error, not a reason to transcribe again. It is
// read before the transcriber is asked, hence no calls at the end, and the file keeps its bytes.
TEST_F(EntryTranscription, UnreadableTranscriptsFailAndStayAsTheyAre) {
  struct Case {
    const char* content;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"", "invalid citekey: ocr file {} is empty"},
      {"{\"schema_version\":1,\n", "JSON (de)serialise error: EOF while parsing a value at line 1 column 20"},
      {"not a header\n{}\n", "JSON (de)serialise error: expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    dir.write("lib/ocr/smith2020.jsonl", c.content);
    auto r = transcribe_entry_pdf(lib(), entry(), mineru, clock);
    ASSERT_FALSE(r);
    // Only the first message has a placeholder for the path; the others ignore the argument.
    // fmt::runtime is needed because the format string is not a compile-time constant.
    const std::string expected = fmt::format(fmt::runtime(c.error), transcript().native());
    EXPECT_TRUE(r.error().message().starts_with(expected)) << r.error().message();
    EXPECT_EQ(dir.read("lib/ocr/smith2020.jsonl"), c.content);
  }
  EXPECT_EQ(mineru.calls, 0);
}

TEST_F(EntryTranscription, NothingToTranscribeOrAFailedTranscriberNamesTheKey) {
  Entry none = entry();
  // The path stays set, so this shows that `present` decides before the path is looked at.
  none.pdf.present = false;
  Entry legacy = entry();
  legacy.pdf.path.reset();
  auto a = transcribe_entry_pdf(lib(), none, mineru, clock);
  auto b = transcribe_entry_pdf(lib(), legacy, mineru, clock);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().message(), "audit failed: ocr could not verify smith2020: entry has no PDF");
  EXPECT_EQ(b.error().message(), "audit failed: ocr could not verify smith2020: pdf.path is None");

  mineru.fail = true;
  auto c = transcribe_entry_pdf(lib(), entry(), mineru, clock);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "audit failed: ocr could not verify smith2020: worker returned an error: model crashed");
  // A failed transcription leaves no file behind that a later call could take for a transcript.
  EXPECT_FALSE(stdfs::exists(transcript()));
}

// ---- status flags -----------------------------------------------------------------

TEST(EntryStatusFlags, AuditBucketThenPdfAndTranscriptState) {
  TempDir dir;
  const auto lib = dir / "lib";
  // Keeps the flags in the order they are returned, since the comparisons below depend on it. The
  // disk is looked at anew on each call, so files written in between change the result.
  auto names = [&](const Entry& e) {
    std::vector<std::string_view> out;
    for (auto f : entry_artefact_flags(lib, e.key, e)) out.push_back(status_bucket_name(f));
    return out;
  };
  using V = std::vector<std::string_view>;

  Entry e;
  e.key = "k";
  e.audit_status = AuditStatus::source_retracted;
  // The bucket name is not the status name: source_retracted shows as "superseded", and
  // drift_detected further down as "drifted".
  EXPECT_EQ(names(e), (V{"superseded", "missing_pdf"}));

  // pdfs/k.pdf is missing; the recorded path holds an HTML page.
  e.audit_status = AuditStatus::verified;
  e.pdf.present = true;
  e.pdf.path = dir.write("elsewhere/k.pdf", "<html>");
  EXPECT_EQ(names(e), (V{"verified", "pdf_dangling", "pdf_not_a_pdf"}));
  EXPECT_EQ(probe_entry_pdf(lib, "k", e), PdfProbe::NotAPdf);

  dir.write("lib/pdfs/k.pdf", "%PDF-1.7\n");
  e.audit_status = AuditStatus::drift_detected;
  EXPECT_EQ(names(e), (V{"drifted", "pdf_present_untranscribed"}));
  // The recorded path still holds the HTML page, so the copy under the library's pdfs directory
  // takes precedence over it.
  EXPECT_EQ(probe_entry_pdf(lib, "k", e), PdfProbe::Pdf);

  dir.write("lib/ocr/k.jsonl", "{}\n");
  // `{}` is no valid header, yet the untranscribed flag is gone: the flag does not depend on the
  // transcript being readable.
  EXPECT_EQ(names(e), (V{"drifted"}));

  // Three bytes: unreadable, so no flag.
  dir.write("lib/pdfs/k.pdf", "%PD");
  EXPECT_EQ(probe_entry_pdf(lib, "k", e), PdfProbe::Unreadable);
  EXPECT_EQ(names(e), (V{"drifted"}));

  e.pdf.present = false;
  // The file is still in pdfs, but the entry's own record decides first.
  EXPECT_EQ(probe_entry_pdf(lib, "k", e), PdfProbe::NoPdfRecorded);
}

}  // namespace
}  // namespace tamrow::cite
