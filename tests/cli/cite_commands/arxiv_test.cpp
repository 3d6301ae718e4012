// The arXiv e-print commands in-process against a fake arXiv (query API
// and e-print store on 127.0.0.1) and a fake latexmk: the e-print step of
// `cite add`, `arxiv-fetch`, `arxiv-build`, `arxiv-diff` and
// `migrate-arxiv-version`, in human and JSON form.

#include "cite/library/entry_store.hpp"
#include "cli/cite_commands/arxiv_commands.hpp"
#include "public-apis/eprint/eprint_bodies.hpp"
#include "public-apis/rate_limit.hpp"
#include "support/fake_exe.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace tamrow::cli::cite_cmd {
namespace {

namespace a = args::cite;
namespace fsys = std::filesystem;
using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;

// Succeeds with pdflatex and writes <stem>.pdf beside the main file.
const char* kLatexmk = R"SH(#!/bin/sh
for x in "$@"; do file="$x"; done
printf '%%PDF-1.4 fake\n%%%%EOF\n' > "${file%.tex}.pdf"
)SH";

// One Atom entry as the query API returns it. The id carries the version, so "2101.00001v2" is how
// a test tells a command which version is current. The default title is the one later assertions
// compare with.
std::string feed(const std::string& id_with_version, const std::string& title = "Expanders from voles") {
  return R"(<?xml version="1.0" encoding="UTF-8"?><feed xmlns="http://www.w3.org/2005/Atom">)"
         "<entry><id>http://arxiv.org/abs/" + id_with_version +
         "</id><published>2021-01-05T00:00:00Z</published><title>" + title +
         "</title><author><name>Ben Writer</name></author></entry></feed>";
}
// A LaTeX source bundle whose one member is main.tex. Tests that need a PDF-only e-print serve a
// bare PDF body in its place.
std::string bundle() { return tamrow::testing::tar_gz_of({{"main.tex", tamrow::testing::tex_document()}}); }

// Gives each test its own library, config, cache root and rate-limit state under one temporary
// directory, plus a fake latexmk on PATH and a fake arXiv. Output collects in `out`, so a test
// that runs a second command clears it first. Members are built in declaration order, and several
// hold pointers to earlier ones: `sleeper` to `clock`, `io` to `limiter`. Keep that order.
class ArxivCommands : public ::testing::Test {
 protected:
  // `bin` is declared before `path`, so its directory exists by the time it is put in front of
  // PATH, where the fake latexmk is found ahead of an installed one.
  ArxivCommands() : path(bin.dir()) {}
  void SetUp() override {
    bin.add("latexmk", kLatexmk);
    // The server's address is known only at run time, so the config that sends arXiv requests to
    // it is written for each test, before a command reads it.
    dir.write("config.toml", "[endpoints]\narxiv = \"" + arxiv.base_url() + "\"\n");
    ::setenv("TAMROW_CONFIG", (dir / "config.toml").c_str(), 1);
    ::setenv("TAMROW_ROOT", (dir / "root").c_str(), 1);
    // The result is a temporary that ends with this statement, so nothing it holds is still held
    // when a test runs its command.
    ASSERT_TRUE(open_locked_library(lib()).has_value());
    public_apis::HostRateLimiterOptions o;
    // The limiter and `io` share one manual clock and one sleeper, so request pacing and the
    // commands' own times run on the same time line.
    o.monotonic = &clock;
    o.wall = &clock;
    o.sleeper = &sleeper;
    o.state_dir = [this] { return dir / "ratelimit"; };
    limiter.emplace(o);
    io.deterministic = true;
    io.clock = &clock;
    io.sleeper = &sleeper;
    // Points into the optional, so `limiter` must be filled first and not emplaced again while
    // `io` is in use.
    io.limiter = &*limiter;
    io.out = [this](std::string_view s) -> Status {
      out += s;
      return {};
    };
    io.read_stdin = []() -> Res<std::string> { return std::string(); };
  }
  // The environment belongs to the whole process, so the variables are removed here. This runs
  // before the members are destroyed, hence before the directory they name goes away.
  void TearDown() override {
    ::unsetenv("TAMROW_CONFIG");
    ::unsetenv("TAMROW_ROOT");
  }
  fsys::path lib() const { return dir / "library"; }
  // Must agree with TAMROW_ROOT from SetUp. Below it the layout is <id>/v<N>, for example
  // 2101.00001/v2.
  fsys::path cache() const { return dir / "root/eprint"; }
  // Parses the first output line alone and returns its "data" member. Stale text in `out` would be
  // read in place of the new result, and a line that is not JSON throws, which fails the test.
  nlohmann::json data() const { return nlohmann::json::parse(out.substr(0, out.find('\n'))).at("data"); }
  // Writes the entry straight to the store, with no command involved, so it starts without a PDF
  // or audit events and later audit counts start from zero. Leaving `v` out makes an entry with no
  // pinned version.
  void put(const std::string& key, std::optional<std::string> arxiv_id, std::optional<std::uint32_t> v = {}) {
    cite::Entry e;
    e.key = key;
    e.schema_version = 1;
    e.metadata.title = "Title of " + key;
    e.metadata.authors = {"Writer, Ben"};
    e.metadata.arxiv_id = std::move(arxiv_id);
    e.metadata.arxiv_version = v;
    ASSERT_TRUE(cite::write_entry(lib(), e).has_value());
  }
  cite::Entry load(const std::string& key) const { return cite::load_entry(lib(), key).value(); }

