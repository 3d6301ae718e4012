/*
 * Runs the open-access PDF search against a fake HTTP server and checks its reply parsers on
 * literal text. An end-to-end test builds a Fixture, writes a library entry, registers the replies
 * of OpenAlex, the PMC services or the DOI resolver, and then calls the whole cascade or a single
 * source's lookup. Results are read from the returned outcome, the stored entry and the file under
 * pdfs/, while the server's request count and the recorded sleeps show how often a step tried and
 * how long it would have waited. Replies have to be registered before the call that fetches them.
 */
#include "cite/acquire/acquire.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "cite/library/entry_store.hpp"
#include "public-apis/eprint/eprint_bodies.hpp"
#include "cite/pdf/tiny_pdf.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::acquire {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::TarMember;

// Both the entry written by Fixture::add() and the first line of matching_pdf() use this title.
// The identity check compares the two, so they must stay the same text.
constexpr const char* kTitle = "Quorum sensing controls biofilm formation in marine bacteria";

// Names both authors of the entry from Fixture::add(), there as "Lovelace, Ada" and here as "Ada
// Lovelace", so a match has to bridge the two name orders. The "authors=2/2" in the audit hash
// rests on this line.
std::string matching_pdf() {
  return testing::tiny_pdf({kTitle, "Ada Lovelace and Grace Hopper", "Abstract. We study quorum sensing."});
}
// A PDF built the same way but sharing neither title nor authors with the entry, so it is turned
// down for what it says and not for its format.
std::string other_pdf() {
  return testing::tiny_pdf({"Tax policy and the housing market in small towns", "Someone Else",
                            "Abstract. Nothing about bacteria."});
}

// Member order matters: lib is built from dir, so dir must be declared first. The settings hold
// pointers to clock and sleeper of the same object, so a copied Fixture would still use the clock
// and sleeper of the one it was copied from.
struct Fixture {
  testing::TempDir dir;
  std::filesystem::path lib;
  time::ManualClock clock{time::UtcTime::from_sys(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4})};
  time::RecordingSleeper sleeper;
  FakeHttpServer server;
  AcquireSettings settings;

  Fixture() : lib(dir.path() / "lib") {
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which GoogleTest
    // cannot do in a constructor.
    EXPECT_TRUE(fs::create_dirs(lib / "entries"));
    settings.clock = &clock;
    settings.sleeper = &sleeper;
    // All services live on one server under different path prefixes, so a single request_count()
    // covers every one of them.
    settings.endpoints.openalex = server.url("/openalex");
    settings.endpoints.pmc_idconv = server.url("/idconv");
    settings.endpoints.pmc_oa = server.url("/oa");
    settings.endpoints.doi_resolver = server.url("/doi");
  }

  // Leaving out the doi gives an entry the cascade ends as no_doi. The ASSERT at the end only
  // leaves this helper: the calling test is marked as failed but runs on.
  void add(const std::string& key, std::optional<std::string> doi, std::optional<std::string> publisher = {}) {
    Metadata m;
    m.type = EntryType::article;
    m.title = kTitle;
    m.authors = {"Lovelace, Ada", "Hopper, Grace"};
    m.doi = std::move(doi);
    m.publisher = std::move(publisher);
    Entry e = new_entry(key, m, AuditStatus::verified, DiscoveredBy::human, MetadataSource::crossref, clock.now());
    ASSERT_TRUE(write_entry(lib, e));
  }

  // The address is pasted into the JSON without escaping, so it must hold no quotes or
  // backslashes. With open_access null there is no second address to fall back on, so pdf_url is
  // the only one OpenAlex offers.
  void openalex_points_at(const std::string& doi, const std::string& pdf_url) {
    server.on("GET", "/openalex/works/doi:" + doi,
              {FakeResponse::json(200, R"({"best_oa_location":{"pdf_url":")" + pdf_url + R"("},"open_access":null})")});
  }
  // The PMC step needs two replies: the first turns the DOI into PMC42, the second lists the links
  // and licence of that record. licence_attr goes straight after the id attribute, so a value that
  // is not empty must begin with a space.
  void pmc_has(const std::string& doi, const std::string& links, const std::string& licence_attr = "") {
    server.on("GET", "/idconv/tools/idconv/api/v1/articles/",
              {FakeResponse::json(200, R"({"records":[{"doi":")" + doi + R"(","pmcid":"PMC42"}]})")});
    server.on("GET", "/oa/pmc/utils/oa/oa.fcgi",
              {FakeResponse::text(200, "<OA><records><record id=\"PMC42\"" + licence_attr + ">" + links +
                                           "</record></records></OA>",
                                  "text/xml")});
  }
};

