/*
 * Runs attach_pdf_to_entry against a library in a temporary directory and checks what ends up on
 * disk and in the stored entry. The fixture writes one verified entry, doe2020; a test then writes
 * a source PDF beside the library, attaches it and reloads the entry to see the result. Generated
 * one-page PDFs steer the identity verdict, since one page carries the entry's title and authors
 * and the other describes a different work. The text extractor is found through PATH, so one test
 * changes that variable for the whole process and puts it back.
 */
#include "base/hash.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/pdf/pdf.hpp"

#include "support/temp_dir.hpp"
#include "tiny_pdf.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamrow::cite {
namespace {

using tamrow::testing::TempDir;

// Repeats the title and both surnames of the fixture's entry, which is what gets the PDF accepted.
const std::vector<std::string> kMatchingPage = {
    "Calibration of Widget Arrays under Thermal Drift",
    "Jane Doe and Richard Roe",
    "Abstract. We calibrate widget arrays and measure thermal drift over many weeks.",
};
// Has none of the entry's longer title words and neither surname, yet enough text for a verdict,
// so the result is a rejection rather than no verdict.
const std::vector<std::string> kOtherPage = {
    "Notes on Medieval Agriculture and Crop Rotation",
    "Anonymous",
    "Abstract. Fields were left fallow every third year in most of the regions studied.",
};

class AttachPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(lib_ / "entries");
    Entry e;
    e.key = "doe2020";
    e.audit_status = AuditStatus::verified;
    e.metadata.title = "Calibration of Widget Arrays under Thermal Drift";
    e.metadata.authors = {"Doe, Jane", "Roe, Richard"};
    // A fatal failure here makes googletest skip the test body, so no test runs without its entry.
    ASSERT_TRUE(write_entry(lib_, e));
  }

  std::filesystem::path source(const std::string& name, const std::string& bytes) {
    return dir_.write(name, bytes);
  }
  // Reads the entry back from disk. ASSERT_TRUE needs a void function, so a failed load is
  // recorded with EXPECT_TRUE and a default Entry lets the caller carry on.
  Entry load() {
    auto e = load_entry(lib_, "doe2020");
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : Entry{};
  }

  // Must stay declared before lib_, whose initialiser uses it; members are initialised in
  // declaration order.
  TempDir dir_;
  std::filesystem::path lib_ = dir_ / "lib";
};

TEST_F(AttachPdf, AcceptedPdfIsCopiedAndRecorded) {
  const auto pdf = testing::tiny_pdf(kMatchingPage);
  ASSERT_TRUE(attach_pdf_to_entry(lib_, "doe2020", source("in.pdf", pdf), false));

  const auto dest = lib_ / "pdfs/doe2020.pdf";
  EXPECT_EQ(dir_.read("lib/pdfs/doe2020.pdf"), pdf);
  const auto e = load();
  EXPECT_TRUE(e.pdf.present);
  EXPECT_EQ(e.pdf.path, dest);
  EXPECT_EQ(e.pdf.sha256, hash::sha256_hex(pdf));
  EXPECT_EQ(e.pdf.size_bytes, pdf.size());
  EXPECT_EQ(e.pdf.acquired_from, AcquiredFrom::manual_upload);
  ASSERT_TRUE(e.pdf.identity);
  EXPECT_TRUE(e.pdf.identity->accepted);
  // Doe and Roe both appear on the page, so two of two authors are found.
  EXPECT_EQ(e.pdf.identity->author_hits, 2u);
  EXPECT_EQ(e.audit_status, AuditStatus::verified);
  ASSERT_EQ(e.audits.size(), 1u);
  // A link has its own kind of audit hash: the prefix "link:" followed by the digest of the PDF
  // bytes.
  EXPECT_EQ(e.audits[0].audit_hash, "link:" + hash::sha256_hex(pdf));
  EXPECT_EQ(e.audits[0].fields_changed, (std::vector<std::string>{"pdf.present", "pdf.sha256"}));
  EXPECT_TRUE(e.audits[0].fields_matched.empty());
  EXPECT_EQ(e.audits[0].at, e.updated_at);
}

TEST_F(AttachPdf, SecondPdfNeedsForceAndThenReplacesEverything) {
  const auto first = testing::tiny_pdf(kMatchingPage);
  ASSERT_TRUE(attach_pdf_to_entry(lib_, "doe2020", source("a.pdf", first), false));

  const auto second = testing::tiny_pdf(kOtherPage);
  // The second PDF has different bytes, and without force it is refused before the stored copy is
  // replaced.
  auto refused = attach_pdf_to_entry(lib_, "doe2020", source("b.pdf", second), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CiteErrorKind::PdfAlreadyLinked);
  EXPECT_EQ(dir_.read("lib/pdfs/doe2020.pdf"), first);

  ASSERT_TRUE(attach_pdf_to_entry(lib_, "doe2020", source("b.pdf", second), true));
  EXPECT_EQ(dir_.read("lib/pdfs/doe2020.pdf"), second);
  const auto e = load();
  EXPECT_EQ(e.pdf.sha256, hash::sha256_hex(second));
  EXPECT_EQ(e.pdf.size_bytes, second.size());
  ASSERT_TRUE(e.pdf.identity);
  EXPECT_FALSE(e.pdf.identity->accepted);  // someone else's paper
  // Force overrides the refusal to replace, not the identity check: the foreign PDF is linked and
  // the formerly verified entry is marked as a mismatch.
  EXPECT_EQ(e.audit_status, AuditStatus::artefact_mismatch);
  // One audit for each successful attach; the refused call in between added none.
  EXPECT_EQ(e.audits.size(), 2u);
}

TEST_F(AttachPdf, TooShortTextLeavesNoIdentity) {
  // "Fig. 1" has four letters and digits, too few to judge, so the PDF is linked without a verdict
  // and the status stays verified.
  ASSERT_TRUE(attach_pdf_to_entry(lib_, "doe2020", source("s.pdf", testing::tiny_pdf({"Fig. 1"})), false));
  const auto e = load();
  EXPECT_TRUE(e.pdf.present);
  EXPECT_EQ(e.pdf.identity, std::nullopt);
  EXPECT_EQ(e.audit_status, AuditStatus::verified);
}

TEST_F(AttachPdf, MissingToolStillAttaches) {
  const char* old = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir_ / "no-programs-here").c_str(), 1);
  // The result is kept and asserted after PATH is restored. A fatal assertion before that would
  // leave the function early, with PATH still changed for later tests.
  auto r = attach_pdf_to_entry(lib_, "doe2020", source("in.pdf", testing::tiny_pdf(kMatchingPage)), false);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r) << r.error().message();
  const auto e = load();
  EXPECT_TRUE(e.pdf.present);
  EXPECT_EQ(e.pdf.identity, std::nullopt);
}

TEST_F(AttachPdf, FailuresBeforeTheCopyTouchNothing) {
  auto no_entry = attach_pdf_to_entry(lib_, "nobody", source("in.pdf", "%PDF"), false);
  ASSERT_FALSE(no_entry);
  EXPECT_EQ(no_entry.error().kind(), CiteErrorKind::EntryNotFound);

  auto no_source = attach_pdf_to_entry(lib_, "doe2020", dir_ / "missing.pdf", false);
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().kind(), CiteErrorKind::Io);

  // SetUp creates just the entries directory, so a pdfs directory here would mean a failed call
  // had already begun to write.
  EXPECT_FALSE(std::filesystem::exists(lib_ / "pdfs"));
  EXPECT_FALSE(load().pdf.present);
}

}  // namespace
}  // namespace tamrow::cite
