#include "cite/ingest/bib_import.hpp"

#include "base/hash.hpp"
#include "ingest_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tamrow::cite::ingest {
namespace {

using testing::TestLibrary;
namespace fsys = std::filesystem;

constexpr std::string_view kPdfBytes = "%PDF-1.5 voles";

constexpr std::string_view kBib = R"(
@article{doiRec, title = {Counting Voles}, author = {Quill, Ada}, year = {2020}, doi = {10.5/Voles}}
@book{bookRec, title = {Field Guide}, author = {Ben Rowe}, year = {2001}, isbn = {978-0-306-40615-7}}
@misc{withPdf, title = {Scanned Notes}, author = {{World Health Organization}}, year = {2015}}
@misc{plain, title = {Unique Musings on Hedges}, author = {Dune, Cy}, year = {1999}}
@misc{  , title = {No Key}}
@article{doiAgain, title = {Counting Voles Again}, author = {Quill, Ada}, year = {2020}, doi = {10.5/VOLES}}
)";

// One import as one command runs it: its own handle on the library.
CiteResult<BibImportReport> import_as_command(const fsys::path& root, const fsys::path& bib,
                                              const BibImportContext& ctx) {
  auto handle = LibraryHandle::open(root);
  if (!handle) return tl::unexpected(std::move(handle.error()));
  return import_bib_file(*handle, bib, ctx);
}

class BibImport : public ::testing::Test {
 protected:
  BibImport() : clock(time::UtcTime{1700000000, 0}) {
    ctx.clock = &clock;
    ctx.pdf.identity = [this](std::string_view bytes, const Entry&) -> std::optional<PdfIdentity> {
      ++identity_calls;
      if (bytes.empty()) return std::nullopt;
      PdfIdentity id;
      id.accepted = accept;
      return id;
    };
    bib = lib.tmp.write("refs/refs.bib", std::string(kBib));
    lib.tmp.write("refs/pdfs/withPdf.pdf", std::string(kPdfBytes));
  }

  BibImportReport import() {
    auto r = import_as_command(lib.root, bib, ctx);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : BibImportReport{};
  }

  TestLibrary lib;
  time::ManualClock clock;
  BibImportContext ctx;
  fsys::path bib;
  bool accept = true;
  int identity_calls = 0;
};

TEST_F(BibImport, ImportsEachWorkOnceAndReportsTheRest) {
  const BibImportReport first = import();
  // The record without a key of its own is a work all the same.
  ASSERT_EQ(first.imported.size(), 5u);
  EXPECT_TRUE(first.errors.empty());
  EXPECT_EQ(first.imported[4], "no-key");
  // Same DOI in another letter case, in the same file.
  ASSERT_EQ(first.deduplicated.size(), 1u);
  EXPECT_EQ(first.deduplicated[0], (BibDuplicate{"doiAgain", first.imported[0], BibMatchBasis::doi}));

  const Entry doi = lib.load(first.imported[0]);
  EXPECT_EQ(doi.metadata.doi, "10.5/Voles");
  EXPECT_EQ(doi.audit_status, AuditStatus::pending_doi);
  EXPECT_EQ(doi.provenance.discovered_by, DiscoveredBy::legacy_import);
  EXPECT_EQ(doi.provenance.source_of_truth, MetadataSource::bib_file);
  EXPECT_EQ(doi.created_at, clock.now());
  EXPECT_FALSE(doi.pdf.present);
  EXPECT_TRUE(first.imported[0].starts_with("quill-2020")) << first.imported[0];
  EXPECT_TRUE(first.imported[1].starts_with("rowe-2001")) << first.imported[1];
  EXPECT_TRUE(first.imported[3].starts_with("dune-1999")) << first.imported[3];

  const Entry scanned = lib.load(first.imported[2]);
  ASSERT_TRUE(scanned.pdf.present);
  EXPECT_EQ(scanned.pdf.path, lib.root / "pdfs" / (first.imported[2] + ".pdf"));
  EXPECT_EQ(scanned.pdf.sha256, hash::sha256_hex(kPdfBytes));
  EXPECT_EQ(scanned.pdf.size_bytes, kPdfBytes.size());
  EXPECT_EQ(scanned.pdf.acquired_from, AcquiredFrom::legacy_import);
  EXPECT_TRUE(scanned.pdf.identity);
  EXPECT_TRUE(fsys::exists(*scanned.pdf.path));

  const auto keys_after_first = lib.keys();
  const BibImportReport second = import();
  EXPECT_TRUE(second.imported.empty());
  EXPECT_EQ(lib.keys(), keys_after_first);
  const std::vector<BibDuplicate> want = {
      {"doiRec", first.imported[0], BibMatchBasis::doi},
      {"bookRec", first.imported[1], BibMatchBasis::isbn},
      {"withPdf", first.imported[2], BibMatchBasis::pdf_digest},
      {"plain", first.imported[3], BibMatchBasis::identity},
      {"", first.imported[4], BibMatchBasis::identity},
      {"doiAgain", first.imported[0], BibMatchBasis::doi},
  };
  EXPECT_EQ(second.deduplicated, want);
  EXPECT_TRUE(second.errors.empty());
}

