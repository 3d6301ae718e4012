/*
 * Runs fetch_and_build_eprint from start to finish against a local HTTP server, a temporary
 * library and cache, and a shell script that plays latexmk. The Flow fixture joins these up and
 * stores one entry, smith2021, which has an arXiv id but no pinned version. A test queues the
 * server's answers, calls run(), and then checks three things: the returned summary, the progress
 * lines gathered in `lines`, and the entry as reloaded from disk. The server's request log and
 * `lines` keep growing over a test's runs, so checks after a second run() see the first one's
 * traffic too.
 */
#include "cite/eprint/flow.hpp"

#include "../ingest/ingest_fixture.hpp"
#include "fake_latexmk.hpp"
#include "public-apis/eprint/eprint_bodies.hpp"
#include "support/fake_exe.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tamrow::cite::eprint {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using ingest::testing::stored_entry;
using ingest::testing::TestLibrary;
using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using tamrow::testing::tar_gz_of;
using tamrow::testing::TempDir;
using P = PdfBuildOutcome;

// Builds a feed with a single entry, whose version is taken from the suffix of its id. `extra`
// goes into the entry as raw XML, which is how tests add a licence or a withdrawal comment.
std::string feed(const std::string& id_with_version, const std::string& extra = "") {
  return "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:arxiv=\"http://arxiv.org/schemas/atom\">"
         "<entry><id>http://arxiv.org/abs/" + id_with_version + "</id><title>T</title><author><name>A B</name></author>" +
         extra + "</entry></feed>";
}
std::string tex_bundle() { return tar_gz_of({{"main.tex", tamrow::testing::tex_document()}}); }

// `bin` must stay declared before `path`, because the constructor initialises `path` from
// bin.dir() and members are built in declaration order.
class Flow : public ::testing::Test {
 protected:
  Flow() : path(bin.dir()) {
    bin.add("latexmk", testing::kFakeLatexmk);
    ::setenv("FAKE_TEX_LOG", (cache / "tex.log").c_str(), 1);
    ::setenv("FAKE_TEX_OK", "-pdf", 1);
    seams.limiter = nullptr;
    seams.sleeper = &sleeper;
    seams.clock = &clock;
    options.cache_dir = cache / "eprint";
    options.base_url = server.base_url();
    // Shorter than the 60 seconds the fake sleeps in its hang mode, so a hung engine would meet
    // this timeout first.
    options.build.timeout = 20s;
    Entry e = stored_entry("smith2021", "Expanders");
    e.metadata.arxiv_id = "2101.00001";
    lib.add(e);
  }
  // Environment variables belong to the whole process, so any left set would leak into tests that
  // run later.
  ~Flow() override {
    ::unsetenv("FAKE_TEX_LOG");
    ::unsetenv("FAKE_TEX_OK");
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On an error the
  // failure is recorded and an empty summary goes back, so the caller's own checks still run.
  EprintFetchSummary run(std::string_view id = "2101.00001") {
    auto r = fetch_and_build_eprint(lib.root, "smith2021", id, options, [this](std::string_view l) { lines.emplace_back(l); },
                                    seams);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : EprintFetchSummary{};
  }
  // Matches a whole line exactly, among the lines of all runs so far in the test.
  bool said(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  // Counts bundle downloads alone; version queries go to /api/query and are left out. Each
  // comparison adds 0 or 1.
  std::size_t eprint_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with("/e-print/");
    return n;
  }

  tamrow::testing::FakeBin bin;
  tamrow::testing::ScopedPathPrepend path;
  TempDir cache;
  TestLibrary lib;
  FakeHttpServer server;
  time::ManualClock clock{time::UtcTime{1700000000, 0}};
  time::RecordingSleeper sleeper;
  EprintSeams seams;
  EprintOptions options;
  std::vector<std::string> lines;
};

// The id passed in has no version, so the v2 in the download path, the summary and the pin can
// come only from the feed.
TEST_F(Flow, LatestVersionIsFetchedBuiltAttachedAndPinned) {
  server.on("GET", "/api/query", {FakeResponse::text(200, feed("2101.00001v2", "<arxiv:license>CC-BY</arxiv:license>"))});
  server.on("GET", "/e-print/2101.00001v2", {FakeResponse::text(200, tex_bundle())});
  const EprintFetchSummary s = run();
  EXPECT_EQ(s.versions, std::vector<std::uint32_t>{2});
  EXPECT_EQ(s.pdf.kind, P::Built);
  EXPECT_EQ(s.pdf.engine, "pdflatex");
  EXPECT_EQ(s.pinned, 2u);
  EXPECT_EQ(format_eprint_fetch_summary(s.report()),
            "eprint 2101.00001: tex 1/1 versions (no source 0, failed 0), pdf built, pinned v2");
  const Entry e = lib.load("smith2021");
  EXPECT_TRUE(e.pdf.present);
  EXPECT_EQ(e.metadata.arxiv_version, 2u);
  // Takes the first changed field of each audit, in stored order: the fetch is recorded first and
  // the pin last.
  std::vector<std::string> changes;
  for (const auto& a : e.audits) changes.push_back(a.fields_changed.at(0));
  ASSERT_GE(changes.size(), 3u);
  // rfind with position 0 is a prefix test; what follows the version in this record is not
  // checked.
  EXPECT_EQ(changes.front().rfind("eprint_fetched:v2:", 0), 0u);
  EXPECT_EQ(changes.back(), "arxiv_version:none->v2");
  EXPECT_TRUE(said("smith2021: pinned to v2"));
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("licence=CC-BY") != std::string::npos; }),
            lines.end());

  // Run again: the bundle comes from the cache, no second fetch-and-pin
  // record, the PDF is already there, the pin stays.
  const std::size_t audits = e.audits.size();
  const EprintFetchSummary again = run();
  EXPECT_EQ(again.pdf.kind, P::AlreadyPresent);
  EXPECT_FALSE(again.pinned);
  EXPECT_EQ(eprint_requests(), 1u);
  EXPECT_EQ(lib.load("smith2021").audits.size(), audits);
}