  tamrow::testing::FakeBin bin;
  tamrow::testing::ScopedPathPrepend path;
  tamrow::testing::TempDir dir;
  FakeHttpServer arxiv;
  time::ManualClock clock{time::UtcTime{1700000000, 0}};
  time::RecordingSleeper sleeper{&clock};
  std::optional<public_apis::HostRateLimiter> limiter;
  CiteIo io;
  std::string out;
};

TEST_F(ArxivCommands, AddFetchesBuildsAttachesAndPinsThenASecondAddAsksNothing) {
  // The feed names v2 as current and only v2's source is registered: `cite add` takes the current
  // version, not the history. Hence versions [2], one fetch and a pin of 2.
  arxiv.on("GET", "/api/query", {FakeResponse::text(200, feed("2101.00001v2"), "application/atom+xml")});
  arxiv.on("GET", "/e-print/2101.00001v2", {FakeResponse::text(200, bundle())});
  io.machine = true;
  auto r = run_cite_add_batch(lib(), a::Add{.identifiers = {"arXiv:2101.00001"}}, io);
  ASSERT_TRUE(r) << r.error().message();
  const auto d = data();
  ASSERT_TRUE(d.at("eprint").is_object()) << out;
  EXPECT_EQ(d.at("eprint").at("pdf"), "built");
  EXPECT_EQ(d.at("eprint").at("versions"), nlohmann::json::array({2}));
  EXPECT_EQ(d.at("eprint").at("fetched"), 1);
  const std::string key = d.at("key");
  const cite::Entry e = load(key);
  EXPECT_TRUE(e.pdf.present);
  EXPECT_EQ(e.metadata.arxiv_version, 2u);
  EXPECT_TRUE(fsys::exists(cache() / "2101.00001/v2/manifest.json"));

  // Counts queries as well as downloads, so the equality below means the second add made no
  // request of either kind.
  const std::size_t asked = arxiv.request_count();
  out.clear();
  io.machine = false;
  auto again = run_cite_add_batch(lib(), a::Add{.identifiers = {"arXiv:2101.00001"}}, io);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(arxiv.request_count(), asked) << out;
  EXPECT_NE(out.find("eprint 2101.00001: v2 already cached\n"), std::string::npos) << out;
  EXPECT_EQ(load(key).audits.size(), e.audits.size());

  // --no-eprint: no e-print member at all.
  out.clear();
  io.machine = true;
  ASSERT_TRUE(run_cite_add_batch(lib(), a::Add{.identifiers = {"arXiv:2101.00001"}, .no_eprint = true}, io));
  // at() throws on a missing key, so "eprint" has to be in the output, holding null.
  EXPECT_TRUE(data().at("eprint").is_null()) << out;
  EXPECT_EQ(arxiv.request_count(), asked);
}

