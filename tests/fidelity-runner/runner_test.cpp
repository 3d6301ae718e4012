// Whole fidelity runs against a stand-in arXiv and article search on
// 127.0.0.1: every road's verdict, the judge queue, the probe's retries,
// the cached snapshot's age, offline runs, and the precise-drift match.
#include "fidelity-runner/fixture.hpp"
#include "fidelity-runner/run.hpp"
#include "fidelity-runner/runner.hpp"

#include "base/files.hpp"
#include "public-apis/eprint/fetcher.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>

namespace tamrow::fidelity_runner {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::TempDir;
namespace fx = testing::fidelity_fixture;
using VK = fidelity::Verdict::Kind;

constexpr std::int64_t kT0 = 1700000000;

struct Env {
  TempDir root, bundle;
  FakeHttpServer server;
  time::ManualClock clock{time::UtcTime{kT0, 0}};
  time::ManualClock mono;
  time::RecordingSleeper probe_waits;
  // The registries' spacing moves the monotonic clock on, so a second
  // request to the same host is let through.
  time::RecordingSleeper spacing{&mono};
  public_apis::HostRateLimiter limiter{
      public_apis::HostRateLimiterOptions{&mono, &mono, &spacing, [this] { return root.path() / "rl"; },
                                          std::chrono::milliseconds(0)}};
  std::string out, err;

  RunnerSettings settings(const std::string& base) {
    RunnerSettings s;
    s.data_root = root.path();
    s.arxiv_base = s.courtlistener_base = s.eurlex_base = s.fedreg_base = s.hudoc_base = s.crossref_base = base;
    s.clock = &clock;
    s.sleeper = &probe_waits;
    s.limiter = &limiter;
    s.out = [this](std::string_view l) { out += l; };
    s.warn = [this](std::string_view l) { err += l; };
    return s;
  }
  Result<FidelityReport, Error> run(std::optional<std::filesystem::path> queue = std::nullopt) {
    return run_fidelity(bundle.path(), std::nullopt, queue, settings(server.base_url()));
  }
  std::size_t api_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/api/query" ? 1 : 0;
    return n;
  }
};

// Every citation's whole score, in the report's order.
std::vector<FidelityScore> scores(const FidelityReport& r) {
  std::vector<FidelityScore> out;
  for (const auto& c : r.citations) out.push_back(r.score_of(c));
  return out;
}

FidelityScore score_of(const FidelityReport& r, const std::string& key) {
  for (const auto& c : r.citations)
    if (r.cite_key(c) == key) return r.score_of(c);
  ADD_FAILURE() << "no score for " << key;
  return {};
}

