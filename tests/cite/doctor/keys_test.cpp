#include "cite/doctor/keys.hpp"

#include "library_fixture.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

namespace stdfs = std::filesystem;

class RekeyEntry : public testing::LibraryFixture {};

TEST_F(RekeyEntry, MovesEntryAndPdfAndRecordsTheRename) {
  auto e = add_entry("old2020");
  e.pdf.present = true;
  e.pdf.path = pdf("old2020");
  save(e);
  t_.write("lib/pdfs/old2020.pdf", "%PDF-old");

  ASSERT_TRUE(rekey_entry(lib_, {"old2020", "new2021"}));
  EXPECT_FALSE(has_entry("old2020"));
  EXPECT_FALSE(stdfs::exists(pdf("old2020")));
  EXPECT_EQ(t_.read("lib/pdfs/new2021.pdf"), "%PDF-old");
  const auto moved = load("new2021");
  EXPECT_EQ(moved.key, "new2021");
  EXPECT_EQ(moved.citekey_algorithm_version, 2u);
  EXPECT_EQ(moved.pdf.path, pdf("new2021"));
  ASSERT_EQ(moved.audits.size(), 1u);
  EXPECT_EQ(moved.audits[0].audit_hash, "rekey:old2020->new2021");
  EXPECT_EQ(moved.audits[0].fields_changed, (std::vector<std::string>{"key"}));
  EXPECT_EQ(moved.audits[0].at, moved.updated_at);
}

TEST_F(RekeyEntry, PdfOutsideTheLibraryKeepsItsPath) {
  auto e = add_entry("old2020");
  e.pdf.present = true;
  e.pdf.path = t_ / "elsewhere/paper.pdf";
  save(e);
  ASSERT_TRUE(rekey_entry(lib_, {"old2020", "new2021"}));
  EXPECT_EQ(load("new2021").pdf.path, t_ / "elsewhere/paper.pdf");
}

TEST_F(RekeyEntry, NeverOverwritesAnotherEntry) {
  add_entry("old2020", "Mine");
  add_entry("taken2021", "Someone else's");
  auto r = rekey_entry(lib_, {"old2020", "taken2021"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::EntryExists);
  EXPECT_EQ(load("taken2021").metadata.title, "Someone else's");
  EXPECT_EQ(load("old2020").metadata.title, "Mine");
}

TEST_F(RekeyEntry, FailedPdfMoveUndoesTheNewEntry) {
  add_entry("old2020");
  t_.write("lib/pdfs/old2020.pdf", "%PDF");
  t_.write("lib/pdfs/new2021.pdf/blocker", "");  // a folder in the way of the rename
  auto r = rekey_entry(lib_, {"old2020", "new2021"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Io);
  EXPECT_FALSE(has_entry("new2021"));
  EXPECT_TRUE(has_entry("old2020"));
  EXPECT_EQ(t_.read("lib/pdfs/old2020.pdf"), "%PDF");
}

TEST_F(RekeyEntry, MissingEntryChangesNothing) {
  auto r = rekey_entry(lib_, {"ghost", "new2021"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::EntryNotFound);
  EXPECT_FALSE(has_entry("new2021"));
}

}  // namespace
}  // namespace tamrow::cite