TEST_F(ArxivCommands, ArxivFetchTakesEveryVersionAndRecordsItOnTheEntry) {
  put("writer2021", "2101.00001");
  // Answers are used in order. The first says v2 is current, which makes the command cover v1 and
  // v2; the second is the record of v1.
  arxiv.on("GET", "/api/query",
           {FakeResponse::text(200, feed("2101.00001v2")), FakeResponse::text(200, feed("2101.00001v1"))});
  // A PDF where a source archive could be still counts as fetched, not as "no source", so the
  // summary reads fetched 2.
  arxiv.on("GET", "/e-print/2101.00001v1", {FakeResponse::text(200, tamrow::testing::tiny_pdf_body())});
  arxiv.on("GET", "/e-print/2101.00001v2", {FakeResponse::text(200, bundle())});
  ASSERT_TRUE(run_cite_arxiv_fetch(lib(), a::ArxivFetch{.id = "2101.00001"}, io));
  EXPECT_NE(out.find("2101.00001v1: PDF-only source\n"), std::string::npos) << out;
  EXPECT_NE(out.find("arxiv-fetch 2101.00001: 2 versions  fetched 2  no source 0  failed 0\n"), std::string::npos) << out;
  // One audit event for each of the two versions.
  EXPECT_EQ(load("writer2021").audits.size(), 2u);

  // Cached now: JSON form, one explicit version, no e-print request.
  out.clear();
  io.machine = true;
  const std::size_t before = arxiv.request_count();
  ASSERT_TRUE(run_cite_arxiv_fetch(lib(), a::ArxivFetch{.id = "2101.00001", .version = "v2"}, io));
  const auto d = data();
  EXPECT_EQ(d.at("key"), "writer2021");
  ASSERT_EQ(d.at("versions").size(), 1u);
  EXPECT_EQ(d.at("versions")[0].at("kind"), "latex");
  EXPECT_EQ(d.at("versions")[0].at("status"), "fetched");
  // rfind with position 0 can match only at the start, so a result of 0 means the path begins with
  // /e-print/. Metadata queries remain allowed; a second download is not.
  for (std::size_t i = before; i < arxiv.requests().size(); ++i)
    EXPECT_NE(arxiv.requests()[i].path.rfind("/e-print/", 0), 0u);
  EXPECT_EQ(load("writer2021").audits.size(), 2u);  // the same bundle is recorded once

  auto bad = run_cite_arxiv_fetch(lib(), a::ArxivFetch{.id = "2101.00001", .version = "x3"}, io);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "version must be `N` or `vN`, got `x3`");
  // The id becomes a directory name in the cache, so text that does not parse as an arXiv id is
  // refused with an error.
  auto unsafe = run_cite_arxiv_fetch(lib(), a::ArxivFetch{.id = "../../etc"}, io);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message().rfind("unparseable arxiv id: ", 0), 0u);
}

// A work the library does not hold yet is filed from its arXiv record, and
// the fetched bundle is recorded on the new entry.
TEST_F(ArxivCommands, ArxivFetchFilesAnEntryWhenTheLibraryHasNone) {
  arxiv.on("GET", "/api/query", {FakeResponse::text(200, feed("2101.00001v1"))});
  arxiv.on("GET", "/e-print/2101.00001v1", {FakeResponse::text(200, bundle())});
  io.machine = true;
  auto r = run_cite_arxiv_fetch(lib(), a::ArxivFetch{.id = "2101.00001"}, io);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0);
  const auto d = data();
  EXPECT_EQ(d.at("created"), true);
  ASSERT_TRUE(d.at("key").is_string()) << out;
  const cite::Entry e = load(d.at("key"));
  EXPECT_EQ(e.metadata.title, "Expanders from voles");
  EXPECT_EQ(e.metadata.arxiv_id, "2101.00001");
  EXPECT_FALSE(e.audits.empty());

  // Fetched again: the entry is found, not filed twice.
  out.clear();
  // "1" and "v1" are both accepted as a version.
  auto again = run_cite_arxiv_fetch(lib(), a::ArxivFetch{.id = "2101.00001", .version = "1"}, io);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(data().at("created"), false);
  EXPECT_EQ(data().at("key"), d.at("key"));
  EXPECT_EQ(cite::list_entry_keys(lib())->size(), 1u);
}