// OpenAlex is asked first and gives a PDF of another paper; the cascade must drop it and go on to
// PMC instead of stopping at the first download.
TEST(AcquireCascade, RejectsAMismatchingPdfAndStoresTheNextSourcesWithLicenceDigestAndAudit) {
  Fixture f;
  f.add("lovelace2020", "10.1234/qs.1");
  f.openalex_points_at("10.1234/qs.1", f.server.url("/files/wrong.pdf"));
  f.server.on("GET", "/files/wrong.pdf", {FakeResponse::text(200, other_pdf(), "application/pdf")});
  // The licence is padded on purpose: the audit event below must carry it trimmed, as
  // "pdf.license:CC BY".
  f.pmc_has("10.1234/qs.1", "<link format=\"pdf\" href=\"" + f.server.url("/files/right.pdf") + "\"/>",
            " license=\"  CC BY  \"");
  const std::string pdf = matching_pdf();
  f.server.on("GET", "/files/right.pdf", {FakeResponse::text(200, pdf, "application/pdf")});

  auto got = acquire_open_access_pdf(f.lib, "lovelace2020", f.settings);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->kind, OutcomeKind::acquired);
  EXPECT_EQ(got->source, MetadataSource::pmc);

  auto e = load_entry(f.lib, "lovelace2020");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->pdf.present);
  EXPECT_EQ(e->pdf.sha256, hash::sha256_hex(pdf));
  EXPECT_EQ(e->pdf.size_bytes, pdf.size());
  // The entry only records a doi_download here, although PMC supplied the file; the actual source
  // is kept in the audit event's "by".
  EXPECT_EQ(e->pdf.acquired_from, AcquiredFrom::doi_download);
  ASSERT_TRUE(e->pdf.identity);
  EXPECT_TRUE(e->pdf.identity->accepted);
  // Nothing moves the manual clock during the run, so the time can be compared exactly.
  EXPECT_EQ(e->pdf.identity->checked_at, f.clock.now());
  EXPECT_EQ(fs::read_file(f.lib / "pdfs" / "lovelace2020.pdf").value_or(""), pdf);
  ASSERT_EQ(e->audits.size(), 1u);
  const AuditEvent& ev = e->audits[0];
  EXPECT_EQ(ev.by, MetadataSource::pmc);
  EXPECT_EQ(ev.fields_matched, (std::vector<std::string>{"pdf.title_overlap", "pdf.license:CC BY"}));
  EXPECT_EQ(ev.fields_changed, (std::vector<std::string>{"pdf.present", "pdf.sha256"}));
  // The hash text begins with the digest of the stored bytes and ends with the author count. The
  // title score between them is left open, so a change in scoring does not break this test as long
  // as the PDF is still accepted.
  EXPECT_TRUE(ev.audit_hash.starts_with("acquire:" + hash::sha256_hex(pdf) + ":title=")) << ev.audit_hash;
  EXPECT_TRUE(ev.audit_hash.ends_with(":authors=2/2")) << ev.audit_hash;
}

