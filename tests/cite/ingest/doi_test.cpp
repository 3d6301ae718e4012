/*
 * Adds works to a test library by DOI, arXiv id, ISBN or web address and checks both the outcome
 * returned and the entry read back from disk. The fixture joins a library, an HTTP server inside
 * the process and a context whose clock and PDF callbacks the tests control. An add normalises the
 * identifier, looks for a holder in the library, asks a metadata source, files the entry and then
 * tries for a PDF. Metadata comes from an answer table or, where the registries' replies matter,
 * from real clients pointed at the fake server. Answers and routes must be registered before the
 * add that uses them.
 */
#include "cite/ingest/doi.hpp"

#include "cite/audit/arxiv.hpp"
#include "cite/audit/chains.hpp"

#include "base/hash.hpp"
#include "cite/library/entry_store.hpp"
#include "ingest_fixture.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tamrow::cite::ingest {
namespace {

using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using testing::draft;
using testing::stored_entry;
using testing::TableSource;
using testing::TestLibrary;

// Sixteen bytes that begin with the PDF signature. The same constant is served, then compared with
// the stored file, its size and its hash, so a change here carries through to all of them.
constexpr std::string_view kPdf = "%PDF-1.4\n% tiny\n";

// Shared set-up for the add tests. The callbacks in the context capture this fixture and read its
// members when called, so a test can change the verdict between two adds.
class AddByIdentifier : public ::testing::Test {
 protected:
  // The context keeps a pointer to the clock member, so both have to live in the same fixture
  // object.
  AddByIdentifier() : clock(time::UtcTime{1700000000, 5}) {
    ctx.clock = &clock;
    // Stands in for the identity check: it notes the bytes it was given and answers with whatever
    // accept_pdf holds at that moment.
    ctx.pdf.identity = [this](std::string_view bytes, const Entry&) -> std::optional<PdfIdentity> {
      identity_checked_bytes = std::string(bytes);
      PdfIdentity id;
      id.accepted = accept_pdf;
      id.checked_at = clock.now();
      return id;
    };
    // Records the key and path and reports success without opening the file, so a test may name a
    // path that does not exist.
    ctx.pdf.attach_local = [this](const std::filesystem::path&, std::string_view key, const std::filesystem::path& p) {
      attached.emplace_back(std::string(key), p);
      return CiteStatus{};
    };
    // Points the Unpaywall client at the fake server, where its lookups arrive under /v2/ followed
    // by the DOI.
    unpaywall = new_unpaywall_client("me@example.org", server.base_url() + "/");
  }

  // Opens a new handle for each call, so a second add in one test starts from what the first left
  // on disk. A handle that fails to open comes back as the error of the result. Without Unpaywall
  // the function gets a null client.
  CiteResult<AddOutcome> add(std::string_view id, IdentifierKind kind, const audit::MetadataSource& src,
                             bool with_unpaywall = true, std::optional<std::filesystem::path> local = {}) {
    auto handle = LibraryHandle::open(lib.root);
    if (!handle) return tl::unexpected(std::move(handle.error()));
    return add_entry_by_identifier(*handle, id, kind, src, with_unpaywall ? &unpaywall : nullptr, local, ctx);
  }

  // Registers both halves of an open access download: the lookup, whose record names the DOI asked
  // for, and the file its link leads to. The caller chooses the file's response, so it can also be
  // a failure.
  void serve_oa(std::string doi_path, FakeResponse pdf) {
    // Doubled braces are literal braces to fmt; the two single pairs take the DOI and the PDF
    // address.
    server.on("GET", "/v2/" + doi_path,
              {FakeResponse::json(200, fmt::format(R"({{"doi":"{}","best_oa_location":{{"url_for_pdf":"{}","host_type":"repository"}}}})",
                                                   doi_path, server.url("/files/p.pdf")))});
    server.on("GET", "/files/p.pdf", {std::move(pdf)});
  }