TEST_F(ArxivCommands, ArxivFetchAllSweepsEveryArxivEntryAndFailsWhenOneFails) {
  put("a2021", "2101.00001");
  // Has no arXiv id, so the sweep passes over it and reports 2 entries, not 3.
  put("b2021", std::nullopt);
  put("c2021", "2101.00002");
  arxiv.on("GET", "/api/query",
           {FakeResponse::text(200, feed("2101.00001v1")), FakeResponse::text(200, feed("2101.00002v1"))});
  arxiv.on("GET", "/e-print/2101.00001v1", {FakeResponse::text(200, bundle())});
  // A failed download counts against the version, not the entry: the totals end as failed entries
  // 0, failed versions 1.
  arxiv.on("GET", "/e-print/2101.00002v1", {FakeResponse::text(500, "broken")});
  auto r = run_cite_arxiv_fetch(lib(), a::ArxivFetch{.all = true}, io);
  ASSERT_TRUE(r) << r.error().message();
  // The sweep itself completes, so the result holds a value, and the failure shows as exit code 1.
  // A refusal, such as an id together with --all below, returns an error.
  EXPECT_EQ(*r, 1) << out;
  EXPECT_NE(out.find("arxiv-fetch 2101.00001: 1 versions  fetched 1  no source 0  failed 0\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("arxiv-fetch 2101.00002: 1 versions  fetched 0  no source 0  failed 1\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("arxiv-fetch --all: 2 entries  failed entries 0  failed versions 1\n"), std::string::npos) << out;
  EXPECT_EQ(load("a2021").audits.size(), 1u);

  out.clear();
  io.machine = true;
  auto json = run_cite_arxiv_fetch(lib(), a::ArxivFetch{.all = true}, io);
  ASSERT_TRUE(json);
  // Parsed here without data(), because "ok" sits beside "data" in the envelope. The entries are
  // still listed when ok is false.
  const auto env = nlohmann::json::parse(out.substr(0, out.find('\n')));
  EXPECT_EQ(env.at("ok"), false);
  ASSERT_EQ(env.at("data").at("entries").size(), 2u);
  EXPECT_EQ(env.at("data").at("entries")[0].at("key"), "a2021");
  EXPECT_EQ(env.at("data").at("entries")[1].at("key"), "c2021");

  auto both = run_cite_arxiv_fetch(lib(), a::ArxivFetch{.id = "2101.00001", .all = true}, io);
  ASSERT_FALSE(both);
}

TEST_F(ArxivCommands, ArxivBuildSweepsEntriesWithoutAPdf) {
  // Pinned to version 1, which lets the dry run name 2101.00001v1 without asking arXiv.
  put("a2021", "2101.00001", 1);
  put("b2021", std::nullopt);
  arxiv.on("GET", "/api/query", {FakeResponse::text(200, feed("2101.00001v1"))});
  arxiv.on("GET", "/e-print/2101.00001v1", {FakeResponse::text(200, bundle())});

  ASSERT_TRUE(run_cite_arxiv_build(lib(), a::ArxivBuild{.dry_run = true}, io));
  EXPECT_EQ(out, "would build a2021: 2101.00001v1\narxiv-build: 1 entries  built 0  attached 0  skipped 0  failed 0\n");
  EXPECT_EQ(arxiv.request_count(), 0u);

  out.clear();
  io.machine = true;
  ASSERT_TRUE(run_cite_arxiv_build(lib(), a::ArxivBuild{.engine = "pdflatex", .timeout = 30}, io));
  const auto d = data();
  ASSERT_EQ(d.at("entries").size(), 1u);
  EXPECT_EQ(d.at("entries")[0].at("key"), "a2021");
  EXPECT_EQ(d.at("entries")[0].at("pdf"), "built");
  EXPECT_TRUE(load("a2021").pdf.present);

  // a2021 has its PDF by now, yet the engine name is still refused: the check does not depend on
  // there being something to build.
  auto engine = run_cite_arxiv_build(lib(), a::ArxivBuild{.engine = "tectonic"}, io);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), "unknown engine `tectonic` (expected auto, pdflatex, xelatex or lualatex)");
}