TEST(FidelityRun, EveryRoadAgainstTheStandIns) {
  Env e;
  fx::serve_arxiv(e.server);
  fx::write_citing_bundle(e.bundle);
  const auto queue = e.root.path() / "q.json";
  auto r = e.run(queue);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::string keys;
  for (const auto& c : r->citations) keys += r->cite_key(c) + " ";
  ASSERT_EQ(r->citations.size(), 8u) << keys;
  EXPECT_TRUE(r->graph_write_failures.empty());

  const auto drift = score_of(*r, "drift");
  ASSERT_EQ(drift.verdict.kind, VK::Drifted);
  fidelity::DriftCounts want;
  want.equations_modified = want.equations_removed = want.equations_added = 1;
  want.equations_renumbered = want.equations_moved = want.unknown_items = 1;
  EXPECT_EQ(drift.verdict.drift, want);
  EXPECT_EQ(drift.verdict.cited_version, 1u);
  EXPECT_EQ(drift.verdict.latest_version, 2u);
  ASSERT_EQ(drift.evidence.size(), 2u);
  EXPECT_EQ(drift.evidence[1].source, "diff:from=v1,to=v2");

  const auto precise = score_of(*r, "precise");
  EXPECT_EQ(precise.verdict.kind, VK::PreciseDrift);
  EXPECT_EQ(precise.verdict.coord_kind, "equation");
  EXPECT_EQ(precise.verdict.coord_identifier, "eq:mod");
  EXPECT_EQ(precise.verdict.drift, want);

  const auto stable = score_of(*r, "stable");
  EXPECT_EQ(stable.verdict.kind, VK::Stable);
  EXPECT_EQ(stable.verdict.scope, (fidelity::ScopeCounts{{"eq:new", "eq:sum", "eq:mod", "fig:a"}, 4, 1}));

  EXPECT_EQ(score_of(*r, "nopin").verdict.reason, "no version pin in bib (latest is v2)");
  EXPECT_EQ(score_of(*r, "missing").verdict.kind, VK::Unknown);
  EXPECT_EQ(score_of(*r, "missing").verdict.reason, "arXiv has no entry for 2301.09999");
  const auto article = score_of(*r, "article");
  EXPECT_EQ(article.verdict.kind, VK::ArticleVerified);
  EXPECT_EQ(article.verdict.doi, "10.1000/sums");
  EXPECT_EQ(article.verdict.container, std::optional<std::string>("Journal of Sums"));
  EXPECT_EQ(score_of(*r, "usc").verdict.kind, VK::LegalUnknown);
  EXPECT_EQ(score_of(*r, "usc").verdict.reason, "v0.2 has no US Code backend yet");
  EXPECT_EQ(score_of(*r, "nobib").verdict.kind, VK::Unknown);
  EXPECT_EQ(score_of(*r, "nobib").verdict.reason, "not in the bibliography");
  // Every registry answered, "no entry" included: nothing is left unchecked.
  EXPECT_TRUE(r->not_checked.empty());

  // One probe per identifier, however often it is cited; one diff.
  EXPECT_EQ(e.api_requests(), 2u);
  // The article search was asked with the last word of the author field.
  bool hinted = false;
  for (const auto& req : e.server.requests()) hinted = hinted || req.query.find("Richard") != std::string::npos;
  EXPECT_TRUE(hinted);

  // The unclassified citation went to the judge queue.
  auto batch = graph::read_llm_judge_batch(queue);
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  bool has_drift = false;
  for (const auto& q : batch->requests) has_drift = has_drift || q.context.citekey == "drift";
  EXPECT_TRUE(has_drift);
  EXPECT_NE(e.out.find("pending cite(s) to"), std::string::npos) << e.out;

  // The latest version's equations and figure are coordinates of its source.
  auto g = graph::open_citation_graph(e.root.path() / "graph.sqlite", e.clock);
  ASSERT_TRUE(g.has_value());
  auto v2 = graph::find_source_by_identifier(*g, "arxiv", "2301.00001v2");
  ASSERT_TRUE(v2.has_value() && v2->has_value());
  auto counts = graph::count_coordinates_by_kind(*g, (*v2)->uuid);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (graph::Counts{{"equation", 4}, {"figure", 1}}));

  // The JSON form: members in order, verdict first in its object.
  auto j = nlohmann::ordered_json::parse(fidelity_report_json(*r));
  std::vector<std::string> top;
  for (auto it = j.begin(); it != j.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"citing_set_blake3", "citations", "computed_at"}));
  EXPECT_EQ(j["computed_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["citations"][1]["verdict"].begin().key(), "verdict");
  EXPECT_EQ(j["citations"][1]["verdict"]["verdict"], "precise_drift");
}

TEST(FidelityRun, RateLimitedProbeRetriesAfter4_8_16Seconds) {
  for (int limited : {3, 4}) {
    Env e;
    std::vector<FakeResponse> answers;
    for (int i = 0; i < limited; ++i) answers.push_back(FakeResponse::text(429, "slow down"));
    answers.push_back(FakeResponse::text(200, fx::atom_feed(fx::kPaper, 2)));
    fx::serve_arxiv(e.server);
    e.server.on("GET", "/api/query", answers);
    e.bundle.write("paper.tex", "\\cite{stable}\n");
    e.bundle.write("refs.bib", "@article{stable, eprint={2301.00001v2}}\n");
    auto r = e.run();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    using std::chrono::seconds;
    EXPECT_EQ(e.probe_waits.sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(4), seconds(8), seconds(16)}));
    const auto v = scores(*r).at(0).verdict;
    if (limited == 3) {
      EXPECT_EQ(v.kind, VK::Stable);
    } else {
      EXPECT_EQ(v.kind, VK::Unknown);
      EXPECT_TRUE(v.reason.starts_with("latest probe: ")) << v.reason;
    }
  }
}

