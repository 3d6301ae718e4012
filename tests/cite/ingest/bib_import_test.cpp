#include "cite/ingest/bib_import.hpp"

#include "base/files_fault.hpp"
#include "base/hash.hpp"
#include "ingest_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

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
  // Its title is not the one filed, and the report says so.
  EXPECT_EQ(first.deduplicated[0],
            (BibDuplicate{"doiAgain", first.imported[0], BibMatchBasis::doi, {"title", "doi"}}));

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
      {"doiAgain", first.imported[0], BibMatchBasis::doi, {"title", "doi"}},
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

// A batch whose files never reached their place holds none of its entries,
// though the next batch's records were looked up while its write went on:
// a copy of one of its records there is filed as the work it is, not
// reported as held by an entry the library never got.
TEST_F(BibImport, ACopyOfARecordWhoseBatchFailedIsFiledAfresh) {
  std::string text;
  for (const char* side : {"a", "b"})
    for (int i = 0; i < 3; ++i)
      text += fmt::format("@article{{{}{}, title = {{Vole Census {}}}, author = {{Quill, Ada}}, year = {{2020}},"
                          " doi = {{10.5/census.{}}}}}\n",
                          side, i, i, i);
  const fsys::path copies = lib.tmp.write("c/copies.bib", text);
  ctx.batch_records = 3;

  // Without a fault, the b records are held by the a records' entries.
  auto clean = import_as_command(lib.tmp.path() / "clean", copies, ctx);
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_EQ(clean->deduplicated.size(), 3u);
  EXPECT_EQ(clean->imported.size(), 3u);

  // The first rename into the entry directory fails: the first batch is
  // written no further.
  static std::atomic<bool> failed;
  failed = false;
  struct Restore {
    ~Restore() { fs::fault::writer_calls() = fs::fault::real_writer_calls(); }
  } restore;
  fs::fault::writer_calls().rename = [](const char* from, const char* to) {
    if (std::string_view(to).find("/entries/") != std::string_view::npos && !failed.exchange(true)) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  };
  auto r = import_as_command(lib.root, copies, ctx);
  fs::fault::writer_calls() = fs::fault::real_writer_calls();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(failed.load());
  EXPECT_TRUE(r->deduplicated.empty());
  std::vector<std::string> failed_keys;
  for (const auto& e : r->errors) failed_keys.push_back(e.bib_key);
  EXPECT_EQ(failed_keys, (std::vector<std::string>{"a0", "a1", "a2"}));
  std::vector<std::string> filed;
  for (const auto& i : r->imported_from) {
    filed.push_back(i.bib_key);
    EXPECT_EQ(lib.load(i.entry_key).metadata.doi, "10.5/census." + i.bib_key.substr(1));
  }
  EXPECT_EQ(filed, (std::vector<std::string>{"b0", "b1", "b2"}));
  std::size_t files = 0;
  for (const auto& f : fsys::directory_iterator(lib.root / "entries")) files += f.path().extension() == ".toml";
  EXPECT_EQ(files, 3u);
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

// A record that is not closed costs only itself, wherever it broke and
// whether or not a comma follows its last field: it is named with its line,
// and every record after it is imported.
TEST_F(BibImport, ABrokenRecordCostsOnlyItself) {
  struct Case {
    const char* name;
    std::string broken;  // the second record
    std::string reason;
  };
  const std::string not_closed = "the record is not closed";
  const Case cases[] = {
      {"after_the_last_field", "@article{b, title = {Bees}, author = {Bo, Bea},\n  year = 2002\n", not_closed},
      {"after_the_last_field_and_a_comma", "@article{b, title = {Bees}, author = {Bo, Bea},\n  year = 2002,\n",
       not_closed},
      {"after_a_braced_value_and_a_comma", "@article{b, title = {Bees}, author = {Bo, Bea},\n", not_closed},
      {"after_the_key", "@article{b\n", not_closed},
      {"after_the_key_and_a_comma", "@article{b,\n", not_closed},
      {"inside_a_braced_value", "@article{b, title = {Bees, year = 2002\n", "the value of title is not closed"},
      {"inside_a_quoted_value", "@article{b, title = \"Bees, year = 2002\n", "the value of title is not closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLibrary fresh;
    const fsys::path file = fresh.tmp.write("b.bib", "@article{a, title = {Ants}, author = {Ash, Al}, year = 2001}\n" +
                                                         c.broken +
                                                         "@article{c, title = {Cats}, author = {Cox, Cy}, year = 2003}\n"
                                                         "@article{d, title = {Dogs}, author = {Dee, Di}, year = 2004}\n");
    auto r = import_as_command(fresh.root, file, ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->errors, (std::vector<BibImportError>{{"b", "line 2: " + c.reason}}));
    std::vector<std::string> imported;
    for (const auto& i : r->imported_from) imported.push_back(i.bib_key);
    EXPECT_EQ(imported, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_FALSE(r->no_record);
  }
}

// A file that is UTF-8 but for a stray byte in one record is read as UTF-8:
// the other records keep their names as written, and only the record with
// the stray byte fails, named with its line; a NUL byte in a field fails
// its record the same way.
TEST_F(BibImport, AStrayByteFailsOnlyItsRecord) {
  using namespace std::string_literals;
  lib.tmp.write("u/u.bib",
                "@misc{good, title = {Caf\xc3\xa9 Culture}, author = {M\xc3\xbcller, Jan}, year = 1990}\n"
                "@misc{stray, title = {Caf\xe9 Noir}, author = {Roe, Al}, year = 1991}\n"
                "@misc{nul, title = {Nul\0Title}, author = {Nix, Ned}, year = 1992}\n"
                "@misc{after, title = {Still Read}, author = {Poe, Al}, year = 2002}\n"s);
  auto r = import_as_command(lib.root, lib.tmp.path() / "u/u.bib", ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->errors, (std::vector<BibImportError>{{"stray", "line 2: the value of title is not UTF-8"},
                                                    {"nul", "line 3: the value of title holds a NUL byte"}}));
  EXPECT_TRUE(r->warnings.empty());
  ASSERT_EQ(r->imported.size(), 2u);
  const Entry good = lib.load(r->imported[0]);
  EXPECT_EQ(good.metadata.title, "Caf\u00e9 Culture");
  EXPECT_EQ(good.metadata.authors, (std::vector<std::string>{"M\u00fcller, Jan"}));
  EXPECT_EQ(lib.load(r->imported[1]).metadata.title, "Still Read");
}

// Works whose metadata gives no key (no author, year or title word) take it
// from their key in the file, their URL or their type; none is refused, and
// a second import adds nothing.
TEST_F(BibImport, KeylessWorksTakeTheirKeyFromTheRecord) {
  lib.tmp.write("k/k.bib",
                "@CONSTITUTION{11.9:23, SOURCE={us}, ARTICLE={I}, SECTION={3}}\n"
                "@CONSTITUTION{11.9:24, SOURCE={us}, ARTICLE={I}, SECTION={4}}\n"
                "@online{, url = {https://wapo.st/2HDToGJ}}\n"
                "@misc{\xE6\x97\xA5\xE6\x9C\xAC, note = {n}}\n"  // a key in Han script, transliterated
                "@misc{\xE2\x98\x83, note = {m}}\n");          // a key with no letter of any script
  const fsys::path file = lib.tmp.path() / "k/k.bib";
  auto first = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->errors.empty());
  EXPECT_EQ(first->imported, (std::vector<std::string>{"11-9-23", "11-9-24", "wapo-st-2hdtogj", "ri-ben", "misc"}));
  const Entry constitution = lib.load("11-9-23");
  ASSERT_TRUE(constitution.metadata.bib);
  EXPECT_EQ(constitution.metadata.bib->key, "11.9:23");
  EXPECT_EQ(constitution.metadata.bib->type, "constitution");
  EXPECT_EQ(constitution.metadata.bib->fields.at("section"), "3");
  auto second = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->imported.empty());
  EXPECT_EQ(second->deduplicated.size(), 5u);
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

// An export that copies one DOI onto another work: the two agree neither
// in title nor in first author, so both are filed, each with the DOI as
// written, and the report names the pair. Two records of one work whose
// DOIs differ in letter case are one entry.
TEST_F(BibImport, TwoWorksWithOneDoiAreBothFiledAndReported) {
  const fsys::path file = lib.tmp.write("s/refs.bib",
      "@article{Kingma2014, title = {Auto-Encoding Variational Bayes}, author = {Kingma, Diederik P.}, year = 2014,\n"
      "  doi = {10.1051/0004-6361/201527329}}\n"
      "@article{Dumoulin2016, title = {A guide to convolution arithmetic for deep learning},\n"
      "  author = {Dumoulin, Vincent and Visin, Francesco}, year = 2016, doi = {10.1051/0004-6361/201527329}}\n"
      "@article{Golse2009, title = {Kinetic limits}, author = {Golse, F.}, year = 2009, doi = {10.1007/S00222}}\n"
      "@article{Golse2009b, title = {Kinetic limits}, author = {Golse, F.}, year = 2009, doi = {10.1007/s00222}}\n");
  auto r = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->imported.size(), 3u);
  EXPECT_EQ(lib.load(r->imported[0]).metadata.doi, "10.1051/0004-6361/201527329");
  EXPECT_EQ(lib.load(r->imported[1]).metadata.doi, "10.1051/0004-6361/201527329");
  EXPECT_EQ(lib.load(r->imported[1]).metadata.title, "A guide to convolution arithmetic for deep learning");
  EXPECT_EQ(r->deduplicated, (std::vector<BibDuplicate>{{"Golse2009b", r->imported[2], BibMatchBasis::doi, {"doi"}}}));
  ASSERT_EQ(r->shared_identifiers.size(), 1u);
  const BibSharedIdentifier& s = r->shared_identifiers[0];
  EXPECT_EQ(s.kind, SharedIdentifier::doi);
  EXPECT_EQ(s.bib_key, "Dumoulin2016");
  EXPECT_EQ(s.key, r->imported[1]);
  EXPECT_EQ(s.other_key, r->imported[0]);
  EXPECT_EQ(s.other_bib_key, "Kingma2014");
  EXPECT_EQ(s.message,
            "DOI 10.1051/0004-6361/201527329 is on two different works in refs.bib: Dumoulin2016 and Kingma2014; "
            "at most one of them is right");

  // Imported again, every record is held by its own entry, unchanged.
  auto again = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->imported.empty());
  ASSERT_EQ(again->deduplicated.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again->deduplicated[i].existing_key, r->imported[i]);
    EXPECT_TRUE(again->deduplicated[i].differs.empty()) << again->deduplicated[i].bib_key;
  }
  EXPECT_TRUE(again->shared_identifiers.empty());
}