  TestLibrary lib;
  FakeHttpServer server;
  time::ManualClock clock;
  AddContext ctx;
  UnpaywallClient unpaywall;
  // The verdict the identity callback gives next; true unless a test changes it.
  bool accept_pdf = true;
  // Bytes last given to the identity check. Empty after an add means that no downloaded PDF got as
  // far as the check.
  std::string identity_checked_bytes;
  // Pairs of citekey and path passed to attach_local, in call order.
  std::vector<std::pair<std::string, std::filesystem::path>> attached;
};

// The full path for a DOI typed as an upper-case resolver address: normalise, look up, file,
// audit, then fetch and store the PDF.
TEST_F(AddByIdentifier, DoiWritesEntryAuditEventAndOpenAccessPdf) {
  TableSource crossref(SourceOfTruth::crossref, IdentifierKind::doi);
  // The chain answered through DataCite: provenance must say so.
  crossref.answer("10.1000/xyz", LookupOutcome::found(draft("Deep Things", {"Smith, Ann"}, 2020), SourceOfTruth::datacite));
  serve_oa("10.1000/xyz", FakeResponse::text(200, std::string(kPdf), "application/pdf"));

  auto out = add("https://doi.org/10.1000/XYZ", IdentifierKind::doi, crossref);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->kind, AddOutcome::Kind::Added);
  EXPECT_EQ(out->audit_status, AuditStatus::verified);
  // Comparing the whole list shows that the source was asked once, with the resolver prefix gone
  // and the DOI in lower case.
  EXPECT_EQ(crossref.asked(), std::vector<std::string>{"10.1000/xyz"});

  // Loaded back from the library, so the checks below cover what was written and not just what was
  // returned.
  const Entry e = lib.load(out->key);
  EXPECT_EQ(e.metadata.doi, "10.1000/xyz");
  EXPECT_EQ(e.provenance.source_of_truth, MetadataSource::datacite);
  EXPECT_EQ(e.provenance.discovered_by, DiscoveredBy::agent);
  // Filing from a registry record leaves one audit event, credited to the registry that answered
  // and not to the source that was asked.
  ASSERT_EQ(e.audits.size(), 1u);
  EXPECT_EQ(e.audits[0].by, MetadataSource::datacite);
  EXPECT_EQ(e.audits[0].fields_matched, (std::vector<std::string>{"doi", "title"}));
  EXPECT_TRUE(e.audits[0].fields_changed.empty());
  // One reading of the clock for every creation time stamp.
  EXPECT_EQ(e.created_at, clock.now());
  EXPECT_EQ(e.updated_at, e.created_at);
  EXPECT_EQ(e.provenance.discovered_at, e.created_at);
  EXPECT_EQ(e.audits[0].at, e.created_at);

  auto pdf_path = entry_pdf_path(lib.root, out->key);
  ASSERT_TRUE(pdf_path);
  // Binary mode keeps the line ends as stored; a translated newline would break the comparison
  // with kPdf on some platforms.
  std::ifstream in(*pdf_path, std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, kPdf);
  EXPECT_TRUE(e.pdf.present);
  EXPECT_EQ(e.pdf.path, *pdf_path);
  EXPECT_EQ(e.pdf.size_bytes, kPdf.size());
  EXPECT_EQ(e.pdf.sha256, hash::sha256_hex(kPdf));
  EXPECT_EQ(e.pdf.acquired_from, AcquiredFrom::doi_download);
  EXPECT_EQ(identity_checked_bytes, kPdf);
  ASSERT_TRUE(e.pdf.identity);

  const auto reqs = server.requests();
  // One lookup and one download. The metadata came from the table in memory and adds no request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v2/10.1000/xyz");
  // The address goes into the query percent-encoded, so the @ arrives as %40.
  EXPECT_EQ(reqs[0].query, "email=me%40example.org");
  EXPECT_EQ(reqs[0].header("User-Agent"), "tamrow-cite/0.1 (mailto:me@example.org)");
}