TEST(FidelityRun, ACachedSnapshotKeepsTheTimeItWasTaken) {
  Env e;
  fx::serve_arxiv(e.server, 8);
  e.server.on("GET", "/api/query", {FakeResponse::text(200, fx::atom_feed(fx::kPaper, 2))});
  e.bundle.write("paper.tex", "\\cite{stable}\n");
  e.bundle.write("refs.bib", "@article{stable, eprint={2301.00001v2}}\n");
  ASSERT_TRUE(e.run().has_value());
  ASSERT_EQ(e.api_requests(), 1u);
  auto taken = [&] {
    auto m = public_apis::eprint::load_cached_bundle_manifest(e.root.path() / "eprint", fx::kPaper, 2);
    EXPECT_TRUE(m && m->snapshot_taken_at);
    return m && m->snapshot_taken_at ? m->snapshot_taken_at->secs : 0;
  };
  EXPECT_EQ(taken(), kT0);

  // 23 hours on: the snapshot serves, and its time is not refreshed.
  e.clock.set(time::UtcTime{kT0 + 23 * 3600, 0});
  auto again = e.run();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(e.api_requests(), 1u);
  EXPECT_NE(e.err.find("2301.00001: latest_version=2 (cached snapshot)"), std::string::npos) << e.err;
  EXPECT_EQ(scores(*again).at(0).verdict.kind, VK::Stable);
  EXPECT_EQ(taken(), kT0);

  // 24 hours after it was really taken, arXiv is asked again.
  e.clock.set(time::UtcTime{kT0 + 24 * 3600, 0});
  ASSERT_TRUE(e.run().has_value());
  EXPECT_EQ(e.api_requests(), 2u);
  EXPECT_EQ(taken(), kT0 + 24 * 3600);
}