TEST(AcquireCascade, EveryPdfFailingTheCheckIsRejectedAndNothingIsStored) {
  Fixture f;
  f.add("k", "10.1234/qs.2");
  f.openalex_points_at("10.1234/qs.2", f.server.url("/files/wrong.pdf"));
  f.server.on("GET", "/files/wrong.pdf", {FakeResponse::text(200, other_pdf(), "application/pdf")});
  auto got = acquire_open_access_pdf(f.lib, "k", f.settings);
  ASSERT_TRUE(got);
  // "rejected" means a PDF was found but failed the identity check. It differs from no_source, the
  // outcome when no step yields a PDF at all, and it names the source whose PDF was refused.
  EXPECT_EQ(got->kind, OutcomeKind::rejected);
  EXPECT_EQ(got->source, MetadataSource::openalex);
  EXPECT_FALSE(load_entry(f.lib, "k")->pdf.present);
  EXPECT_FALSE(std::filesystem::exists(f.lib / "pdfs" / "k.pdf"));
}

TEST(AcquireCascade, EarlyOutcomesMakeNoRequest) {
  Fixture f;
  f.add("nodoi", std::nullopt);
  Entry e = *load_entry(f.lib, "nodoi");
  // A new key makes the changed copy a second entry beside "nodoi". It has a DOI, so only the
  // present flag can end its run early; no file is written under pdfs/, which shows that the flag
  // alone decides.
  e.key = "haspdf";
  e.metadata.doi = "10.1101/2024.01.01.123456";
  e.pdf.present = true;
  ASSERT_TRUE(write_entry(f.lib, e));
  EXPECT_EQ(acquire_open_access_pdf(f.lib, "nodoi", f.settings)->kind, OutcomeKind::no_doi);
  EXPECT_EQ(acquire_open_access_pdf(f.lib, "haspdf", f.settings)->kind, OutcomeKind::has_pdf);
  EXPECT_EQ(f.server.request_count(), 0u);
  // An unknown key is an error of the call, not one of the outcome kinds.
  EXPECT_FALSE(acquire_open_access_pdf(f.lib, "missing", f.settings));
}

// Addresses taken from a reply are fetched only over http(s) and under the
// size cap; anything else is a miss, never a read of a local file.
TEST(AcquireCascade, ReplyGivenAddressesAreLimitedToHttpAndTheSizeCap) {
  Fixture f;
  const auto secret = f.dir.path() / "secret.pdf";
  // The local file would pass the identity check, so reading it would end in "acquired". The
  // no_source below therefore proves that it was never used.
  ASSERT_TRUE(fs::write_file_atomic(secret, matching_pdf()));
  f.add("k", "10.1234/qs.3");
  f.openalex_points_at("10.1234/qs.3", "file://" + secret.string());
  f.pmc_has("10.1234/qs.3", "<link format=\"pdf\" href=\"" + f.server.url("/files/big.pdf") + "\"/>");
  std::string big = matching_pdf();
  // The padding puts the body over the 2048-byte cap set below, whatever the size of the small PDF
  // itself, so size is what rules it out.
  big.append(4096, ' ');
  f.server.on("GET", "/files/big.pdf", {FakeResponse::text(200, big, "application/pdf")});
  f.settings.max_pdf_bytes = 2048;

  auto got = acquire_open_access_pdf(f.lib, "k", f.settings);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, OutcomeKind::no_source);
  EXPECT_FALSE(load_entry(f.lib, "k")->pdf.present);
  // The over-cap body is an error of the PMC step (a soft miss), not a PDF.
  EXPECT_EQ(lookup_pmc_oa_pdf(f.settings, "10.1234/qs.3").error().kind(), CiteErrorKind::Http);
}