TEST_F(BibImport, RejectedPdfMarksMismatch) {
  accept = false;
  const BibImportReport r = import();
  ASSERT_EQ(r.imported.size(), 5u);
  EXPECT_EQ(lib.load(r.imported[2]).audit_status, AuditStatus::artefact_mismatch);
  EXPECT_EQ(identity_calls, 1);
}

TEST_F(BibImport, PdfDigestMatchesWithoutIdentityComparison) {
  import();
  // Another title and author, but the same PDF bytes: still the same work.
  lib.tmp.write("other/o.bib", "@misc{mine, title = {Entirely Different}, author = {Zed, Zoe}, year = {1900}}");
  lib.tmp.write("other/pdfs/mine.pdf", std::string(kPdfBytes));
  auto r = import_as_command(lib.root, lib.tmp.path() / "other/o.bib", ctx);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->deduplicated.size(), 1u);
  EXPECT_EQ(r->deduplicated[0].basis, BibMatchBasis::pdf_digest);
}

TEST_F(BibImport, EmptyPdfHasNoDigestAndIsMatchedByIdentity) {
  lib.tmp.write("e/e.bib", "@misc{empty, title = {Hollow Files Study}, author = {Vale, Vi}, year = {2003}}");
  lib.tmp.write("e/pdfs/empty.pdf", "");
  auto first = import_as_command(lib.root, lib.tmp.path() / "e/e.bib", ctx);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->imported.size(), 1u);
  const Entry e = lib.load(first->imported[0]);
  EXPECT_EQ(e.pdf.size_bytes, 0u);
  EXPECT_FALSE(e.pdf.sha256);
  auto second = import_as_command(lib.root, lib.tmp.path() / "e/e.bib", ctx);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->deduplicated.size(), 1u);
  EXPECT_EQ(second->deduplicated[0].basis, BibMatchBasis::identity);
}

TEST_F(BibImport, EmptyFileAndUnreadableFile) {
  lib.tmp.write("empty.bib", "");
  auto empty = import_as_command(lib.root, lib.tmp.path() / "empty.bib", ctx);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->imported.empty() && empty->deduplicated.empty() && empty->errors.empty());

  for (const char* name : {"missing.bib", "refs"}) {
    auto r = import_as_command(lib.root, lib.tmp.path() / name, ctx);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), CiteErrorKind::Io) << name;
  }
  EXPECT_TRUE(lib.keys().empty());
}

// Old exports are Latin-1: read as such, with a warning, rather than refused.
TEST_F(BibImport, Latin1FileIsReadWithAWarning) {
  lib.tmp.write("latin1.bib", "@misc{k, title = {Caf\xe9 Society}, author = {M\xfcller, Jan}, year = 1990}");
  auto r = import_as_command(lib.root, lib.tmp.path() / "latin1.bib", ctx);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->imported.size(), 1u);
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"not UTF-8; read as Latin-1"}));
  const Entry e = lib.load(r->imported[0]);
  EXPECT_EQ(e.metadata.title, "Caf\u00e9 Society");
  EXPECT_EQ(e.metadata.authors, (std::vector<std::string>{"M\u00fcller, Jan"}));
}