TEST(FidelityRun, UnreachableRegistriesGiveUnknownNeverVerified) {
  Env e;
  e.bundle.write("paper.tex", "\\cite{stable} \\cite{article} \\cite{court}\n");
  e.bundle.write("refs.bib",
                 "@article{stable, eprint={2301.00001v2}}\n"
                 "@article{article, title={On Sums of Things}}\n"
                 "@case{court, title={Alpha v Austria}, court={ECtHR}, number={12345/67}, year={2010}}\n");
  auto r = run_fidelity(e.bundle.path(), std::nullopt, std::nullopt, e.settings("http://127.0.0.1:1"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->citations.size(), 3u);
  EXPECT_EQ(scores(*r)[0].verdict.kind, VK::Unknown);
  EXPECT_TRUE(scores(*r)[0].verdict.reason.starts_with("latest probe: ")) << scores(*r)[0].verdict.reason;
  EXPECT_EQ(scores(*r)[1].verdict.kind, VK::ArticleUnknown);
  EXPECT_EQ(scores(*r)[2].verdict.kind, VK::LegalUnknown);
  EXPECT_EQ(scores(*r)[2].verdict.source_kind, fidelity::LegalSourceKind::EuCaseLaw);
  EXPECT_NE(scores(*r)[2].verdict.reason.find("could not be checked"), std::string::npos) << scores(*r)[2].verdict.reason;
}

TEST(FidelityRun, FilesWithLongNamesAreFound) {
  // Names past the short-string buffer once lost their extension to a
  // dangling view, so `example_paper.bib` was never read.
  Env e;
  e.bundle.write("sections/introduction_and_motivation.tex", "\\cite{article}\n");
  e.bundle.write("example_paper_bibliography.bib", "@article{article, title={On Sums of Things}}\n");
  auto r = run_fidelity(e.bundle.path(), std::nullopt, std::nullopt, e.settings("http://127.0.0.1:1"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->citations.size(), 1u);
  EXPECT_EQ(scores(*r)[0].verdict.kind, VK::ArticleUnknown) << scores(*r)[0].verdict.reason;
}

// The citations are those of the document the main file builds, whether
// the bundle is given as its directory or as its main file: includes are
// followed, a file the main never includes is not read, and `\nocite{*}`
// cites every entry that nothing else cites.
TEST(FidelityRun, CitationsOfTheDocumentTheMainBuilds) {
  Env e;
  e.bundle.write("main.tex",
                 "\\documentclass{article}\n\\begin{document}\n"
                 "See~\\cite{a,\n b} and \\cite{c}.\n"
                 "\\input{sec/intro}\n\\nocite{*}\n\\end{document}\n");
  e.bundle.write("sec/intro.tex", "\\defword{x}~\\cite{d}\n");
  e.bundle.write("old/draft.tex", "\\cite{zombie}\n");
  // Entries without a title: nothing to look up, no request made.
  e.bundle.write("refs.bib", "@misc{a,}\n@misc{b,}\n@misc{c,}\n@misc{d,}\n@misc{e,}\n");
  auto sites = [&](const FidelityReport& r) {
    std::vector<std::string> out;
    for (const auto& c : scores(r))
      out.push_back(c.citekey + "@" + std::filesystem::path(c.source_file).lexically_relative(e.bundle.path()).string() +
                    ":" + std::to_string(c.line));
    return out;
  };
  const std::vector<std::string> want = {"a@main.tex:3", "b@main.tex:3", "c@main.tex:4", "e@main.tex:6",
                                         "d@sec/intro.tex:1"};
  const auto offline = e.settings("http://127.0.0.1:1");
  auto dir = run_fidelity(e.bundle.path(), std::nullopt, std::nullopt, offline);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(sites(*dir), want);
  auto main = run_fidelity(e.bundle.path() / "main.tex", e.bundle.path() / "refs.bib", std::nullopt, offline);
  ASSERT_TRUE(main.has_value()) << main.error().message();
  EXPECT_EQ(sites(*main), want);
  EXPECT_EQ(e.err.find("no main .tex file"), std::string::npos) << e.err;

  // Without a main file there is no telling which files belong to the
  // document: every one is read, and the user is told.
  std::filesystem::remove(e.bundle.path() / "main.tex");
  auto loose = run_fidelity(e.bundle.path(), std::nullopt, std::nullopt, offline);
  ASSERT_TRUE(loose.has_value()) << loose.error().message();
  auto got = sites(*loose);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"d@sec/intro.tex:1", "zombie@old/draft.tex:1"}));
  EXPECT_NE(e.err.find("no main .tex file"), std::string::npos) << e.err;
}