TEST(PmcStep, TakesThePdfLinkBeforeThePackageAndThePackagesFirstPdfMember) {
  const std::string xml =
      R"(<OA><records><record id="PMC1"><link format="tgz" href="https://h/p.tar.gz"/>)"
      R"(<link format="PDF" href="  "/><link format="pdf" href="https://h/a.pdf"/></record>)"
      R"(<record license="CC BY-NC"/></records></OA>)";
  // The link with the blank href comes earlier in the record and must not be the answer.
  EXPECT_EQ(find_oa_link(xml, "pdf"), "https://h/a.pdf");
  EXPECT_EQ(find_oa_link(xml, "tgz"), "https://h/p.tar.gz");
  // The first record has no licence, so the answer comes from the second one.
  EXPECT_EQ(first_oa_license(xml), "CC BY-NC");
  // The format has to match as a whole: "pdfx" only begins with "pdf" and does not count.
  EXPECT_EQ(find_oa_link(R"(<OA><records><record><link format="pdfx" href="x"/></record></records></OA>)", "pdf"),
            std::nullopt);
  // A second run of records is a misfit reply: nothing in it counts.
  EXPECT_EQ(find_oa_link(R"(<OA><records><record><link format="pdf" href="x"/></record><x/><record/></records></OA>)",
                         "pdf"),
            std::nullopt);
  // No entity of the reply reaches the local disk.
  EXPECT_EQ(first_oa_license(R"(<!DOCTYPE OA [<!ENTITY e SYSTEM "file:///etc/passwd">]>)"
                             R"(<OA><records><record license="&e;"/></records></OA>)"),
            std::nullopt);

  const std::string pdf = testing::tiny_pdf({"x"});
  // Members are tried in package order. The first two are not named as PDFs, ".pdf" has no name
  // before its extension, and "x.pdf" does not start like a PDF. "dir/supplement.PDF" is the first
  // to pass, which shows that the extension may be in capitals and that a folder does not matter;
  // "article.pdf" comes too late.
  const std::string pkg = testing::tar_gz_of({{"figure1.jpg", "jpg"},
                                              {"article.nxml", "<xml/>"},
                                              {".pdf", pdf},
                                              {"x.pdf", "not a pdf"},
                                              {"dir/supplement.PDF", "%PDF-supplement"},
                                              {"article.pdf", pdf}});
  EXPECT_EQ(extract_pdf_from_package(pkg), "%PDF-supplement");
  EXPECT_EQ(extract_pdf_from_package(testing::tar_of({{"a.pdf", pdf}})), std::nullopt);  // not gzip
  EXPECT_EQ(extract_pdf_from_package(testing::tar_gz_of({{"a.txt", pdf}})), std::nullopt);

  // The ftp address of this host is turned into https with the same path. The host is compared
  // exactly, so the spelling in capitals below comes back unchanged.
  EXPECT_EQ(pmc_download_url("ftp://ftp.ncbi.nlm.nih.gov/pub/pmc/x.tar.gz"),
            "https://ftp.ncbi.nlm.nih.gov/pub/pmc/x.tar.gz");
  EXPECT_EQ(pmc_download_url("ftp://FTP.ncbi.nlm.nih.gov/x"), "ftp://FTP.ncbi.nlm.nih.gov/x");
}

TEST(PmcStep, FetchesAPackageAndKeepsItsLicence) {
  Fixture f;
  const std::string pdf = matching_pdf();
  f.pmc_has("10.1234/qs.4", "<link format=\"tgz\" href=\"" + f.server.url("/files/p.tar.gz") + "\"/>",
            " license=\"CC0\"");
  f.server.on("GET", "/files/p.tar.gz",
              {FakeResponse::text(200, testing::tar_gz_of({{"PMC42/article.pdf", pdf}}), "application/gzip")});
  auto got = lookup_pmc_oa_pdf(f.settings, "10.1234/qs.4");
  ASSERT_TRUE(got);
  // The lookup has two layers: an error or a result, and within the result a hit or a miss. Both
  // are asserted before the double dereference, since a miss is a success with an empty value.
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->pdf, pdf);
  EXPECT_EQ((*got)->licence, "CC0");
}