// A record that cannot be read is a row with its key and line; a slip
// inside a record is a warning of that record, whose later fields are read
// all the same; the records around them, and the macros and comments, are
// read as BibTeX reads them, and a commented-out copy of a record is none.
TEST_F(BibImport, UnreadableRecordsAreRowsSlipsAreWarnings) {
  lib.tmp.write("f/f.bib",
                "@comment{jabref-meta: databaseType:bibtex;}\n"
                "@string{mcd = \"McDermott, Drew\"}\n"
                "@techreport(conniver,\n  author = mcd # { and Gerald J. Sussman},\n"
                "  title = {The {CONNIVER} Reference Manual}, year = 1972, month = may)\n"
                "@misc{slip, title = {Half} oops, year = 2001, doi = {10.1/slip}}\n"
                "@misc{unclosed, title = {Never closed,\n"
                "%@misc{after, title = {Commented Out}}\n"
                "@misc{after, title = {Still Read}, author = {Poe, Al}, year = 2002}\n");
  auto r = import_as_command(lib.root, lib.tmp.path() / "f/f.bib", ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errors, (std::vector<BibImportError>{{"unclosed", "line 7: the value of title is not closed"}}));
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"slip: line 6: expected ',' after the value of title"}));
  ASSERT_EQ(r->imported.size(), 3u);
  const Entry conniver = lib.load(r->imported[0]);
  EXPECT_EQ(conniver.metadata.authors, (std::vector<std::string>{"McDermott, Drew", "Gerald J. Sussman"}));
  EXPECT_EQ(conniver.metadata.year, 1972u);
  const Entry slip = lib.load(r->imported[1]);
  EXPECT_EQ(slip.metadata.title, "Half");
  EXPECT_EQ(slip.metadata.doi, "10.1/slip");
  EXPECT_EQ(lib.load(r->imported[2]).metadata.title, "Still Read");
}

// Works whose metadata gives no key (no author, year or title word) take it
// from their key in the file, their URL or their type; none is refused, and
// a second import adds nothing.
TEST_F(BibImport, KeylessWorksTakeTheirKeyFromTheRecord) {
  lib.tmp.write("k/k.bib",
                "@CONSTITUTION{11.9:23, SOURCE={us}, ARTICLE={I}, SECTION={3}}\n"
                "@CONSTITUTION{11.9:24, SOURCE={us}, ARTICLE={I}, SECTION={4}}\n"
                "@online{, url = {https://wapo.st/2HDToGJ}}\n"
                "@misc{\xE6\x97\xA5\xE6\x9C\xAC, note = {n}}\n");
  const fsys::path file = lib.tmp.path() / "k/k.bib";
  auto first = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->errors.empty());
  EXPECT_EQ(first->imported, (std::vector<std::string>{"11-9-23", "11-9-24", "wapo-st-2hdtogj", "misc"}));
  const Entry constitution = lib.load("11-9-23");
  ASSERT_TRUE(constitution.metadata.bib);
  EXPECT_EQ(constitution.metadata.bib->key, "11.9:23");
  EXPECT_EQ(constitution.metadata.bib->type, "constitution");
  EXPECT_EQ(constitution.metadata.bib->fields.at("section"), "3");
  auto second = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->imported.empty());
  EXPECT_EQ(second->deduplicated.size(), 4u);
}