// A FIFO named like a chapter, a loose source or a bibliography is never
// opened for its content: each is passed over and named, the rest of the
// bundle is checked, and a FIFO named as the bundle itself is the error.
TEST(FidelityRun, FifosArePassedOverAndNamed) {
  Env e;
  e.bundle.write("main.tex", "\\documentclass{article}\n\\begin{document}\n\\cite{a}\n\\input{ch1}\n\\end{document}\n");
  e.bundle.write("refs.bib", "@misc{a,}\n");
  for (const char* name : {"ch1.tex", "stray.tex", "other.bib"})
    ASSERT_EQ(::mkfifo((e.bundle.path() / name).c_str(), 0600), 0) << name;
  const auto offline = e.settings("http://127.0.0.1:1");
  auto r = run_fidelity(e.bundle.path(), std::nullopt, std::nullopt, offline);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->citations.size(), 1u);
  EXPECT_EQ(scores(*r)[0].citekey, "a");
  auto named = r->not_read;
  std::sort(named.begin(), named.end());
  std::vector<std::string> want;
  for (const char* name : {"ch1.tex", "other.bib", "stray.tex"})
    want.push_back((e.bundle.path() / name).string() + " (a FIFO, not a regular file)");
  EXPECT_EQ(named, want);

  auto fifo = run_fidelity(e.bundle.path() / "ch1.tex", std::nullopt, std::nullopt, offline);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message(), "read " + (e.bundle.path() / "ch1.tex").string() + ": a FIFO, not a regular file");
}

// A cited `@set` is each of its members, checked at the citation's place;
// `\nocite{*}` cites no set, only the works nothing else cites.
TEST(FidelityRun, ACitedSetIsEachOfItsMembers) {
  Env e;
  e.bundle.write("main.tex",
                 "\\documentclass{article}\n\\begin{document}\n"
                 "See~\\cite{s} and \\cite{a}.\n\\nocite{*}\n\\end{document}\n");
  e.bundle.write("refs.bib", "@set{s, entryset={b, c}}\n@misc{a,}\n@misc{b,}\n@misc{c,}\n@misc{d,}\n");
  auto r = run_fidelity(e.bundle.path(), std::nullopt, std::nullopt, e.settings("http://127.0.0.1:1"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<std::string> sites;
  for (const auto& c : scores(*r)) sites.push_back(c.citekey + ":" + std::to_string(c.line));
  EXPECT_EQ(sites, (std::vector<std::string>{"b:3", "c:3", "a:3", "d:4"}));
}

TEST(FidelityRun, LegalRoadsAskTheirRegistries) {
  Env e;
  e.server.on("GET", "/api/rest/v4/search/",
              {FakeResponse::json(200, R"({"results":[{"absolute_url":"/opinion/2/roe-v-wade/","caseName":"Roe v. Wade",)"
                                       R"("citation":["410 U.S. 113"]}]})")});
  e.server.on("GET", "/legal-content/EN/TXT/", {FakeResponse::text(404, "no such act")});
  e.server.on("GET", "/api/v1/documents.json", {FakeResponse::text(500, "down")});
  e.bundle.write("paper.tex", "As shown by \\cite{roe}. See \\cite{gdpr}. See \\cite{fr}.\n");
  e.bundle.write("refs.bib",
                 "@case{roe, title={Roe v. Wade}, reporter={U.S.}, volume={410}, pages={113}, year={1973}}\n"
                 "@misc{gdpr, celex={32016R0679 (GDPR)}}\n"
                 "@misc{fr, fedreg={81 Fed. Reg. 12345}}\n");
  auto r = e.run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->citations.size(), 3u);
  const auto roe = scores(*r)[0];
  EXPECT_EQ(roe.verdict.kind, VK::LegalVerified);
  EXPECT_EQ(roe.verdict.source_kind, fidelity::LegalSourceKind::UsCaseLaw);
  EXPECT_EQ(roe.verdict.canonical_url, e.server.url("/opinion/2/roe-v-wade/"));
  ASSERT_EQ(roe.evidence.size(), 2u);
  EXPECT_EQ(roe.evidence[0].source, "bib:legal=UsCaseLaw");
  EXPECT_EQ(scores(*r)[1].verdict.kind, VK::LegalNotFound);
  EXPECT_EQ(scores(*r)[1].verdict.identifier, "CELEX:32016R0679");
  EXPECT_EQ(scores(*r)[2].verdict.kind, VK::LegalUnknown);
  EXPECT_EQ(scores(*r)[2].verdict.source_kind, fidelity::LegalSourceKind::FederalRegister);

  // Only the found case was registered, under its Bluebook key.
  auto g = graph::open_citation_graph(e.root.path() / "graph.sqlite", e.clock);
  ASSERT_TRUE(g.has_value());
  auto roe_src = graph::find_source_by_identifier(*g, "bluebook", "Roe v. Wade|410 U.S. 113|1973");
  ASSERT_TRUE(roe_src.has_value() && roe_src->has_value());
  EXPECT_EQ((*roe_src)->kind, graph::GraphSourceKind::UsCase);
  auto cited = graph::find_citations_for_source(*g, (*roe_src)->uuid);
  ASSERT_TRUE(cited.has_value());
  EXPECT_EQ(cited->size(), 1u);
  auto gdpr = graph::find_source_by_identifier(*g, "celex", "32016R0679");
  ASSERT_TRUE(gdpr.has_value());
  EXPECT_FALSE(gdpr->has_value());
}

std::size_t article_searches(const FakeHttpServer& server) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.path.starts_with("/works") ? 1 : 0;
  return n;
}