TEST_F(ArxivCommands, ArxivDiffComparesTwoVersions) {
  arxiv.on("GET", "/api/query",
           {FakeResponse::text(200, feed("2101.00001v1", "Old title")), FakeResponse::text(200, feed("2101.00001v2"))});
  ASSERT_TRUE(run_cite_arxiv_diff(lib(), a::ArxivDiff{.id = "2101.00001", .from = 1, .to = 2}, io));
  EXPECT_EQ(out, "arxiv-diff 2101.00001: v1 -> v2\n  title:\n    - Old title\n    + Expanders from voles\n");
  EXPECT_EQ(arxiv.requests().at(0).query, "id_list=2101.00001v1");

  out.clear();
  io.machine = true;
  arxiv.on("GET", "/api/query", {FakeResponse::text(200, feed("2101.00001v2"))});
  // With neither end given, the suffix v2 supplies `to`, and `from` comes out as 1.
  ASSERT_TRUE(run_cite_arxiv_diff(lib(), a::ArxivDiff{.id = "2101.00001v2"}, io));
  const auto d = data();
  EXPECT_EQ(d.at("from"), 1);
  EXPECT_EQ(d.at("to"), 2);
  EXPECT_TRUE(d.at("changes").empty());
}

// A canonical id without a version has nothing to migrate: rerunning the
// command must not add an event each time.
TEST_F(ArxivCommands, MigrateMovesSuffixesOnceAndPinsFromTheCache) {
  put("plain", "2101.00001");
  put("suffixed", "2101.00002v3");
  put("prefixed", "arXiv:2101.00003");
  put("none", std::nullopt);
  // An empty directory is enough: the pin to v4 below comes from its name, with no manifest
  // inside.
  fsys::create_directories(cache() / "2101.00001/v4");
  for (int run = 0; run < 2; ++run) {
    out.clear();
    ASSERT_TRUE(run_cite_migrate_arxiv_version(lib(), a::MigrateArxivVersion{}, io));
  }
  // Output of the second pass, as `out` is cleared each time. "suffixed" got its version in the
  // first pass and is the one "already"; "none" is the one without an id. "plain" and "prefixed"
  // have canonical ids and no version, so they are examined but fall under no other count.
  EXPECT_EQ(out, "examined: 4  populated: 0  already: 1  no-arxiv: 1  unparseable: 0\n");
  EXPECT_TRUE(load("plain").audits.empty());
  EXPECT_EQ(load("suffixed").metadata.arxiv_version, 3u);
  EXPECT_EQ(load("suffixed").audits.at(0).fields_changed, std::vector<std::string>{"migrate:arxiv_version:v3"});
  EXPECT_EQ(load("prefixed").metadata.arxiv_id, "2101.00003");
  EXPECT_EQ(load("prefixed").audits.size(), 1u);

  out.clear();
  io.machine = true;  // plain lines in JSON mode too
  // The limit applies to arXiv lookups, not to cache hits. Of the two candidates, "plain" is
  // pinned from the cache even at limit 0, while "prefixed" has nothing cached and would need a
  // request, so the run stops there.
  ASSERT_TRUE(run_cite_migrate_arxiv_version(lib(), a::MigrateArxivVersion{.from_arxiv = true, .limit = 0}, io));
  EXPECT_EQ(out,
            "examined: 4  populated: 0  already: 1  no-arxiv: 1  unparseable: 0\n"
            "plain: pinned to v4 (from cache)\n"
            "resolve: candidates 2  from cache 1  from arXiv 0  unresolved 0  failed 0  (stopped at --limit)\n");
  EXPECT_EQ(load("plain").metadata.arxiv_version, 4u);
  EXPECT_EQ(arxiv.request_count(), 0u);
}

}  // namespace
}  // namespace tamrow::cli::cite_cmd