// Another work's PDF never becomes the entry's: a PDF the identity check
// rejects is not stored, and a record naming another DOI is not even
// downloaded. The outcome says which.
TEST_F(AddByIdentifier, AnotherWorksPdfIsNeverStored) {
  // Set before the add, so the identity callback turns down the PDF that is downloaded below.
  accept_pdf = false;
  TableSource crossref(SourceOfTruth::crossref, IdentifierKind::doi);
  crossref.answer("10.1/a", LookupOutcome::found(draft("Some Title", {"Doe, J"}, 2019), SourceOfTruth::crossref));
  serve_oa("10.1/a", FakeResponse::text(200, std::string(kPdf), "application/pdf"));
  auto out = add("10.1/a", IdentifierKind::doi, crossref);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->open_access);
  EXPECT_EQ(out->open_access->kind, OpenAccessPdf::Kind::rejected);
  // The bytes did reach the check, so the missing PDF is due to the verdict and not to a failed
  // download.
  EXPECT_EQ(identity_checked_bytes, kPdf);
  Entry e = lib.load(out->key);
  EXPECT_FALSE(e.pdf.present);
  // Turning down the PDF does not touch the metadata audit: the entry stays, verified, without a
  // file.
  EXPECT_EQ(e.audit_status, AuditStatus::verified);
  EXPECT_FALSE(std::filesystem::exists(lib.root / "pdfs" / (out->key + ".pdf")));

  // Acceptance is switched back on and the noted bytes are cleared, so that what follows can only
  // be refused because of the DOI, and leftover bytes cannot pass for a new check.
  accept_pdf = true;
  identity_checked_bytes.clear();
  const std::size_t before = server.request_count();
  crossref.answer("10.1/c", LookupOutcome::found(draft("Other Title", {"Doe, J"}, 2019), SourceOfTruth::crossref));
  // Asked about 10.1/c, the service describes 10.1/B. No route is set for b.pdf, as the add must
  // stop before the download.
  server.on("GET", "/v2/10.1/c",
            {FakeResponse::json(200, fmt::format(R"({{"doi":"10.1/B","best_oa_location":{{"url_for_pdf":"{}"}}}})",
                                                 server.url("/files/b.pdf")))});
  out = add("10.1/c", IdentifierKind::doi, crossref);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->open_access);
  EXPECT_EQ(out->open_access->kind, OpenAccessPdf::Kind::doi_mismatch);
  // The detail quotes the DOI as the reply spelled it, with its capital B.
  EXPECT_NE(out->open_access->detail.find("describes 10.1/B"), std::string::npos) << out->open_access->detail;
  EXPECT_EQ(server.request_count(), before + 1);  // the lookup only: no download
  EXPECT_TRUE(identity_checked_bytes.empty());
  EXPECT_FALSE(lib.load(out->key).pdf.present);

  // The same DOI in another letter case is the same work.
  crossref.answer("10.1/d", LookupOutcome::found(draft("Third Title", {"Doe, J"}, 2019), SourceOfTruth::crossref));
  // The reply says 10.1/D for the 10.1/d that was asked; the comparison ignores case, so this one
  // goes on to the download.
  server.on("GET", "/v2/10.1/d",
            {FakeResponse::json(200, fmt::format(R"({{"doi":"10.1/D","best_oa_location":{{"url_for_pdf":"{}"}}}})",
                                                 server.url("/files/d.pdf")))});
  server.on("GET", "/files/d.pdf", {FakeResponse::text(200, std::string(kPdf), "application/pdf")});
  out = add("10.1/d", IdentifierKind::doi, crossref);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->open_access);
  EXPECT_EQ(out->open_access->kind, OpenAccessPdf::Kind::attached);
  EXPECT_TRUE(lib.load(out->key).pdf.present);
}