// A key's registry is asked once a run, however often the key is cited;
// every citation takes that answer and is recorded in the graph on its own,
// and the citations that found the same share one outcome in the report.
TEST(FidelityRun, EachKeyIsAskedAboutOnce) {
  Env e;
  fx::serve_arxiv(e.server);
  e.bundle.write("paper.tex", "As shown by \\cite{a}. See \\cite{a,b}.\n\nAgain \\cite{b} and \\cite{a}.\n");
  e.bundle.write("refs.bib", "@article{a, title={On Sums of Things}}\n@article{b, title={Products Alone}}\n");
  auto r = e.run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(article_searches(e.server), 2u);
  const auto all = scores(*r);
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> keys;
  for (const auto& s : all) keys.push_back(s.citekey);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a", "b", "b", "a"}));
  for (std::size_t i : {1u, 4u}) {
    EXPECT_EQ(all[i].verdict, all[0].verdict);
    EXPECT_EQ(all[i].evidence, all[0].evidence);
  }
  EXPECT_EQ(all[0].verdict.kind, VK::ArticleVerified);
  EXPECT_EQ(all[2].verdict.kind, VK::ArticleNotFound);
  EXPECT_EQ(all[3].verdict, all[2].verdict);
  EXPECT_EQ(r->outcomes.size(), 2u);

  auto g = graph::open_citation_graph(e.root.path() / "graph.sqlite", e.clock);
  ASSERT_TRUE(g.has_value());
  auto src = graph::find_source_by_identifier(*g, "doi", "10.1000/sums");
  ASSERT_TRUE(src.has_value() && src->has_value());
  auto cited = graph::find_citations_for_source(*g, (*src)->uuid);
  ASSERT_TRUE(cited.has_value());
  EXPECT_EQ(cited->size(), 3u);
}

// An error the registry sends back is its answer, kept for the key; a
// request that never reached it is asked again, until the registry is
// given up on, and the key's citations left then share one verdict.
TEST(FidelityRun, OnlyAnAnswerIsKeptForTheKey) {
  Env e;
  e.server.on_prefix("GET", "/works", {FakeResponse::text(500, "down")});
  e.bundle.write("paper.tex", "\\cite{a} \\cite{a} \\cite{a}\n");
  e.bundle.write("refs.bib", "@article{a, title={On Sums of Things}}\n");
  auto r = e.run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(article_searches(e.server), 1u);
  ASSERT_EQ(r->not_checked.size(), 1u);
  EXPECT_EQ(r->not_checked[0].citations, 3u);
  EXPECT_TRUE(r->unchecked.empty());

  e.bundle.write("paper.tex", "\\cite{a} \\cite{a} \\cite{a} \\cite{a} \\cite{a}\n");
  auto closed = run_fidelity(e.bundle.path(), std::nullopt, std::nullopt, e.settings("http://127.0.0.1:1"));
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  const auto all = scores(*closed);
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(all[i].verdict.reason.starts_with("transport")) << all[i].verdict.reason;
  for (std::size_t i = 3; i < 5; ++i) EXPECT_TRUE(all[i].verdict.reason.starts_with("not checked: Crossref failed 3 times"));
  EXPECT_EQ(closed->unchecked, (std::vector<std::size_t>{3, 4}));
  EXPECT_EQ(closed->citations[3].outcome, closed->citations[4].outcome);
  ASSERT_EQ(closed->not_checked.size(), 1u);
  EXPECT_EQ(closed->not_checked[0].citations, 5u);
}