// Both 429 and 503 count as rate limiting. Three refusals before a success mean four attempts with
// three waits of 3s between them. With the build switched off the entry is still pinned.
TEST_F(Flow, RateLimitedFetchesAreRetriedThroughTheSleeper) {
  server.on("GET", "/api/query", {FakeResponse::text(200, feed("2101.00001v1"))});
  server.on("GET", "/e-print/2101.00001v1",
            {FakeResponse::text(429, ""), FakeResponse::text(503, ""), FakeResponse::text(429, ""),
             FakeResponse::text(200, tex_bundle())});
  options.build_pdf = false;
  const EprintFetchSummary s = run();
  EXPECT_EQ(s.tex_versions, 1u);
  EXPECT_EQ(sleeper.sleeps(), std::vector<std::chrono::nanoseconds>(3, 3s));
  // The number names the attempt about to start: after the third refusal the line reads 4/4.
  EXPECT_TRUE(said("2101.00001v1: arXiv rate-limited, waiting 3s and retrying (4/4)"));
  EXPECT_EQ(s.pdf.kind, P::NotAttempted);
  EXPECT_EQ(s.pinned, 1u);

  // This single 429 answers all four attempts of the next run.
  server.on("GET", "/e-print/2101.00001v1", {FakeResponse::text(429, "")});
  // Without this the v1 bundle would come from the cache and the 429 would never be asked for.
  fsys::remove_all(options.cache_dir);
  options.versions = {VersionSelection::Kind::Exact, 1};
  const EprintFetchSummary limited = run();
  EXPECT_EQ(limited.failed, 1u);
  EXPECT_TRUE(said("2101.00001v1: arXiv rate-limited after 4 attempts; wait 3s and retry"));
}

