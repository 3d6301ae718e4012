/*
 * Checks the three steps that decide whether a PDF belongs to an entry: scoring extracted text
 * against title and authors, extracting text with pdftotext, and storing the verdict in the entry.
 * Scoring is tested on plain strings with fixed thresholds. Extraction mostly runs shell scripts
 * named pdftotext that are put first in PATH, which makes the arguments, output and exit status
 * controllable; one test uses the real program. PATH belongs to the whole process, so scope guards
 * restore it when a test ends.
 */
#include "cite/pdf/pdf.hpp"

#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"
#include "tiny_pdf.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamrow::cite {
namespace {

using tamrow::testing::FakeBin;
using tamrow::testing::ScopedPathPrepend;
using tamrow::testing::TempDir;

// Builds an entry with just a key and the two metadata fields that the scoring cases vary.
Entry entry_with(std::string title, std::vector<std::string> authors) {
  Entry e;
  e.key = "k";
  e.metadata.title = std::move(title);
  e.metadata.authors = std::move(authors);
  return e;
}

// One row of the scoring table: the title and authors of the entry, the text of the PDF, and the
// four values expected in the verdict.
struct ScoreCase {
  const char* name;
  const char* title;
  std::vector<std::string> authors;
  const char* text;
  float overlap;
  std::uint64_t hits;
  std::uint64_t total;
  bool accepted;
};

TEST(ScorePdfIdentity, Table) {
  const std::vector<ScoreCase> cases = {
      // "on" and "the" are too short; "sets." keeps its full stop as a word.
      {"short words and punctuation", "On the Theory of Sets", {}, "the theory of sets.", 0.5f, 0, 0, true},
      {"partial overlap needs an author", "alpha bravo charlie delta echo", {"Smith, John"},
       "alpha bravo zulu by smith", 0.4f, 1, 1, true},
      {"partial overlap without authors", "alpha bravo charlie delta echo", {}, "alpha bravo", 0.4f, 0, 0, false},
      {"partial overlap, author absent", "alpha bravo charlie delta echo", {"Jones, A"}, "alpha bravo smith",
       0.4f, 0, 1, false},
      {"surname before the comma", "xxxx", {"Smith, John"}, "SMITHSON wrote", 0.0f, 1, 1, false},
      {"whole name with its single space", "xxxx", {"John Smith", "Jane Doe"}, "john smith and jane  doe",
       0.0f, 1, 2, false},
      {"others and empty names are not authors", "xxxx", {"others", " , x", "Others", "Lee"}, "others", 0.0f, 0, 1,
       false},
      {"only short title words", "On a Set", {"Smith"}, "on a set smith", 0.0f, 1, 1, false},
      {"ligatures and case fold to the title", "Efficient Fields", {}, "E\xEF\xAC\x83" "cient FIELDS",
       1.0f, 0, 0, true},
      {"repeated title tokens count each time", "data data model", {}, "data", 2.0f / 3.0f, 0, 0, true},
  };
  for (const auto& c : cases) {
    const auto id = score_pdf_identity(c.text, entry_with(c.title, c.authors), 0.5f, 0.3f);
    // Overlaps are quotients such as 2/3, so they are compared with the small tolerance of
    // EXPECT_FLOAT_EQ.
    EXPECT_FLOAT_EQ(id.title_overlap, c.overlap) << c.name;
    EXPECT_EQ(id.author_hits, c.hits) << c.name;
    EXPECT_EQ(id.author_total, c.total) << c.name;
    EXPECT_EQ(id.accepted, c.accepted) << c.name;
  }
}

// PATH replaced for one test, so a program can be made to be missing.
class ScopedPath {
 public:
  // The old value is copied before setenv, which may invalidate the pointer that getenv returned.
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  // Tells an unset variable from an empty one, so the environment returns to exactly its earlier
  // state.
  ~ScopedPath() {
    if (old_)
      ::setenv("PATH", old_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  // Empty when PATH was not set at all.
  std::optional<std::string> old_;
};

TEST(ExtractPdfText, PassesThePdfOnStandardInputWithThePageLimit) {
  FakeBin bin;
  TempDir seen;
  // The script records its arguments and standard input for the checks below. Its printf turns
  // \377 into the byte 0xFF, which is not valid UTF-8 and must come back as U+FFFD.
  bin.add("pdftotext", fmt::format("#!/bin/sh\necho \"$@\" > '{0}/args'\ncat > '{0}/stdin'\nprintf 'ok \\377 text'\n",
                                   seen.path().string()));
  ScopedPathPrepend path(bin.dir());
  auto text = extract_pdf_text("%PDF-bytes", 7);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "ok \xEF\xBF\xBD text");
  // "-l 7" is the last page to read, and the two dashes stand for standard input and standard
  // output. The newline comes from echo.
  EXPECT_EQ(seen.read("args"), "-l 7 - -\n");
  EXPECT_EQ(seen.read("stdin"), "%PDF-bytes");
}

TEST(ExtractPdfText, NothingWhenTheToolFailsOrIsMissing) {
  FakeBin bin;
  // Reads its whole input first, so the failure seen is the exit status 3 and not a broken pipe.
  // The output "partial" must be thrown away.
  bin.add("pdftotext", "#!/bin/sh\ncat >/dev/null\necho partial\nexit 3\n");
  {
    ScopedPathPrepend path(bin.dir());
    EXPECT_EQ(extract_pdf_text("x", 10), std::nullopt);
  }
  TempDir empty;
  // The block above has ended, so the fake program is off PATH again, and this guard leaves an
  // empty directory as the one place to search.
  ScopedPath path(empty.path().string());
  EXPECT_EQ(extract_pdf_text("x", 10), std::nullopt);
}

TEST(ExtractPdfText, RealPopplerReadsATinyPdf) {
  const auto pdf = testing::tiny_pdf({"A Study of Widget Calibration", "Jane Doe"});
  auto text = extract_pdf_text(pdf, 2);
  // A machine without pdftotext fails this test instead of skipping it; the message names the
  // package.
  ASSERT_TRUE(text) << "pdftotext from poppler-utils is needed (scripts/setup)";
  EXPECT_NE(text->find("A Study of Widget Calibration"), std::string::npos) << *text;
  EXPECT_NE(text->find("Jane Doe"), std::string::npos) << *text;
}

TEST(CheckPdfIdentity, TooLittleTextIsNoVerdictAndKeepsTheStatus) {
  FakeBin bin;
  // 63 alphanumeric characters, blanks and punctuation not counted.
  bin.add("pdftotext", "#!/bin/sh\ncat >/dev/null\nprintf '%063d .,; !!' 0\n");
  ScopedPathPrepend path(bin.dir());
  auto e = entry_with("zero", {});
  e.audit_status = AuditStatus::verified;
  // An earlier accepted verdict, put there to show that a check without enough text clears it
  // instead of leaving it stale.
  e.pdf.identity = PdfIdentity{{}, 1.0f, 0, 0, true};
  check_pdf_identity(e, "pdf");
  EXPECT_EQ(e.pdf.identity, std::nullopt);
  EXPECT_EQ(e.audit_status, AuditStatus::verified);
}

TEST(CheckPdfIdentity, UnacceptedVerdictMarksEvenAVerifiedEntry) {
  FakeBin bin;
  // The 64 zeros and 14 letters make 78 counted characters, more than the 63 that are too few in
  // the test above, so a verdict is reached. No title word or surname is among them.
  bin.add("pdftotext", "#!/bin/sh\ncat >/dev/null\nprintf '%064d unrelated words' 0\n");
  ScopedPathPrepend path(bin.dir());
  auto e = entry_with("Calibration of Widgets", {"Doe, Jane"});
  e.audit_status = AuditStatus::verified;
  // Taken before the call as a lower bound. The comparison allows equality because both readings
  // may fall on the same clock tick.
  const auto before = time::utc_now();
  check_pdf_identity(e, "pdf");
  ASSERT_TRUE(e.pdf.identity);
  EXPECT_FALSE(e.pdf.identity->accepted);
  EXPECT_GE(e.pdf.identity->checked_at, before);
  EXPECT_EQ(e.audit_status, AuditStatus::artefact_mismatch);
}

}  // namespace
}  // namespace tamrow::cite