// A record changed since its import (a title edited, an edition and a note
// added, a field dropped) is held by its entry, and the report names each
// field that differs; the entry keeps its values.
TEST_F(BibImport, ARecordChangedSinceItsImportNamesWhatDiffers) {
  const fsys::path file = lib.tmp.write("e/e.bib",
      "@book{Rowe2001, title = {Field Guide}, author = {Rowe, Ben}, year = 2001, isbn = {978-0-306-40615-7},\n"
      "  howpublished = {print}}\n"
      "@misc{Dune1999, title = {Unique Musings on Hedges}, author = {Dune, Cy}, year = 1999}\n");
  auto first = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->imported.size(), 2u);
  lib.tmp.write("e/e.bib",
      "@book{Rowe2001, title = {Field Guide: Birds}, author = {Rowe, Ben}, year = 2001, isbn = {978-0-306-40615-7},\n"
      "  edition = 2, note = {reprint}}\n"
      "@misc{Dune1999, title = {Unique Musings on Hedges}, author = {Dune, Cy}, year = 1999}\n");
  auto second = import_as_command(lib.root, file, ctx);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->imported.empty());
  EXPECT_EQ(second->deduplicated,
            (std::vector<BibDuplicate>{
                {"Rowe2001", first->imported[0], BibMatchBasis::isbn, {"title", "edition", "howpublished", "note"}},
                {"Dune1999", first->imported[1], BibMatchBasis::identity, {}}}));
  EXPECT_EQ(lib.load(first->imported[0]).metadata.title, "Field Guide");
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