// Citations of different keys that met the same answer share one verdict,
// its reason held once, while each keeps the evidence of its own entry.
TEST(FidelityRun, CitationsOfDifferentKeysShareOneVerdict) {
  Env e;
  e.server.on_prefix("GET", "/works", {FakeResponse::text(500, "down")});
  e.bundle.write("paper.tex", "\\cite{a,b,c,d}\n");
  e.bundle.write("refs.bib",
                 "@article{a, title={Alpha}}\n@article{b, title={Beta}}\n@article{c, title={Gamma}}\n"
                 "@article{d, title={Delta}}\n");
  auto r = e.run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->citations.size(), 4u);
  EXPECT_EQ(r->outcomes.size(), 4u);
  EXPECT_EQ(r->verdicts.size(), 1u);
  const auto j = nlohmann::json::parse(fidelity_report_json(*r));
  const std::vector<std::string> titles = {"Alpha", "Beta", "Gamma", "Delta"};
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const auto& c = j["citations"][i];
    EXPECT_EQ(c["verdict"], j["citations"][0]["verdict"]);
    ASSERT_EQ(c["evidence"].size(), 1u);
    EXPECT_EQ(c["evidence"][0]["source"], "bib:title=" + titles[i]);
  }
}

// The shapes that once cost far more than their size, at a size a test
// runs quickly: one command of many keys, a line of one key cited over and
// over, each in a sentence of its own words, and braces that never close.
// The registry is asked once per key the bibliography holds, and the
// report holds one outcome per answer, not one per citation.
TEST(FidelityRun, HostileShapesCostTheirSize) {
  constexpr int kN = 5000;
  std::string many = "We show this \\cite{";
  for (int i = 0; i < kN; ++i) many += (i ? ",k" : "k") + std::to_string(i);
  many += "}.\n";
  std::string cites, words, braces = "See \\cite{x} ";
  for (int i = 0; i < kN; ++i) {
    cites += "\\cite{x}";
    words += "w \\cite{x} ";
    braces += "{";
  }
  braces += " then \\cite{y}.\n";
  struct Shape {
    std::string text;
    std::size_t citations, searches;
  };
  const std::vector<Shape> shapes = {
      {many, kN, 1}, {cites + "\n", kN, 1}, {words + "\n", kN, 1}, {braces, 2, 2}};
  for (const auto& shape : shapes) {
    Env e;
    e.server.on_prefix("GET", "/works", {FakeResponse::json(200, R"({"status":"ok","message":{"items":[]}})")});
    e.bundle.write("paper.tex", shape.text);
    e.bundle.write("refs.bib", "@article{x, title={On Sums}}\n@article{y, title={On Products}}\n@article{k7, title={Seven}}\n");
    auto r = e.run();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->citations.size(), shape.citations) << shape.text.substr(0, 40);
    EXPECT_EQ(article_searches(e.server), shape.searches) << shape.text.substr(0, 40);
    EXPECT_LE(r->outcomes.size(), 2u) << shape.text.substr(0, 40);
    auto j = nlohmann::json::parse(fidelity_report_json(*r));
    EXPECT_EQ(j["citations"].size(), shape.citations);
  }
}