// Each version takes a different path: v1 has TeX source, v2 is marked withdrawn in its feed, v3
// gives 404 and v4 is served as a PDF. That makes one TeX version and three without source.
TEST_F(Flow, AllVersionsWithAPdfOnlyNewestAndAWithdrawnOne) {
  // The latest-version probe, then one per older version, v1 to v3.
  server.on("GET", "/api/query",
            {FakeResponse::text(200, feed("2101.00001v4")), FakeResponse::text(200, feed("2101.00001v1")),
             FakeResponse::text(200, feed("2101.00001v2", "<arxiv:comment>This paper has been withdrawn</arxiv:comment>")),
             FakeResponse::text(200, feed("2101.00001v3"))});
  server.on("GET", "/e-print/2101.00001v1", {FakeResponse::text(200, tex_bundle())});
  server.on("GET", "/e-print/2101.00001v3", {FakeResponse::text(404, "")});
  server.on("GET", "/e-print/2101.00001v4", {FakeResponse::text(200, tamrow::testing::tiny_pdf_body())});
  options.versions = {VersionSelection::Kind::All, 0};
  const EprintFetchSummary s = run();
  EXPECT_EQ(s.versions, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(s.tex_versions, 1u);
  EXPECT_EQ(s.no_source, 3u);  // withdrawn, not found, PDF-only
  // The newest version's download is itself a PDF, so it is attached and no engine has to build
  // one.
  EXPECT_EQ(s.pdf.kind, P::Attached);
  EXPECT_EQ(s.pinned, 4u);
  EXPECT_TRUE(said("2101.00001v2: withdrawn, refusing to fetch e-print"));
  // Refusing a withdrawn paper has to happen before the download, not after it.
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/e-print/2101.00001v2");
}

// An entry that already has a PDF keeps its v1 pin when the latest version, v3, is fetched, and a
// progress line tells the user so. Naming v2 in the id is an explicit choice and moves the pin,
// even though the PDF is still there.
TEST_F(Flow, OlderPinStaysWithoutANewPdfAndExactRepins) {
  Entry e = lib.load("smith2021");
  e.metadata.arxiv_version = 1;
  e.pdf.present = true;
  lib.add(e);
  server.on("GET", "/api/query", {FakeResponse::text(200, feed("2101.00001v3"))});
  server.on_prefix("GET", "/e-print/", {FakeResponse::text(200, tex_bundle())});
  const EprintFetchSummary s = run();
  EXPECT_EQ(s.pdf.kind, P::AlreadyPresent);
  EXPECT_FALSE(s.pinned);
  EXPECT_TRUE(said("smith2021: entry stays pinned at v1 while arXiv serves v3"));

  const EprintFetchSummary exact = run("2101.00001v2");
  EXPECT_EQ(exact.versions, std::vector<std::uint32_t>{2});
  EXPECT_EQ(exact.pinned, 2u);
  EXPECT_EQ(lib.load("smith2021").audits.back().fields_changed.at(0), "arxiv_version:v1->v2");
}

// A failed build and an unresolved version both come back inside a successful summary. Only an id
// that cannot be parsed gives an error result. The failed build does not prevent the pin to v1.
TEST_F(Flow, FailuresAreReportedNotRaised) {
  ::setenv("FAKE_TEX_OK", "", 1);
  server.on("GET", "/api/query", {FakeResponse::text(200, feed("2101.00001v1"))});
  server.on("GET", "/e-print/2101.00001v1", {FakeResponse::text(200, tex_bundle())});
  const EprintFetchSummary s = run();
  EXPECT_EQ(s.pdf.kind, P::Failed);
  EXPECT_EQ(s.pdf.reason.rfind("all engines failed (last lualatex); ", 0), 0u) << s.pdf.reason;
  EXPECT_EQ(s.pinned, 1u);

  // Called directly because run() expects success.
  auto bad = fetch_and_build_eprint(lib.root, "smith2021", "not an id", options, {}, seams);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CiteErrorKind::InvalidArxivId);

  server.on("GET", "/api/query", {FakeResponse::text(200, "<feed/>")});
  // The first run left a cached bundle and a pin to v1. Both are cleared so that neither can
  // supply a version when the feed has no entry.
  fsys::remove_all(options.cache_dir);
  Entry e = lib.load("smith2021");
  e.metadata.arxiv_version.reset();
  lib.add(e);
  const EprintFetchSummary none = run();
  EXPECT_EQ(none.pdf.reason, "could not resolve a version to fetch");
  EXPECT_TRUE(none.versions.empty());
}

}  // namespace
}  // namespace tamrow::cite::eprint