// Chapters of one book carry the book's ISBN (here through crossref): each
// is a work of its own, and so is the book; a second import adds nothing.
TEST_F(BibImport, ChaptersOfOneBookStayDistinctAndReimportAddsNothing) {
  lib.tmp.write("c/c.bib",
                "@book{whole, title = {Lenguas del Paraguay}, editor = {Hauck, Jan}, year = 2011,\n"
                "  isbn = {978-85-63994-24-0}, publisher = {P}}\n"
                "@incollection{ch1, author = {Hauck, Jan}, title = {Fronteras}, crossref = {whole}, pages = {1-20}}\n"
                "@incollection{ch2, author = {Hauck, Jan}, title = {Ideolog{\\'\\i}a}, crossref = {Whole}, pages = {21-40}}\n"
                "@incollection{ch3, author = {Hauck, Jan}, title = {Mercosur}, crossref = {whole}, date = {2012-05-01}}\n"
                "@set{both, entryset = {ch1,ch2}}\n"
                "@xdata{pub, publisher = {Shared House}}\n"
                "@article{hal1, author = {Roux, Em}, title = {Un}, year = 2020, eprint = {hal-0001}, eprinttype = {hal}}\n"
                "@article{hal2, author = {Roux, Em}, title = {Deux}, year = 2020, eprint = {hal-0001}, eprinttype = {hal},\n"
                "  xdata = {pub}}\n");
  const fsys::path file = lib.tmp.path() / "c/c.bib";
  auto first = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->errors.empty());
  EXPECT_TRUE(first->deduplicated.empty());
  ASSERT_EQ(first->imported.size(), 6u);
  const Entry ch1 = lib.load(first->imported[1]);
  EXPECT_EQ(ch1.metadata.title, "Fronteras");
  EXPECT_EQ(ch1.metadata.booktitle, "Lenguas del Paraguay");
  EXPECT_EQ(ch1.metadata.year, 2011u);
  EXPECT_EQ(ch1.metadata.isbn, "978-85-63994-24-0");
  EXPECT_EQ(lib.load(first->imported[3]).metadata.year, 2012u);  // its own date, not the book's year
  EXPECT_FALSE(lib.load(first->imported[4]).metadata.arxiv_id);
  EXPECT_EQ(lib.load(first->imported[5]).metadata.publisher, "Shared House");

  const auto keys = lib.keys();
  auto second = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->imported.empty());
  EXPECT_EQ(second->deduplicated.size(), 6u);
  for (std::size_t i = 0; i < second->deduplicated.size() && i < 6; ++i)
    EXPECT_EQ(second->deduplicated[i].existing_key, first->imported[i]) << second->deduplicated[i].bib_key;
  EXPECT_EQ(lib.keys(), keys);
}

// Chapters that carry their book's DOI are works of their own; records that
// make one base key get two keys though their entries are saved together
// at the end of the file.
TEST_F(BibImport, ChaptersWithTheBooksDoiAndRecordsWithOneBaseKey) {
  lib.tmp.write("d/d.bib",
                "@book{bk, title = {Handbook of Inference}, editor = {Roe, Di}, year = 2019, doi = {10.1007/HB}}\n"
                "@incollection{c1, author = {Roe, Di}, title = {Priors}, booktitle = {Handbook of Inference},\n"
                "  year = 2019, doi = {10.1007/hb}}\n"
                "@incollection{c2, author = {Roe, Di}, title = {Posteriors}, booktitle = {Handbook of Inference},\n"
                "  year = 2019, doi = {10.1007/hb}}\n"
                "@misc{k1, author = {Smith, Ann}, title = {Deep Nets Study Alpha}, year = 2020}\n"
                "@misc{k2, author = {Smith, Ann}, title = {Deep Nets Study Beta}, year = 2020}\n");
  const fsys::path file = lib.tmp.path() / "d/d.bib";
  auto first = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->errors.empty());
  EXPECT_TRUE(first->deduplicated.empty());
  ASSERT_EQ(first->imported.size(), 5u);
  EXPECT_EQ(first->imported[3], "smith-2020-dee-net-stu");
  EXPECT_EQ(first->imported[4], "smith-2020-dee-net-stu-a");
  EXPECT_EQ(lib.load(first->imported[3]).metadata.title, "Deep Nets Study Alpha");
  EXPECT_EQ(lib.load(first->imported[4]).metadata.title, "Deep Nets Study Beta");
  EXPECT_EQ(lib.load(first->imported[1]).metadata.title, "Priors");
  EXPECT_EQ(lib.load(first->imported[2]).metadata.title, "Posteriors");

  auto second = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->imported.empty());
  ASSERT_EQ(second->deduplicated.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(second->deduplicated[i].existing_key, first->imported[i]) << second->deduplicated[i].bib_key;
}