TEST(BiorxivStep, FollowsTheResolverChecksThePageAndReadsTheLicence) {
  Fixture f;
  const std::string doi = "10.1101/2024.01.01.123456";
  // The journal name is padded with spaces, so the accepted page also shows that it is trimmed
  // before the comparison.
  auto page = [&](const std::string& journal, const std::string& page_doi) {
    return "<html><head><meta name=\"citation_journal_title\" content=\" " + journal +
           " \"><meta name=\"citation_doi\" content=\"" + page_doi +
           "\"><meta name=\"DC.Rights\" content=\"The copyright holder has made it available under a CC BY-NC-ND "
           "4.0 International license, and more.\"></head></html>";
  };
  // The PDF address is built from where the redirect ends, not from the DOI: "...v2?versioned=1"
  // loses its query and becomes "...v2.full.pdf".
  f.server.on("GET", "/doi/" + doi, {FakeResponse::redirect(f.server.url("/content/" + doi + "v2?versioned=1"))});
  f.server.on("GET", "/content/" + doi + "v2", {FakeResponse::text(200, page("bioRxiv", "10.1101/2024.01.01.123456"), "text/html")});
  f.server.on("GET", "/content/" + doi + "v2.full.pdf", {FakeResponse::text(200, matching_pdf(), "application/pdf")});
  auto got = lookup_biorxiv_pdf(f.settings, doi);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  // Only the licence name is kept from the sentence: the words after "under a", up to and
  // including "license".
  EXPECT_EQ((*got)->licence, "CC BY-NC-ND 4.0 International license");

  // A page of another DOI, or of another server, gives nothing.
  f.server.on("GET", "/content/" + doi + "v2", {FakeResponse::text(200, page("bioRxiv", "10.1101/other"), "text/html")});
  // The PDF is still being served, so it is the check of the page that makes this a miss.
  EXPECT_EQ(*lookup_biorxiv_pdf(f.settings, doi), std::nullopt);
  // "bioRxiv Reviews" begins with the right name, so a comparison by prefix would wrongly accept
  // it.
  f.server.on("GET", "/content/" + doi + "v2", {FakeResponse::text(200, page("bioRxiv Reviews", doi), "text/html")});
  EXPECT_EQ(*lookup_biorxiv_pdf(f.settings, doi), std::nullopt);
}

TEST(BiorxivStep, RetriesThrottlingWithinItsBudget) {
  Fixture f;
  f.server.on("GET", "/doi/10.1101/x", {FakeResponse::text(503, "busy")});
  EXPECT_EQ(*lookup_biorxiv_pdf(f.settings, "10.1101/x"), std::nullopt);
  // Three tries in all, with a pause between tries and none after the last: hence three requests
  // but two sleeps of 5s.
  EXPECT_EQ(f.server.request_count(), 3u);
  EXPECT_EQ(f.sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 5s}));

  // A fresh fixture starts the request count and the list of sleeps from zero.
  Fixture g;
  g.server.on("GET", "/doi/10.1101/y",
              {FakeResponse::text(500, "oops").with_header("Retry-After", "120"), FakeResponse::text(404, "gone")});
  EXPECT_EQ(*lookup_biorxiv_pdf(g.settings, "10.1101/y"), std::nullopt);
  // The server asks for 120 seconds but the wait is capped at 30. The 404 that follows is final,
  // so there are two requests and one sleep.
  EXPECT_EQ(g.sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{30s}));
  EXPECT_EQ(g.server.request_count(), 2u);
}