// A new key is never one an entry file already holds, though the index
// does not know it (a damaged file, which the index passes over), nor one
// handed out earlier in the same run; whether the import asks the file
// system for each key or lists the entry directory once.
TEST_F(BibImport, NewKeysPassOverFilesTheIndexLacksAndKeysOfTheSameRun) {
  const std::string damaged = "this is no entry [";
  lib.tmp.write("d/d.bib",
                "@misc{k1, author = {Smith, Ann}, title = {Deep Nets Study Alpha}, year = 2020}\n"
                "@misc{k2, author = {Smith, Ann}, title = {Deep Nets Study Beta}, year = 2020}\n"
                "@misc{k3, author = {Roe, Di}, title = {Sparse Priors}, year = 2019}\n");
  const fsys::path file = lib.tmp.path() / "d/d.bib";
  for (const std::size_t list_from : {std::size_t{0}, std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(list_from);
    TestLibrary fresh;
    fsys::create_directories(fresh.root / "entries");
    std::ofstream(fresh.root / "entries/smith-2020-dee-net-stu.toml") << damaged;
    ctx.list_entries_from = list_from;
    auto report = import_as_command(fresh.root, file, ctx);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->imported,
              (std::vector<std::string>{"smith-2020-dee-net-stu-a", "smith-2020-dee-net-stu-b", "roe-2019-spa-pri"}));
    EXPECT_EQ(fresh.load("smith-2020-dee-net-stu-a").metadata.title, "Deep Nets Study Alpha");
    EXPECT_EQ(fresh.load("smith-2020-dee-net-stu-b").metadata.title, "Deep Nets Study Beta");
    std::ifstream in(fresh.root / "entries/smith-2020-dee-net-stu.toml", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  }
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

// Records that are no work are listed with their kind and line, never
// dropped in silence; a comment is no record and is not listed.
TEST_F(BibImport, RecordsThatAreNoWorkAreListedWithTheirLine) {
  lib.tmp.write("s/s.bib",
                "@PREAMBLE{\"\\newcommand{\\noopsort}[1]{}\"}\n"
                "@comment{jabref-meta: x}\n"
                "@preamble{ \"\\def\\y{z}\" }\n"
                "@set{pair, entryset = {a,b}}\n"
                "@article{a, author = {Roe, Di}, title = {Alpha}, year = 2001, xdata = {house}}\n"
                "@article{b, author = {Roe, Di}, title = {Beta}, year = 2002}\n"
                "@XData{house, publisher = {Shared House}}\n");
  auto r = import_as_command(lib.root, lib.tmp.path() / "s/s.bib", ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(r->imported.size(), 2u);
  std::vector<std::tuple<std::string, std::string, std::size_t>> skipped;
  for (const auto& k : r->skipped) {
    skipped.emplace_back(k.kind, k.bib_key, k.line);
    EXPECT_FALSE(k.reason.empty()) << k.kind;
  }
  EXPECT_EQ(skipped, (std::vector<std::tuple<std::string, std::string, std::size_t>>{
                         {"preamble", "", 1}, {"preamble", "", 3}, {"set", "pair", 4}, {"xdata", "house", 7}}));

  // A file of only a preamble is an empty bibliography, its preamble listed.
  lib.tmp.write("p/p.bib", "% macros\n@preamble{\"\\def\\y{z}\"}\n");
  auto only = import_as_command(lib.root, lib.tmp.path() / "p/p.bib", ctx);
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->no_record);
  ASSERT_EQ(only->skipped.size(), 1u);
  EXPECT_EQ(only->skipped[0].line, 2u);
}

// A generated bibliography of 10,000 records, read, matched and saved a
// batch at a time: every kind of repeat is recognised whichever batch holds
// the first record, crossref parents and xdata records placed after the
// records that name them still lend, keys stay unique across batches, and
// the library and report are byte for byte those of one save at the end.
class LargeBibImport : public ::testing::Test {
 protected:
  static constexpr int kRecords = 10'000;
  static constexpr int kRepeatDistance = 2'001;  // repeats reach back past a batch
  static constexpr int kProceedings = 50;

  LargeBibImport() : clock(time::UtcTime{1700000000, 0}) { ctx.clock = &clock; }

  // The record numbered i; the last digit picks its kind, and the odd kinds
  // repeat the record kRepeatDistance before them when there is one.
  static std::optional<int> original_of(int i) {
    if (i % 10 % 2 == 0 || i % 10 == 7 || i < kRepeatDistance) return std::nullopt;
    return i - kRepeatDistance;
  }

  static std::string record(int i) {
    const std::string key = fmt::format("r{}", i);
    const int source = original_of(i).value_or(i);
    switch (i % 10) {
      case 0: case 1:  // a DOI, repeated in capitals under another title by the same first author
        return fmt::format("@article{{{}, author = {{Vole{}, Ann}}, title = {{{} {}}}, journal = {{J}}, year = {},"
                           " doi = {{10.77/{}{}}}{}}}\n",
                           key, source % 97, source == i ? "Counting Voles" : "Voles Counted Again", i, 2000 + i % 20,
                           source == i ? "w" : "W", source, i % 20 == 0 ? ", xdata = {house}" : "");
      case 2: case 3:  // no title: the same only as an exact copy, key included
        return fmt::format("@misc{{u{}, author = {{Mole{}, Bo}}, year = {}, note = {{n{}}}}}\n", source, source % 89,
                           1990 + source % 30, source);
      case 4: case 5:  // no identifier: the same by title, first author and year
        return fmt::format("@misc{{{}, author = {{Shrew{}, Cy}}, title = {{{}tudy {} of Hedges}}, year = {}}}\n",
                           key, source % 83, source == i ? "S" : "{S}", source, 1980 + source % 40);
      case 6:  // a talk whose proceedings come at the end of the file
        return fmt::format("@inproceedings{{{}, author = {{Stoat{}, Di}}, title = {{Talk {}}}, crossref = {{Proc{}}}}}\n",
                           key, i % 71, i, i % kProceedings);
      case 7:  // one base key for twenty records, spread over the batches
        return fmt::format("@misc{{{}, author = {{Coll{}, Ed}}, title = {{Sparse Models Agree {}}}, year = 2020}}\n",
                           key, i / 200, i);
      default:  // an arXiv preprint, repeated with a version by the same first author
        return fmt::format("@misc{{{}, author = {{Hare{}, Flo}}, title = {{Preprint {}}}, year = 2021,"
                           " eprint = {{2101.{:05}{}}}, archiveprefix = {{arXiv}}}}\n",
                           key, source % 61, i, source, source == i ? "" : "v2");
    }
  }

  static std::string file_text() {
    std::string text = "@preamble{\"\\def\\noop#1{}\"}\n";
    for (int i = 0; i < kRecords; ++i) {
      if (i == 5'000) text += "@misc{broken, title = {never closed,\n";
      text += record(i);
    }
    for (int p = 0; p < kProceedings; ++p)
      text += fmt::format("@proceedings{{proc{}, title = {{Proceedings of Meeting {}}}, year = {}, crossref = {{series}}}}\n",
                          p, p, 2010 + p % 10);
    text += "@book{series, title = {Lecture Notes in Voles}, publisher = {Series House}}\n";
    text += "@xdata{house, publisher = {Vole Press}}\n";
    return text;
  }

  // Every entry file's name and bytes.
  static std::map<std::string, std::string> library_files(const fsys::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& f : fsys::directory_iterator(root / "entries")) {
      std::ifstream in(f.path(), std::ios::binary);
      out[f.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  time::ManualClock clock;
  BibImportContext ctx;
};

TEST_F(LargeBibImport, BatchesGiveTheLibraryOfOneSaveAndEveryRepeatIsFound) {
  tamrow::testing::TempDir tmp;
  const fsys::path bib = tmp.path() / "big/big.bib";
  fsys::create_directories(bib.parent_path());
  std::ofstream(bib) << file_text();

  ctx.batch_records = std::numeric_limits<std::size_t>::max();
  auto whole = import_as_command(tmp.path() / "whole", bib, ctx);
  ASSERT_TRUE(whole) << whole.error().message();
  const auto whole_files = library_files(tmp.path() / "whole");
  // Batches of 1,000; and of 2,500, whose files are written ahead a stretch
  // at a time while the batch's later works are looked up.
  std::optional<BibImportReport> batched;
  for (const std::size_t size : {2'500, 1'000}) {
    SCOPED_TRACE(size);
    ctx.batch_records = size;
    const auto root = tmp.path() / (size == 1'000 ? std::string("batched") : fmt::format("batched{}", size));
    auto r = import_as_command(root, bib, ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->imported_from, whole->imported_from);
    EXPECT_EQ(r->deduplicated, whole->deduplicated);
    EXPECT_EQ(r->errors, whole->errors);
    EXPECT_EQ(r->warnings, whole->warnings);
    EXPECT_EQ(r->skipped, whole->skipped);
    EXPECT_TRUE(library_files(root) == whole_files);
    batched = std::move(*r);
  }
  ctx.batch_records = std::numeric_limits<std::size_t>::max();
  const auto files = library_files(tmp.path() / "batched");

  // What the file holds by construction.
  std::map<std::string, std::string> entry_of;  // bib key -> entry key
  for (const auto& i : batched->imported_from) entry_of[i.bib_key] = i.entry_key;
  std::map<std::string, std::string> held_by;
  for (const auto& d : batched->deduplicated) held_by[d.bib_key] = d.existing_key;
  std::size_t repeats = 0;
  for (int i = 0; i < kRecords; ++i) {
    const std::string key = i % 10 == 2 || i % 10 == 3 ? fmt::format("u{}", original_of(i).value_or(i))
                                                       : fmt::format("r{}", i);
    if (auto o = original_of(i)) {
      ++repeats;
      const std::string first = i % 10 == 3 ? fmt::format("u{}", *o) : fmt::format("r{}", *o);
      EXPECT_EQ(held_by[key], entry_of[first]) << "record " << i;
    } else {
      EXPECT_TRUE(entry_of.contains(key)) << "record " << i;
    }
  }
  EXPECT_EQ(batched->deduplicated.size(), repeats);
  EXPECT_EQ(batched->imported.size(), kRecords - repeats + kProceedings + 1);
  EXPECT_EQ(files.size(), batched->imported.size());
  ASSERT_EQ(batched->errors.size(), 1u);
  EXPECT_EQ(batched->errors[0].bib_key, "broken");
  std::vector<std::string> skipped;
  for (const auto& k : batched->skipped) skipped.push_back(k.kind);
  EXPECT_EQ(skipped, (std::vector<std::string>{"preamble", "xdata"}));

  TestLibrary view;
  view.root = tmp.path() / "batched";
  const Entry talk = view.load(entry_of["r6"]);
  EXPECT_EQ(talk.metadata.booktitle, "Proceedings of Meeting 6");
  EXPECT_EQ(talk.metadata.year, 2016u);
  EXPECT_EQ(talk.metadata.publisher, "Series House");  // from the proceedings' own parent
  EXPECT_EQ(view.load(entry_of["r20"]).metadata.publisher, "Vole Press");
  EXPECT_EQ(entry_of["r7"], "coll0-2020-spa-mod-agr");
  EXPECT_EQ(entry_of["r197"], "coll0-2020-spa-mod-agr-s");

  // Imported again through a new handle, which reads the library from its
  // files: every work is held, by the entry it became.
  auto again = import_as_command(tmp.path() / "batched", bib, ctx);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->imported.empty());
  EXPECT_EQ(again->deduplicated.size(), batched->imported.size() + repeats);
  for (const auto& d : again->deduplicated) {
    auto it = entry_of.find(d.bib_key);
    if (it != entry_of.end()) {
      EXPECT_EQ(d.existing_key, it->second) << d.bib_key;
    }
  }
}

// A full disk met while a batch's files are written ahead of its save takes
// the whole batch back, as one met while it is saved: no entry file and no
// temporary of it is left, and the same import once there is room gives the
// library of one that met none.
TEST_F(LargeBibImport, AFullDiskWhileABatchIsWrittenAheadTakesTheBatchBack) {
  tamrow::testing::TempDir tmp;
  const fsys::path bib = tmp.path() / "big/big.bib";
  fsys::create_directories(bib.parent_path());
  std::ofstream(bib) << file_text();
  ctx.batch_records = 2'500;
  auto clean = import_as_command(tmp.path() / "clean", bib, ctx);
  ASSERT_TRUE(clean) << clean.error().message();

  // Room for 1,500 files: the second stretch of the first batch, written
  // while that batch's later works are looked up, meets the full disk.
  static std::atomic<int> writes;
  writes = 0;
  struct Restore {
    ~Restore() { fs::fault::writer_calls() = fs::fault::real_writer_calls(); }
  } restore;
  fs::fault::writer_calls().write = [](int fd, const void* data, size_t n) -> ssize_t {
    if (++writes > 1'500) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, n);
  };
  const fsys::path root = tmp.path() / "full";
  auto full = import_as_command(root, bib, ctx);
  fs::fault::writer_calls() = fs::fault::real_writer_calls();
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(full->disk_full);
  EXPECT_TRUE(full->imported.empty());
  // The batch that met the full disk, and the works of the next one looked
  // up while its write went on, up to the whole batch.
  EXPECT_GE(full->unfiled_entries, 2'500u);
  EXPECT_LE(full->unfiled_entries, 5'000u);
  EXPECT_GT(writes.load(), 1'500);
  EXPECT_TRUE(library_files(root).empty()) << "an entry file or a temporary was left";

  auto again = import_as_command(root, bib, ctx);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->disk_full);
  EXPECT_EQ(again->imported_from, clean->imported_from);
  EXPECT_TRUE(library_files(root) == library_files(tmp.path() / "clean"));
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