// The registries' replies as they come, the right work's beside another's:
// a Crossref or DataCite record that names another DOI than the one asked
// files nothing, and says whose it is; one naming the asked DOI (in any
// letter case) is filed with the DOI matched.
TEST_F(AddByIdentifier, ARecordOfAnotherDoiIsNotFiled) {
  // Builds a minimal Crossref reply. The raw strings join into one format string, in which each
  // doubled brace stands for a single one in the JSON.
  const auto crossref_reply = [](const char* doi, const char* title) {
    return FakeResponse::json(200, fmt::format(R"({{"status":"ok","message":{{"DOI":"{}","type":"journal-article",)"
                                               R"("title":["{}"],"author":[{{"family":"Alphason","given":"Ann"}}],)"
                                               R"("issued":{{"date-parts":[[2016]]}}}}}})",
                                               doi, title));
  };
  // The same for DataCite, which carries the DOI twice, as the id and as an attribute; the
  // numbered placeholders let one argument fill both.
  const auto datacite_reply = [](const char* doi, const char* title) {
    return FakeResponse::json(200, fmt::format(R"({{"data":{{"id":"{0}","type":"dois","attributes":{{"doi":"{0}",)"
                                               R"("titles":[{{"title":"{1}"}}],"creators":[{{"name":"Quill, Ada"}}],)"
                                               R"("publicationYear":2021}}}}}})",
                                               doi, title));
  };
  // Paths are in lower case because the DOI is normalised before the lookup, while the replies
  // keep a registry's own mixed case.
  server.on("GET", "/cr/works/10.7554/elife.12345", {crossref_reply("10.7554/eLife.12345", "Right work")});
  server.on("GET", "/cr/works/10.1234/other.5678", {crossref_reply("10.7554/eLife.12345", "Right work")});
  server.on("GET", "/dc/dois/10.6084/m9.figshare.1", {datacite_reply("10.6084/M9.FIGSHARE.1", "Right data")});
  server.on("GET", "/dc/dois/10.6084/m9.figshare.9999999", {datacite_reply("10.6084/m9.figshare.1", "Right data")});
  // Real registry clients instead of an answer table, so the reading of the replies is tested too.
  // The 10.6084 records are served under /dc alone, which makes the chain go on to DataCite for
  // them.
  const audit::DoiChain chain(audit::new_crossref_audit_client("me@example.org", server.url("/cr")),
                              audit::new_datacite_client("me@example.org", server.url("/dc")));

  struct Case {
    const char* asked;
    std::optional<std::string> another;  // the DOI the reply named, when not the asked one
  };
  const Case cases[] = {
      {"10.1234/other.5678", "10.7554/eLife.12345"},
      {"10.6084/m9.figshare.9999999", "10.6084/m9.figshare.1"},
      {"10.7554/elife.12345", std::nullopt},
      {"10.6084/m9.figshare.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // Taken anew in each pass, since the later cases do add entries.
    const auto before = lib.keys();
    // Unpaywall is left out here: this test concerns the record and not the PDF.
    auto out = add(c.asked, IdentifierKind::doi, chain, false);
    ASSERT_TRUE(out) << out.error().message();
    if (c.another) {
      EXPECT_EQ(out->kind, AddOutcome::Kind::Unresolved);
      EXPECT_EQ(out->message, "the registry described another work (DOI " + *c.another + ")");
      EXPECT_EQ(lib.keys(), before);
      continue;
    }
    ASSERT_EQ(out->kind, AddOutcome::Kind::Added);
    const Entry e = lib.load(out->key);
    // The entry keeps the normalised DOI that was asked, not the registry's spelling:
    // 10.7554/elife.12345, though the reply said eLife.
    EXPECT_EQ(e.metadata.doi, c.asked);
    EXPECT_EQ(e.audit_status, AuditStatus::verified);
    EXPECT_EQ(e.audits.at(0).fields_matched, (std::vector<std::string>{"doi", "title"}));
  }

  // Asked without filing, the same answer.
  auto handle = LibraryHandle::open(lib.root);
  ASSERT_TRUE(handle) << handle.error().message();
  // The audit-only call goes through the same chain and must refuse with the same words as the
  // add.
  auto audited = audit_identifier(*handle, "10.1234/other.5678", IdentifierKind::doi, chain);
  ASSERT_TRUE(audited) << audited.error().message();
  EXPECT_EQ(audited->kind, AuditOnlyOutcome::Kind::Unresolved);
  EXPECT_EQ(audited->message, "the registry described another work (DOI 10.7554/eLife.12345)");
}

// Trouble on the way to a PDF is no error of the add: in each case the entry is filed and
// verified, with no PDF recorded and none on disk.
TEST_F(AddByIdentifier, OpenAccessFailuresLeaveTheEntryWithoutPdf) {
  // A case sets either lookup, the Unpaywall reply itself, or file, the response behind a good
  // lookup. When file is set, lookup is not used.
  struct Case {
    std::string name;
    std::vector<FakeResponse> lookup;
    std::optional<FakeResponse> file;
    std::size_t cap = kDefaultMaxPdfBytes;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown to unpaywall", {FakeResponse::json(404, R"({"error":true})")}, std::nullopt});
  cases.push_back({"null location", {FakeResponse::json(200, R"({"best_oa_location":null})")}, std::nullopt});
  cases.push_back({"null pdf url", {FakeResponse::json(200, R"({"best_oa_location":{"url_for_pdf":null}})")}, std::nullopt});
  // A member given twice makes the reply unreadable, and that too has to leave the add standing.
  cases.push_back({"repeated location", {FakeResponse::json(200, R"({"best_oa_location":null,"best_oa_location":null})")}, std::nullopt});
  // A login page sent with status 200: the status alone does not make the body a PDF.
  cases.push_back({"html instead of pdf", {}, FakeResponse::text(200, "<html>login</html>", "text/html")});
  cases.push_back({"pdf link gone", {}, FakeResponse::text(404, "gone")});
  // A PDF past the byte cap is not stored, however it begins.
  cases.push_back({"pdf over the cap", {}, FakeResponse::text(200, "%PDF-1.7 " + std::string(4096, 'x'), "application/pdf"), 1024});

  int n = 0;
  for (auto& c : cases) {
    // Numbered DOIs keep the cases apart in the one library. The counter has already moved on when
    // the year is built, so the first case is 10.9/case0 from 2001.
    const std::string doi = fmt::format("10.9/case{}", n++);
    TableSource crossref(SourceOfTruth::crossref, IdentifierKind::doi);
    crossref.answer(doi, LookupOutcome::found(draft("Case " + c.name, {"Roe, R"}, 2000 + n), SourceOfTruth::crossref));
    if (c.file) {
      serve_oa(doi, std::move(*c.file));
    } else {
      server.on("GET", "/v2/" + doi, std::move(c.lookup));
    }
    // Set in each pass, so a case without its own cap gets the default. The last case sends 9 +
    // 4096 = 4105 bytes against a cap of 1024.
    unpaywall.max_pdf_bytes = c.cap;
    auto out = add(doi, IdentifierKind::doi, crossref);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    ASSERT_EQ(out->kind, AddOutcome::Kind::Added) << c.name;
    const Entry e = lib.load(out->key);
    EXPECT_FALSE(e.pdf.present) << c.name;
    EXPECT_EQ(e.audit_status, AuditStatus::verified) << c.name;
    EXPECT_FALSE(std::filesystem::exists(lib.root / "pdfs" / (out->key + ".pdf"))) << c.name;
  }
}

// A PDF named by the user takes the place of the download: Unpaywall is available to this add, yet
// the server sees no request.
TEST_F(AddByIdentifier, LocalPdfIsAttachedAndUnpaywallNotAsked) {
  TableSource crossref(SourceOfTruth::crossref, IdentifierKind::doi);
  crossref.answer("10.1/local", LookupOutcome::found(draft("Local Copy", {"Poe, E"}, 1845), SourceOfTruth::crossref));
  auto out = add("10.1/local", IdentifierKind::doi, crossref, true, lib.tmp.path() / "mine.pdf");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(attached.size(), 1u);
  // The callback gets the key of the entry just filed, so the key must be settled before the PDF
  // is attached.
  EXPECT_EQ(attached[0].first, out->key);
  EXPECT_EQ(attached[0].second, lib.tmp.path() / "mine.pdf");
  EXPECT_EQ(server.request_count(), 0u);
}

// Covers the ways an add ends without a new entry: the identifier is already held, the record
// turns out to be a held work, the identifier is unusable, or the source has no record.
TEST_F(AddByIdentifier, ExistingAndUnresolvedWriteNothing) {
  Entry held = stored_entry("held", "Held Work");
  held.metadata.doi = "10.1/held";
  held.metadata.arxiv_id = "2101.00001";
  lib.add(held);
  Entry book = stored_entry("book", "A Book");
  book.metadata.isbn = "9780306406157";
  lib.add(book);

  TableSource crossref(SourceOfTruth::crossref, IdentifierKind::doi);
  // A registry record whose ISBN and title are another entry's: the key
  // generator finds it. (A shared ISBN under another title is a chapter or
  // another part of the book, a work of its own.)
  Metadata with_isbn = draft("A Book", {"Kay, K"}, 2001);
  with_isbn.isbn = "9780306406157";
  crossref.answer("10.1/new", LookupOutcome::found(with_isbn, SourceOfTruth::crossref));
  // Neither this source nor the ISBN one below has an answer, so the held result for the arXiv id
  // has to come from the library.
  TableSource arxiv(SourceOfTruth::arxiv, IdentifierKind::arxiv);
  TableSource isbns(SourceOfTruth::open_library, IdentifierKind::isbn);

  struct Case {
    std::string id;
    IdentifierKind kind;
    const audit::MetadataSource* src;
    // Compared as a whole, so the key or the message counts as well as the kind.
    AddOutcome want;
  };
  // DOI:10.1/HELD becomes 10.1/held and meets the first entry; 2101.00001v2 meets it too, as the
  // version plays no part. The ISBN fails on its last digit: the first twelve give a weighted sum
  // of 93, so the check digit must be 7, not 8.
  const std::vector<Case> cases = {
      {"DOI:10.1/HELD", IdentifierKind::doi, &crossref, AddOutcome::existing("held")},
      {"arXiv:2101.00001v2", IdentifierKind::arxiv, &arxiv, AddOutcome::existing("held")},
      {"10.1/new", IdentifierKind::doi, &crossref, AddOutcome::existing("book")},
      {"doi:", IdentifierKind::doi, &crossref, AddOutcome::unresolved("empty identifier after normalisation: doi:")},
      {"978-0-306-40615-8", IdentifierKind::isbn, &isbns, AddOutcome::unresolved("invalid ISBN: 978-0-306-40615-8")},
      {"10.1/UNKNOWN", IdentifierKind::doi, &crossref, AddOutcome::unresolved("fetcher returned no record for 10.1/unknown")},
  };
  for (const auto& c : cases) {
    auto out = add(c.id, c.kind, *c.src);
    ASSERT_TRUE(out) << c.id << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.id;
  }
  // The two entries stored at the start are still the only ones; the list comes in key order.
  EXPECT_EQ(lib.keys(), (std::vector<std::string>{"book", "held"}));
  EXPECT_EQ(server.request_count(), 0u);
}

// A web address has no registry to ask, so the entry is a stub: the address, type misc, no title
// and the status pending_doi.
TEST_F(AddByIdentifier, WebAddressMakesAStubWithoutRequest) {
  TableSource isbns(SourceOfTruth::open_library, IdentifierKind::isbn);
  // An answer that must not turn up: the asked list stays empty and the title stays blank.
  isbns.answer("Stub", LookupOutcome::found(draft("never", {}, 1), SourceOfTruth::open_library));
  auto out = add("https://example.org/paper", IdentifierKind::url, isbns);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->kind, AddOutcome::Kind::Added);
  EXPECT_EQ(out->audit_status, AuditStatus::pending_doi);
  // Here example, org and paper are each cut to three letters.
  EXPECT_EQ(out->key, "exa-org-pap");  // keyed from the address, having no title
  EXPECT_TRUE(isbns.asked().empty());
  const Entry e = lib.load(out->key);
  EXPECT_EQ(e.metadata.url, "https://example.org/paper");
  EXPECT_EQ(e.metadata.type, EntryType::misc);
  EXPECT_EQ(e.metadata.title, "");
  EXPECT_EQ(e.provenance.source_of_truth, MetadataSource::open_library);
  // No lookup took place, so there is no audit event to record.
  EXPECT_TRUE(e.audits.empty());
}

// The version the user wrote is the one filed; a reply that describes
// another version of the paper (its entry's id ends in another `vN`) files
// nothing and says which version it described, as a record of another DOI
// does. Without a written version the version arXiv answered with is kept.
TEST_F(AddByIdentifier, ArxivVersionTheUserGaveIsKeptAndAnotherIsRefused) {
  audit::ArxivClient arxiv = audit::new_arxiv_audit_client("me@example.org", server.url("/arxiv"));
  // No pause between requests and no retries, so the passes run without waiting.
  arxiv.spacing = std::chrono::nanoseconds::zero();
  arxiv.max_retries = 0;
  // For a refused case filed is empty and message holds the expected text; for the others message
  // is not looked at.
  struct Case {
    const char* asked;
    const char* entry_id;  // the id the feed's entry carries
    std::optional<std::uint32_t> filed;  // the version filed; none when refused
    const char* message;
  };
  // In the second case the feed's id has no version, so nothing contradicts the v3 that was typed
  // and 3 is filed. In the last, v2 was asked and v1 described, and that is refused.
  const Case cases[] = {
      {"arXiv:2101.00042v2", "2101.00042v2", 2u, ""},
      {"2101.00042v3", "2101.00042", 3u, ""},
      {"2101.00042", "2101.00042v4", 4u, ""},
      {"2101.00042v2", "2101.00042v1", std::nullopt, "the registry described another version (v1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // Each case concerns the same paper, so a shared library would answer the second one with the
    // existing entry. That is also why the add below does not use the fixture's helper.
    TestLibrary fresh;
    server.on("GET", "/arxiv/api/query",
              {FakeResponse::text(200,
                                  std::string("<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>http://arxiv.org/abs/") +
                                      c.entry_id + "</id><title>Versions Matter</title><published>2021-01-02T00:00:00Z"
                                      "</published><author><name>Q Lee</name></author></entry></feed>",
                                  "application/atom+xml")});
    auto handle = LibraryHandle::open(fresh.root);
    ASSERT_TRUE(handle);
    auto out = add_entry_by_identifier(*handle, c.asked, IdentifierKind::arxiv, arxiv, nullptr, std::nullopt, ctx);
    ASSERT_TRUE(out) << out.error().message();
    if (!c.filed) {
      EXPECT_EQ(out->kind, AddOutcome::Kind::Unresolved);
      EXPECT_EQ(out->message, c.message);
      EXPECT_TRUE(fresh.keys().empty());
      // The check without filing must give the same refusal as the add.
      auto audited = audit_identifier(*handle, c.asked, IdentifierKind::arxiv, arxiv);
      ASSERT_TRUE(audited) << audited.error().message();
      EXPECT_EQ(audited->kind, AuditOnlyOutcome::Kind::Unresolved);
      EXPECT_EQ(audited->message, c.message);
      continue;
    }
    ASSERT_EQ(out->kind, AddOutcome::Kind::Added);
    const Entry e = fresh.load(out->key);
    // The version is split off: the id is stored bare and the number in its own field.
    EXPECT_EQ(e.metadata.arxiv_id, "2101.00042");
    EXPECT_EQ(e.metadata.arxiv_version, c.filed);
    EXPECT_EQ(e.audit_status, AuditStatus::verified);
  }
}

// An outage differs from a missing record: it comes back as an error and not as an unresolved
// outcome, so a caller can tell that asking again may help. Nothing is filed.
TEST_F(AddByIdentifier, UnreachableRegistryIsAnError) {
  TableSource crossref(SourceOfTruth::crossref, IdentifierKind::doi);
  crossref.answer("10.1/down", LookupOutcome::unreachable(CiteError{cite_error::UpstreamUnavailable{"crossref", "10.1/down", 3, "HTTP 503"}}));
  auto out = add("10.1/down", IdentifierKind::doi, crossref);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "crossref upstream unavailable for 10.1/down after 3 attempt(s): HTTP 503");
  EXPECT_TRUE(lib.keys().empty());
}

// With no title, author or year there is nothing to build a citekey from, and the add fails
// instead of making one up.
TEST_F(AddByIdentifier, KeylessRecordIsRefused) {
  TableSource crossref(SourceOfTruth::crossref, IdentifierKind::doi);
  crossref.answer("10.1/blank", LookupOutcome::found(draft("", {}, std::nullopt), SourceOfTruth::crossref));
  auto out = add("10.1/blank", IdentifierKind::doi, crossref);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CiteErrorKind::InvalidCitekey);
}

// Unknown members are passed over and missing ones read as empty, but a repeated member or text
// that is not JSON fails the whole reply.
TEST(UnpaywallReply, ReadsTheDoiAndThePdfAddress) {
  auto both = read_unpaywall_reply(R"({"doi":"10.1/x","best_oa_location":{"url_for_pdf":"u","x":1},"y":[1]})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->doi, "10.1/x");
  EXPECT_EQ(both->pdf_url, "u");
  auto neither = read_unpaywall_reply(R"({"other":1})");
  ASSERT_TRUE(neither);
  EXPECT_EQ(neither->doi, std::nullopt);
  EXPECT_EQ(neither->pdf_url, std::nullopt);
  // Two PDF addresses leave no telling which is meant, so the reader picks neither.
  EXPECT_FALSE(read_unpaywall_reply(R"({"best_oa_location":{"url_for_pdf":"a","url_for_pdf":"b"}})"));
  EXPECT_FALSE(read_unpaywall_reply(R"({"doi":"a","doi":"b"})"));
  EXPECT_FALSE(read_unpaywall_reply("not json"));
}

}  // namespace
}  // namespace tamrow::cite::ingest