// Records without a title are never merged with another record: those of
// one author and year that differ only in the full date or the
// publication state, or not at all but in their key (a 2020a and a 2020b),
// are works of their own. A second import recognises each by its key and
// fields; works that differ in their subtitle alone are two works.
TEST_F(BibImport, UntitledRecordsAndSubtitles) {
  lib.tmp.write("u/u.bib",
                "@book{t1, author = {A. A. Author}, date = {2014}}\n"
                "@book{t2, author = {A. A. Author and B. B. Author}, date = {2014}}\n"
                "@article{s1, author = {J. Jones}, title = {Casual Titles}, subtitle = {Part One}, date = 2012}\n"
                "@article{s2, author = {J. Jones}, title = {Casual Titles}, subtitle = {Part Two}, date = 2012}\n"
                "@book{p1, author = {S. N. Patel}, date = {2020}}\n"
                "@book{p2, author = {S. N. Patel}, date = {2020-04}}\n"
                "@book{p3, author = {S. N. Patel}}\n"
                "@book{p4, author = {S. N. Patel}, pubstate = {inpress}}\n"
                "@book{b1, author = {B. Brown}, pubstate = {inpress}}\n"
                "@book{b2, author = {B. Brown}, pubstate = {inpress}}\n");
  const fsys::path file = lib.tmp.path() / "u/u.bib";
  auto first = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->deduplicated.empty());
  ASSERT_EQ(first->imported.size(), 10u);
  EXPECT_EQ(lib.load(first->imported[2]).metadata.title, "Casual Titles: Part One");
  auto second = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->imported.empty());
  ASSERT_EQ(second->deduplicated.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_EQ(second->deduplicated[i].existing_key, first->imported[i]) << second->deduplicated[i].bib_key;
}

// Entries name their PDF by an absolute path even when the library was
// given relative to the working directory.
TEST_F(BibImport, RelativeLibraryGivesAbsolutePdfPaths) {
  const fsys::path before = fsys::current_path();
  fsys::current_path(lib.root.parent_path());
  auto r = import_as_command(lib.root.filename(), bib, ctx);
  fsys::current_path(before);
  ASSERT_TRUE(r);
  const Entry scanned = lib.load(r->imported[2]);
  ASSERT_TRUE(scanned.pdf.path);
  EXPECT_TRUE(scanned.pdf.path->is_absolute()) << *scanned.pdf.path;
  EXPECT_EQ(*scanned.pdf.path, lib.root / "pdfs" / (r->imported[2] + ".pdf"));
}

TEST(LocateBibPdf, StaysInsideThePdfFolder) {
  tamrow::testing::TempDir tmp;
  const fsys::path dir = tmp.path() / "bib";
  tmp.write("bib/pdfs/good.pdf", "%PDF good");
  tmp.write("bib/secret.pdf", "%PDF outside");
  tmp.write("bib/pdfs/sub/inner.pdf", "%PDF inner");
  fsys::create_symlink(dir / "secret.pdf", dir / "pdfs" / "escape.pdf");
  fsys::create_symlink(dir / "pdfs" / "good.pdf", dir / "pdfs" / "alias.pdf");
  fsys::create_directories(dir / "pdfs" / "folder.pdf");

  struct Case {
    std::string key;
    bool found;
  };
  const std::vector<Case> cases = {
      {"good", true},   {"alias", true},  // a link within pdfs/ is followed
      {"escape", false},                  // a link out of it is not
      {"../secret", false}, {"sub/inner", false}, {std::string("good\0x", 6), false},
      {"..", false},    {"missing", false}, {"folder", false},
  };
  for (const auto& c : cases) {
    auto r = locate_bib_pdf(dir, c.key);
    ASSERT_TRUE(r) << c.key;
    EXPECT_EQ(r->has_value(), c.found) << c.key;
  }
  auto good = locate_bib_pdf(dir, "good");
  EXPECT_EQ(**good, (BibPdfCandidate{dir / "pdfs" / "good.pdf", hash::sha256_hex("%PDF good"), 9}));
}

}  // namespace
}  // namespace tamrow::cite::ingest