TEST(FidelityRun, GraphWriteFailuresAreReported) {
  Env e;
  fx::serve_arxiv(e.server);
  e.bundle.write("paper.tex", "\\cite{stable}\n");
  e.bundle.write("refs.bib", "@article{stable, eprint={2301.00001v2}}\n");
  {
    auto g = graph::open_citation_graph(e.root.path() / "graph.sqlite", e.clock);
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE(g->db().exec("CREATE TRIGGER no_coords BEFORE INSERT ON graph_coordinates "
                             "BEGIN SELECT RAISE(FAIL, 'no room'); END").has_value());
  }
  auto r = e.run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(scores(*r).at(0).verdict.kind, VK::Stable);
  ASSERT_EQ(r->graph_write_failures.size(), 1u);
  EXPECT_NE(r->graph_write_failures[0].find("register coordinates of 2301.00001v2"), std::string::npos);
  EXPECT_NE(e.err.find("warn: graph write failed: register coordinates"), std::string::npos) << e.err;
}

TEST(FidelityRun, BundleErrors) {
  TempDir d;
  d.write("only.bib", "@article{a, title={x}}\n");
  d.write(".git/x.tex", "\\cite{a}\n");
  d.write("bad.txt", "\xff\xfe");
  Env e;
  auto s = e.settings(e.server.base_url());
  auto r = run_fidelity(d.path(), std::nullopt, std::nullopt, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no .tex files found under " + d.path().string());
  r = run_fidelity(d.path() / "bad.txt", std::nullopt, std::nullopt, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("read " + (d.path() / "bad.txt").string() + ": ")) << r.error().message();
  r = run_fidelity(d.path() / "nothing", std::nullopt, std::nullopt, s);
  EXPECT_EQ(r.error().message(), "bundle path does not exist: " + (d.path() / "nothing").string());
  // A bundle without citations has the digest of the empty text.
  d.write("plain.txt", "no citations here\n");
  r = run_fidelity(d.path() / "plain.txt", std::nullopt, e.root.path() / "q.json", s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->citing_set_blake3, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(e.out, "llm-judge-queue: 0 pending cites (all classified by Bluebook/rule-based)\n");
  EXPECT_FALSE(std::filesystem::exists(e.root.path() / "q.json"));
}

TEST(PreciseDrift, WholeLabelsAndNumbersOnly) {
  using eprint_diff::ItemStatus;
  MemoDiff m;
  m.diff.equations = {{"m.tex#eq:1a", {ItemStatus::Kind::Modified, "a", "b", {}}},
                      {"m.tex@210", {ItemStatus::Kind::Removed, {}, {}, {}}},
                      {"m.tex#eq:ren", {ItemStatus::Kind::Renumbered, "1", "2", {}}},
                      {"m.tex@1", {ItemStatus::Kind::Added, {}, {}, {}}}};
  m.diff.figures = {{"m.tex#fig:10", {ItemStatus::Kind::Modified, "a", "b", {}}}};
  m.from_numbers = {{"m.tex#eq:1a", "3"}, {"m.tex@210", "10"}, {"m.tex#eq:ren", "1"}};
  const std::vector<std::pair<std::string, std::optional<std::pair<std::string, std::string>>>> cases = {
      {"as in Eq. (1)", std::nullopt},  // only a renumbered equation had number 1
      {"by \\eqref{eq:1}", std::nullopt},
      {"by \\eqref{eq:1a}", std::pair{std::string("equation"), std::string("eq:1a")}},
      {"as in Eq. (10)", std::pair{std::string("equation"), std::string("10")}},
      {"in \\ref{fig:1}", std::nullopt},
      {"in \\ref{fig:10}", std::pair{std::string("figure"), std::string("fig:10")}},
      {"see Theorem 10", std::nullopt},
  };
  for (const auto& [sentence, want] : cases) EXPECT_EQ(find_changed_coordinate(m, sentence), want) << sentence;
}

}  // namespace
}  // namespace tamrow::fidelity_runner
