// `tamrow cite acquire` as a user runs it: a library of three DOI entries
// without PDFs, stand-ins for OpenAlex, PubMed Central (id converter, OA
// service, file host) and the DOI resolver with a bioRxiv landing page on
// 127.0.0.1, named by the configuration's [endpoints] table.
#include "base/hash.hpp"
#include "cite/pdf/tiny_pdf.hpp"
#include "public-apis/eprint/eprint_bodies.hpp"
#include "support/fake_http.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tamrow::testing {
namespace {

// Runs the program through one pass of filling in missing PDFs and checks what the library then
// records. The entries below are ingested, listed by a dry run, acquired with --commit, inspected
// one by one with show, and offered again to a second commit. Each step builds on the library
// state left by the one before, so the runs cannot be reordered. The titles and authors here recur
// in the generated PDFs, which is what lets a right paper be told from a wrong one.
const char* kBib =
    "@article{alpha, author = {Lovelace, Ada and Hopper, Grace}, title = {Quorum sensing controls biofilm "
    "formation in marine bacteria}, year = 2020, journal = {Microbes}, doi = {10.1234/alpha.1}}\n"
    "@article{beta, author = {Noether, Emmy}, title = {Invariant variational problems in coupled oscillator "
    "networks}, year = 2019, journal = {Dynamics}, doi = {10.1234/beta.2}}\n"
    "@article{gamma, author = {Franklin, Rosalind}, title = {Helical diffraction patterns of hydrated fibre "
    "samples}, year = 2024, journal = {bioRxiv}, doi = {10.1101/2024.01.01.123456}}\n";

// The first newline must be the last character, so exactly one line was printed. Empty output
// slips through that test, since size() - 1 wraps round to npos, but it then fails to parse. The
// parse is told not to throw, so bad output is reported with its text.
nlohmann::json only_envelope(const proc::RunResult& r) {
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  return j;
}

TEST(CiteAcquireRun, ListsThenAcquiresFromEachSourceRejectingAMismatch) {
  Harness h;
  TempDir work;
  FakeHttpServer api;
  const std::string localhost = "http://localhost:" + std::to_string(api.port());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the first run reads it.
  std::ofstream(h.root() / "config.toml") << "[endpoints]\nopenalex = \"" << api.url("/openalex")
                                          << "\"\npmc_idconv = \"" << api.url("/idconv") << "\"\npmc_oa = \""
                                          << api.url("/oa") << "\"\ndoi_resolver = \"" << api.url("/doi") << "\"\n";
  h.set_env("TAMROW_UNLISTED_HOST_INTERVAL_MS", "0");
  const auto bib = work.write("refs.bib", kBib);
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  auto ingest = h.run({{"--format", "json", "cite", "ingest", "--from", bib.string()}, "", work.path(), {}});
  ASSERT_EQ(ingest.exit_code, 0) << ingest.out << ingest.err;
  std::map<std::string, std::string> key;  // bib key -> library key
  // Kept in a named variable because the loop walks a reference into it; looping over the call's
  // result directly could leave that reference dangling.
  const auto filed = only_envelope(ingest);
  for (const auto& r : filed.at("data").at("imported")) key[r.at("bib_key").get<std::string>()] = r.at("key").get<std::string>();
  // Guards the later key["alpha"] lookups, which would insert an empty key for an entry that was
  // not imported.
  ASSERT_EQ(key.size(), 3u) << ingest.out;

  // Dry run: all three listed, nothing asked of any service.
  auto dry = h.run({{"--format", "json", "cite", "acquire", "--all-missing"}, "", work.path(), {}});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  const auto d = only_envelope(dry).at("data");
  EXPECT_EQ(d.at("committed"), false);
  EXPECT_EQ(d.at("eligible"), 3);
  ASSERT_EQ(d.at("entries").size(), 3u);
  for (const auto& e : d.at("entries")) EXPECT_EQ(e.at("status"), "eligible") << e;
  // No route is registered until after this check, so the dry run has to manage without any reply.
  EXPECT_EQ(api.request_count(), 0u);

  const std::string alpha_pdf = tiny_pdf({"Quorum sensing controls biofilm formation in marine bacteria",
                                          "Ada Lovelace, Grace Hopper"});
  const std::string beta_pdf = tiny_pdf({"Invariant variational problems in coupled oscillator networks", "Emmy Noether"});
  // Shares neither title nor author with beta, so its identity check has something to refuse.
  const std::string wrong_pdf = tiny_pdf({"Municipal bond pricing under fiscal stress", "Someone Else"});
  const std::string gamma_pdf = tiny_pdf({"Helical diffraction patterns of hydrated fibre samples", "Rosalind Franklin"});

  // alpha: OpenAlex. beta: OpenAlex offers the wrong paper (rejected), PMC
  // has it in a package. gamma: neither knows it; its bioRxiv page does.
  api.on("GET", "/openalex/works/doi:10.1234/alpha.1",
         {FakeResponse::json(200, R"({"best_oa_location":{"pdf_url":")" + api.url("/files/alpha.pdf") + R"("}})")});
  api.on("GET", "/files/alpha.pdf", {FakeResponse::text(200, alpha_pdf, "application/pdf")});
  // The link sits in open_access.oa_url here and in best_oa_location.pdf_url for alpha, so both
  // places are exercised.
  api.on("GET", "/openalex/works/doi:10.1234/beta.2",
         {FakeResponse::json(200, R"({"open_access":{"oa_url":")" + api.url("/files/wrong.pdf") + R"("}})")});
  api.on("GET", "/files/wrong.pdf", {FakeResponse::text(200, wrong_pdf, "application/pdf")});
  // The order of the replies matters: the two naming PMC7 come before the empty one, which leaves
  // gamma without a PMC copy.
  api.on("GET", "/idconv/tools/idconv/api/v1/articles/",
         {FakeResponse::json(200, R"({"records":[{"pmcid":"PMC7"}]})"), FakeResponse::json(200, R"({"records":[{"pmcid":"PMC7"}]})"),
          FakeResponse::json(200, R"({"records":[]})")});
  api.on("GET", "/oa/pmc/utils/oa/oa.fcgi",
         {FakeResponse::text(200,
                             R"(<OA><records><record id="PMC7" license="CC BY"><link format="tgz" href=")" +
                                 api.url("/files/beta.tar.gz") + R"("/></record></records></OA>)",
                             "text/xml")});
  // The image comes first in the archive, so taking the first member would give the wrong bytes
  // and fail the hash comparison below.
  api.on("GET", "/files/beta.tar.gz",
         {FakeResponse::text(200, tar_gz_of({{"PMC7/fig1.jpg", "jpg"}, {"PMC7/beta.pdf", beta_pdf}}), "application/gzip")});
  const std::string gdoi = "10.1101/2024.01.01.123456";
  api.on("GET", "/doi/" + gdoi, {FakeResponse::redirect(api.url("/content/" + gdoi + "v1"))});
  api.on("GET", "/content/" + gdoi + "v1",
         {FakeResponse::text(200,
                             "<html><head><meta name=\"citation_journal_title\" content=\"bioRxiv\">"
                             "<meta name=\"citation_doi\" content=\"" + gdoi + "\">"
                             "<meta name=\"citation_pdf_url\" content=\"" + localhost + "/content/" + gdoi + "v1.full.pdf\">"
                             "<meta name=\"DC.Rights\" content=\"available under a CC BY 4.0 International license.\">"
                             "</head></html>",
                             "text/html")});
  api.on("GET", "/content/" + gdoi + "v1.full.pdf", {FakeResponse::text(200, gamma_pdf, "application/pdf")});

  auto run = h.run({{"--format", "human", "cite", "acquire", "--all-missing", "--commit"}, "", work.path(), {}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Beta counts as acquired and not as rejected, although its first candidate was refused: the
  // totals count entries by final outcome, not downloads.
  EXPECT_NE(run.out.find("acquire: 3 acquired, 0 rejected, 0 without a source, 0 errors of 3 eligible\n"),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("acquired " + key["alpha"] + " from openalex"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("acquired " + key["beta"] + " from pmc"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("acquired " + key["gamma"] + " from biorxiv"), std::string::npos) << run.out;

  // A null licence means that none may be recorded. The pdf pointers refer to the strings above,
  // which outlive the loop.
  struct Want {
    const char* bib;
    const std::string* pdf;
    const char* by;
    const char* licence;
  };
  for (const Want& w : {Want{"alpha", &alpha_pdf, "openalex", nullptr}, Want{"beta", &beta_pdf, "pmc", "CC BY"},
                        Want{"gamma", &gamma_pdf, "biorxiv", "CC BY 4.0 International license"}}) {
    SCOPED_TRACE(w.bib);
    auto show = h.run({{"--format", "json", "cite", "show", key[w.bib]}, "", work.path(), {}});
    ASSERT_EQ(show.exit_code, 0) << show.err;
    // Copied out of the temporary envelope, so that pdf and ev can safely refer into it.
    const auto e = only_envelope(show).at("data");
    const auto& pdf = e.at("pdf");
    EXPECT_EQ(pdf.at("present"), true);
    EXPECT_EQ(pdf.at("sha256"), tamrow::hash::sha256_hex(*w.pdf));
    // The same for all three entries; the service that supplied the file is told apart only by the
    // audit's "by" field.
    EXPECT_EQ(pdf.at("acquired_from"), "doi_download");
    EXPECT_EQ(pdf.at("identity").at("accepted"), true);
    const auto& ev = e.at("audits").back();
    EXPECT_EQ(ev.at("by"), w.by);
    const std::string matched = ev.at("fields_matched").dump();
    // Searched as dumped text, so the position of the licence among the matched fields does not
    // matter. For gamma the page says "available under a CC BY 4.0 International license." and the
    // recorded value must begin at "CC BY".
    if (w.licence) EXPECT_NE(matched.find(std::string("pdf.license:") + w.licence), std::string::npos) << matched;
    else EXPECT_EQ(matched.find("pdf.license"), std::string::npos) << matched;
  }

  // Run again: every entry now has its PDF, so nothing is eligible.
  auto again = h.run({{"--format", "json", "cite", "acquire", "--all-missing", "--commit"}, "", work.path(), {}});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(only_envelope(again).at("data").at("skipped_has_pdf"), 3);
}

}  // namespace
}  // namespace tamrow::testing