TEST(BiorxivStep, PageHelpers) {
  // Query and fragment are dropped before ".full.pdf" is added. The cases below show that an
  // existing ".full" is not doubled, that a path already ending in ".PDF" is kept, and that an
  // address outside /content/ gives nothing.
  EXPECT_EQ(biorxiv_pdf_url("https://www.biorxiv.org/content/10.1101/2024.01.01.123456v2?x=1#y"),
            "https://www.biorxiv.org/content/10.1101/2024.01.01.123456v2.full.pdf");
  EXPECT_EQ(biorxiv_pdf_url("https://b.org/content/1v1.full/"), "https://b.org/content/1v1.full.pdf");
  EXPECT_EQ(biorxiv_pdf_url("https://b.org/content/1v1.PDF?dl=1"), "https://b.org/content/1v1.PDF");
  EXPECT_EQ(biorxiv_pdf_url("https://b.org/abs/1v1"), std::nullopt);
  EXPECT_EQ(license_from_rights("made available under a CC0 license."), "CC0 license");
  EXPECT_EQ(license_from_rights("under a cc by license"), std::nullopt);

  Entry e;
  // The leading space must not hide the DOI prefix.
  e.metadata.doi = " 10.1101/2024.01.01.123456";
  EXPECT_TRUE(is_preprint_server_entry(e));
  // A bare prefix without a slash and suffix is not enough. The publisher set below then decides
  // alone, as the DOI stays the same.
  e.metadata.doi = "10.64898";
  EXPECT_FALSE(is_preprint_server_entry(e));
  e.metadata.publisher = "Cold Spring Harbor Laboratory";
  EXPECT_TRUE(is_preprint_server_entry(e));
}

TEST(OpenAlexStep, ChoosesThePdfUrlThenTheOaUrl) {
  EXPECT_EQ(openalex_pdf_address(R"({"best_oa_location":{"pdf_url":"a"},"open_access":{"oa_url":"b"}})"), "a");
  EXPECT_EQ(openalex_pdf_address(R"({"best_oa_location":null,"open_access":{"oa_url":"b"}})"), "b");
  // A null pdf_url counts as absent and lets the oa_url step in.
  EXPECT_EQ(openalex_pdf_address(R"({"best_oa_location":{"pdf_url":null},"open_access":{"oa_url":"b"}})"), "b");
  EXPECT_EQ(openalex_pdf_address(R"({"best_oa_location":{"pdf_url":5}})"), std::nullopt);
  EXPECT_EQ(openalex_pdf_address(R"({"id":"W1"})"), std::nullopt);
  EXPECT_EQ(openalex_pdf_address("not json"), std::nullopt);
  // The array forms stand for the objects, fields in order.
  EXPECT_EQ(openalex_pdf_address(R"([["a"],null])"), "a");
  // An empty array is a misfit and not the same as null: the whole reply is dropped, although a
  // usable oa_url follows.
  EXPECT_EQ(openalex_pdf_address(R"({"best_oa_location":[],"open_access":{"oa_url":"b"}})"), std::nullopt);
}

// A reply that gives a key twice gives nothing, whichever copy comes last.
TEST(OpenAccessReplies, ARepeatedKeyGivesNothing) {
  EXPECT_EQ(openalex_pdf_address(R"({"best_oa_location":{"pdf_url":"a"},"best_oa_location":{"pdf_url":"b"}})"),
            std::nullopt);
  EXPECT_EQ(openalex_pdf_address(R"({"best_oa_location":{"pdf_url":"a","pdf_url":"b"}})"), std::nullopt);
  // Keeping the last copy would give null and keeping the first would give "a"; the repeat must
  // make the reply void before either is chosen.
  EXPECT_EQ(openalex_pdf_address(R"({"open_access":{"oa_url":"a"},"open_access":null})"), std::nullopt);

  EXPECT_EQ(read_pmcid(R"({"records":[{"doi":"10.1/x","pmcid":"PMC1"}]})"), "PMC1");
  // Null and blank ids are passed over, and the first one with text is returned as written, with
  // its leading space.
  EXPECT_EQ(read_pmcid(R"({"records":[{"pmcid":null},{"pmcid":"  "},{"pmcid":" PMC2"}]})"), " PMC2");
  EXPECT_EQ(read_pmcid(R"({"records":[{"pmcid":"PMC1","pmcid":"PMC9"}]})"), std::nullopt);
  EXPECT_EQ(read_pmcid(R"({"records":[],"records":[{"pmcid":"PMC1"}]})"), std::nullopt);
  EXPECT_EQ(read_pmcid(R"({"records":[{"pmcid":5}]})"), std::nullopt);
  EXPECT_EQ(read_pmcid(R"({"status":"ok"})"), std::nullopt);
}

}  // namespace
}  // namespace tamrow::cite::acquire
