// `cite arxiv-version-diff` and `cite check-fidelity` as a user runs them:
// the built program against a stand-in arXiv and article search on
// 127.0.0.1 (two versions of a small paper whose equations are renumbered,
// modified, removed, added and moved), then the judge loop over the queue
// the check wrote, then the same check with every service unreachable.
#include "fidelity-runner/fixture.hpp"
#include "support/fake_http.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace tamrow::testing {
namespace {

namespace fx = fidelity_fixture;

// Drives the citation checks from end to end and compares their text, JSON, report files and exit
// statuses. SetUp points every configured registry at one local server and writes a bundle of
// citing files; a test then calls cite, which runs the program once, and data_of, which checks the
// JSON envelope and hands back its data. Runs within a test share the harness's data root, so
// configuration, cached e-prints and a judge queue carry over from one run to the next. The
// offline tests rely on this: they call point_services_at again with an address where nothing
// answers, and later runs pick it up.
class FidelityProgram : public ::testing::Test {
 protected:
  // The test framework builds a new fixture object for each test, so no cache or recorded request
  // passes from one test to another.
  void SetUp() override {
    point_services_at(server.base_url());
    h.set_env("TAMROW_UNLISTED_HOST_INTERVAL_MS", "0");
    fx::serve_arxiv(server);
    fx::write_citing_bundle(bundle);
  }
  // Opening the stream truncates the file, so a second call replaces the configuration whole, and
  // the stream is closed again when the statement ends. All the endpoints take the same base, so
  // one call moves them together.
  void point_services_at(const std::string& base) {
    std::ofstream(h.root() / "config.toml") << "[endpoints]\n"
                                            << "arxiv = \"" << base << "\"\n"
                                            << "crossref = \"" << base << "\"\n"
                                            << "courtlistener = \"" << base << "\"\n"
                                            << "federal_register = \"" << base << "\"\n"
                                            << "hudoc = \"" << base << "\"\n"
                                            << "eurlex = \"" << base << "\"\n";
  }
  // The format is a global option and has to stand before the subcommand: {"llm-judge", "next"}
  // runs as --format json cite llm-judge next.
  proc::RunResult cite(std::vector<std::string> args, const std::string& format = "json") {
    args.insert(args.begin(), {"--format", format, "cite"});
    return h.run(HarnessRun{std::move(args), "", std::nullopt, {}});
  }
  // `ok` is what the envelope must say: false for a run left incomplete.
  static nlohmann::json data_of(const proc::RunResult& r, bool ok = true) {
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    // The default is the opposite of what is expected, so an envelope without an "ok" field fails
    // the check whichever value the caller asked for.
    EXPECT_EQ(j.value("ok", !ok), ok) << r.out;
    return j.is_discarded() ? nlohmann::json{} : j["data"];
  }

  Harness h;
  FakeHttpServer server;
  TempDir bundle;
};

TEST_F(FidelityProgram, VersionDiffListsEveryItemInBothForms) {
  auto human = cite({"arxiv-version-diff", "2301.00001", "--from", "1", "--to", "2"}, "human");
  ASSERT_EQ(human.exit_code, 0) << human.out << human.err;
  // The six "eq" lines account for the 6 in the heading. A labelled item is named with "#" and its
  // label, the unlabelled one with "@" and a number. The Modified line is cut off before the hash,
  // so the test does not depend on its value.
  for (const char* line : {
           "v1 -> v2  (6 equations, 1 figures, 1 unknown)\n",
           "  eq main.tex#eq:sum: Renumbered { from_number: \"1\", to_number: \"2\" }\n",
           "  eq main.tex#eq:gone: Removed\n",
           "  eq main.tex#eq:mod: Modified { from_hash: \"",
           "  eq main.tex@188: Unknown(\"unlabeled equation with no content-hash twin in target\")\n",
           "  eq main.tex@198: Moved\n",
           "  eq main.tex#eq:new: Added\n",
           "  fig main.tex#fig:a: Unchanged\n",
       })
    EXPECT_NE(human.out.find(line), std::string::npos) << line << "\n---\n" << human.out;

  // The same paper, this time with the arXiv: prefix, which must be accepted as well.
  auto machine = cite({"arxiv-version-diff", "arXiv:2301.00001", "--from", "1", "--to", "2"});
  ASSERT_EQ(machine.exit_code, 0) << machine.err;
  const auto d = data_of(machine);
  std::vector<std::string> statuses;
  for (const auto& e : d["equations"]) statuses.push_back(e["status"]);
  // Compares the order as well as the values, since the indexed checks below need the renumbered
  // equation to come first.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Renumbered", "Removed", "Modified", "Unknown", "Moved", "Added"}));
  EXPECT_EQ(d["equations"][0]["from_number"], "1");
  EXPECT_EQ(d["equations"][0]["to_number"], "2");
  EXPECT_EQ(d["figures"][0]["status"], "Unchanged");
  EXPECT_EQ(d["unknown_count"], 1);

  // Equal versions are no error: the run says there is nothing to compare and succeeds.
  auto same = cite({"arxiv-version-diff", "2301.00001", "--from", "2", "--to", "2"}, "human");
  EXPECT_EQ(same.exit_code, 0);
  EXPECT_EQ(same.out, "2301.00001: from v2 == to v2 (nothing to diff)\n");
}

TEST_F(FidelityProgram, CheckScoresEveryCitationQueuesTheRestAndWorksOffline) {
  const std::string queue = (bundle.path() / "q.json").string();
  const std::string report = (bundle.path() / "report.json").string();
  // The human form goes to standard output while --json writes the report to a file, so one run
  // yields both for the checks below.
  auto run = cite({"check-fidelity", bundle.path().string(), "--llm-judge-queue", queue, "--json", report}, "human");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("pending cite(s) to " + queue + " for LLM judgment\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("check-fidelity: 8 citation(s)"), std::string::npos) << run.out;

  std::ifstream in(report);
  const auto j = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  std::map<std::string, nlohmann::json> verdicts;
  // Keyed by citekey, so two citations under one key would collapse and the count of 8 would fail.
  for (const auto& c : j["citations"]) verdicts[c["citekey"]] = c["verdict"];
  ASSERT_EQ(verdicts.size(), 8u) << j.dump(2);
  // The same changes the version diff lists: one equation of each kind and one unknown item. The
  // unchanged figure is counted nowhere.
  const nlohmann::json drift = {{"equations_modified", 1}, {"equations_removed", 1}, {"equations_added", 1},
                                {"equations_renumbered", 1}, {"equations_moved", 1}, {"figures_modified", 0},
                                {"figures_removed", 0}, {"figures_added", 0}, {"figures_moved", 0},
                                {"unknown_items", 1}};
  // Whole objects are compared here, so a field added to a verdict fails the test until it is
  // listed.
  EXPECT_EQ(verdicts["drift"], (nlohmann::json{{"verdict", "drifted"}, {"cited_version", 1}, {"latest_version", 2}, {"drift", drift}}));
  // This citation points at one equation, eq:mod, which is the one that was modified; the verdict
  // therefore names it besides giving the paper's overall drift.
  EXPECT_EQ(verdicts["precise"], (nlohmann::json{{"verdict", "precise_drift"}, {"cited_version", 1}, {"latest_version", 2},
                                                 {"coord_kind", "equation"}, {"coord_identifier", "eq:mod"}, {"drift", drift}}));
  // Describes version 2. Of the six equations in the diff, the removed one and the unknown one are
  // not in it, which leaves 4; only three of those have labels, and the fourth label is the
  // figure's.
  const nlohmann::json scope = {{"equation_count", 4}, {"figure_count", 1}, {"labels", {"eq:new", "eq:sum", "eq:mod", "fig:a"}}};
  EXPECT_EQ(verdicts["stable"], (nlohmann::json{{"verdict", "stable"}, {"cited_version", 2}, {"latest_version", 2}, {"scope", scope}}));
  // Without a pinned version there is nothing to compare, so the verdict carries the latest
  // version's scope and the reason, but no drift.
  EXPECT_EQ(verdicts["nopin"], (nlohmann::json{{"verdict", "resolvable"}, {"scope", scope}, {"reason", "no version pin in bib (latest is v2)"}}));
  EXPECT_EQ(verdicts["missing"], (nlohmann::json{{"verdict", "unknown"}, {"reason", "arXiv has no entry for 2301.09999"}}));
  EXPECT_EQ(verdicts["article"]["verdict"], "article_verified");
  EXPECT_EQ(verdicts["article"]["doi"], "10.1000/sums");
  EXPECT_EQ(verdicts["article"]["container"], "Journal of Sums");
  EXPECT_EQ(verdicts["usc"], (nlohmann::json{{"verdict", "legal_unknown"}, {"source_kind", "us_statute"}, {"reason", "v0.2 has no US Code backend yet"}}));
  EXPECT_EQ(verdicts["nobib"], (nlohmann::json{{"verdict", "unknown"}, {"reason", "not in the bibliography"}}));

  // The judge loop completes the queue into the graph.
  auto next = cite({"llm-judge", "next", "--batch", queue});
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  // The request ids are taken from the queue file itself, not from the output of next.
  const auto q = nlohmann::json::parse(std::ifstream(queue), nullptr, false);
  ASSERT_FALSE(q.is_discarded());
  // Each answer is a run of its own, so the answers have to be kept in the queue file for commit
  // to find them. The count checked below covers every request, so a lost answer would show.
  for (const auto& r : q["requests"]) {
    auto a = cite({"llm-judge", "answer", "--batch", queue, "--request-id", r["request_id"], "--function", "background",
                   "--confidence", "0.8"});
    ASSERT_EQ(a.exit_code, 0) << a.err;
  }
  auto commit = cite({"llm-judge", "commit", "--batch", queue}, "human");
  ASSERT_EQ(commit.exit_code, 0) << commit.err;
  EXPECT_NE(commit.out.find("committed " + std::to_string(q["requests"].size()) + " classification(s)"), std::string::npos)
      << commit.out;

  // Offline, with nothing cached: unknown verdicts, and a run that reached
  // nothing is no success.
  std::filesystem::remove_all(h.root() / "eprint");
  // The cached e-prints are removed just above because a cached copy could still answer for arXiv
  // once the address is dead.
  point_services_at("http://127.0.0.1:1");
  auto offline = cite({"check-fidelity", bundle.path().string()});
  // The run fails with 40 but still prints its report, which is why the envelope is read with ok
  // expected to be false.
  ASSERT_EQ(offline.exit_code, 40) << offline.out << offline.err;
  const auto o = data_of(offline, false);
  // Each kind of citation has its own unknown verdict, so any of the three is right here; a
  // verdict that claims knowledge is not.
  for (const auto& c : o["report"]["citations"]) {
    const std::string v = c["verdict"]["verdict"];
    EXPECT_TRUE(v == "unknown" || v == "article_unknown" || v == "legal_unknown") << c.dump();
    if (c["citekey"] == "drift") EXPECT_TRUE(c["verdict"]["reason"].get<std::string>().starts_with("latest probe: "));
  }
}

// With the envelope on standard output and a report file both asked for,
// the file keeps its indented form and the envelope carries the same report.
TEST_F(FidelityProgram, TheReportFileAndTheEnvelopeHoldTheSameReport) {
  const auto report = bundle.path() / "report.json";
  auto run = cite({"check-fidelity", bundle.path().string(), "--json", report.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto d = data_of(run);
  std::ifstream in(report);
  // Read as text first, because the indentation checked at the end is lost in parsing. The
  // parentheses around the first iterator keep the line from being read as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto file = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(file.is_discarded()) << text;
  // This compares parsed values, so the different layout of the two forms does not matter.
  EXPECT_EQ(d["report"], file);
  EXPECT_EQ(d["report"]["citations"].size(), 8u) << d.dump();
  EXPECT_EQ(d["json"], report.string());
  EXPECT_NE(text.find("\n  \"citations\": [\n    {"), std::string::npos) << text.substr(0, 200);
}

// However few citations, each one a registry did not answer about leaves
// the run not ok, counted against that registry; a key the bibliography
// lacks is the paper's fault, said so, and needs no registry.
TEST_F(FidelityProgram, EveryUnansweredCitationMakesTheRunIncomplete) {
  // The last column lists the expected rows in order, arXiv before Crossref. An empty list goes
  // with exit status 0.
  const struct {
    const char* name;
    const char* cites;  // the \cite argument
    int exit;
    std::vector<std::pair<std::string, int>> not_checked;  // service, citations
  } cases[] = {
      {"one e-print", "pre1", 40, {{"arXiv", 1}}},
      {"one article", "art1", 40, {{"Crossref", 1}}},
      {"an e-print and an article", "pre1,art1", 40, {{"arXiv", 1}, {"Crossref", 1}}},
      {"four e-prints", "pre1,pre2,pre3,pre4", 40, {{"arXiv", 4}}},
      {"a key the bibliography lacks", "ghost", 0, {}},
  };
  // Once is enough: the configuration belongs to the harness, which all the cases share, while
  // each case gets its own paper.
  point_services_at("http://127.0.0.1:1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir paper;
    paper.write("paper.tex", std::string("\\documentclass{article}\n\\begin{document}\nSee \\cite{") + c.cites +
                                 "}.\n\\end{document}\n");
    // Every case gets the same bibliography of one article and four e-prints, so only the \cite
    // argument decides what is checked. "ghost" is in none of its records.
    std::string bib = "@article{art1, title={Article number 1}, author={Doe, Jane}}\n";
    for (int i = 1; i <= 4; ++i)
      bib += "@article{pre" + std::to_string(i) + ", title={Preprint}, eprint={2301.0000" + std::to_string(i) + "v1}}\n";
    paper.write("refs.bib", bib);
    auto run = cite({"check-fidelity", paper.path().string()});
    EXPECT_EQ(run.exit_code, c.exit) << run.out << run.err;
    const auto d = data_of(run, c.exit == 0);
    std::vector<std::pair<std::string, int>> rows;
    for (const auto& n : d["not_checked"]) {
      rows.emplace_back(n["service"].get<std::string>(), n["citations"].get<int>());
      EXPECT_NE(n["detail"].get<std::string>().find(" not checked: "), std::string::npos) << n.dump();
    }
    // Four e-prints must count as 4 even though a registry is given up on after three failures:
    // the one never asked about is unanswered too.
    EXPECT_EQ(rows, c.not_checked) << d.dump();
    for (const auto& s : d["report"]["citations"])
      if (s["citekey"] == "ghost")
        EXPECT_EQ(s["verdict"], (nlohmann::json{{"verdict", "unknown"}, {"reason", "not in the bibliography"}}));
  }
}

// Five articles and four e-prints with every registry out of reach: each
// registry is asked three times, then given up on; the citations left share
// one line per registry, and the run ends with the network's status. On a
// terminal the run shows its progress and a summary line; on a pipe, and
// in the JSON form, nothing but the answer.
TEST_F(FidelityProgram, OfflineRegistriesAreGivenUpOnAfterThreeFailuresInARow) {
  TempDir paper;
  std::string tex = "\\documentclass{article}\n\\begin{document}\n";
  std::string bib;
  for (int i = 1; i <= 5; ++i) {
    tex += "See \\cite{art" + std::to_string(i) + "}.\n\n";
    bib += "@article{art" + std::to_string(i) + ", title={Article number " + std::to_string(i) +
           "}, author={Doe, Jane}}\n";
  }
  for (int i = 1; i <= 4; ++i) {
    tex += "See \\cite{pre" + std::to_string(i) + "}.\n\n";
    bib += "@article{pre" + std::to_string(i) + ", title={Preprint}, eprint={2301.0000" + std::to_string(i) + "v1}}\n";
  }
  paper.write("paper.tex", tex + "\\end{document}\n");
  paper.write("refs.bib", bib);
  point_services_at("http://127.0.0.1:1");

  auto piped = cite({"check-fidelity", paper.path().string()}, "human");
  EXPECT_EQ(piped.exit_code, 40) << piped.out << piped.err;
  // Each line counts every citation its registry left, asked or not.
  EXPECT_NE(piped.out.find("check-fidelity: 5 citation(s) not checked: Crossref failed 3 times in a row (transport: "),
            std::string::npos)
      << piped.out;
  EXPECT_NE(piped.out.find("check-fidelity: 4 citation(s) not checked: arXiv failed 3 times in a row ("), std::string::npos)
      << piped.out;
  EXPECT_NE(piped.out.find("check-fidelity: 9 citation(s)"), std::string::npos) << piped.out;
  // One line for each citation that was asked about, none for the rest.
  for (const char* asked : {"art1 ", "art2 ", "art3 ", "pre1 ", "pre2 ", "pre3 "})
    EXPECT_NE(("\n" + piped.out).find(std::string("\n") + asked), std::string::npos) << asked << "\n" << piped.out;
  // The newline put in front lets a match on the very first line count as the start of a line.
  // Three requests per registry leave art4, art5 and pre4 without a line.
  for (const char* left : {"art4 ", "art5 ", "pre4 "})
    EXPECT_EQ(("\n" + piped.out).find(std::string("\n") + left), std::string::npos) << left << "\n" << piped.out;
  // Progress is redrawn with carriage returns, so a single one here would mean that progress
  // leaked into a pipe.
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;

  auto machine = cite({"check-fidelity", paper.path().string()});
  EXPECT_EQ(machine.exit_code, 40) << machine.err;
  const auto d = data_of(machine, false);
  // The JSON report holds all 5 + 4 citations, whereas the human form prints lines for only the
  // six that were asked about.
  EXPECT_EQ(d["report"]["citations"].size(), 9u);
  // A fatal check, because both rows are indexed below. arXiv comes first although the articles
  // precede the e-prints in the paper.
  ASSERT_EQ(d["not_checked"].size(), 2u) << d.dump();
  EXPECT_EQ(d["not_checked"][0]["service"], "arXiv");
  EXPECT_EQ(d["not_checked"][0]["citations"], 4);
  EXPECT_EQ(d["not_checked"][1]["service"], "Crossref");
  EXPECT_EQ(d["not_checked"][1]["citations"], 5);
  for (const auto& c : d["report"]["citations"])
    if (c["citekey"] == "art5")
      EXPECT_TRUE(c["verdict"]["reason"].get<std::string>().starts_with("not checked: Crossref failed 3 times"))
          << c.dump();

  // script hands this string to a shell, so the paths in it must hold no blanks or shell
  // characters.
  const std::string command = Harness::tamrow_binary().string() + " --format human cite check-fidelity " +
                              paper.path().string();
  // script runs the command on a pseudo-terminal, which is what makes the program show progress.
  // Its -e option passes on the command's exit status, without which 40 could not be checked, and
  // the typescript goes to /dev/null. Both output streams of the command arrive together in out.
  auto tty = h.run_program("/usr/bin/script", {{"-qec", command, "/dev/null"}, "", std::nullopt, {}});
  EXPECT_EQ(tty.exit_code, 40) << tty.out;
  // A carriage return and an erase-to-end-of-line code come before each redraw, so a shorter line
  // leaves nothing of a longer one behind.
  EXPECT_NE(tty.out.find("\r\x1b[Kcheck-fidelity: "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("/9 ("), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("check-fidelity: 9 citation(s), 9 not checked in "), std::string::npos) << tty.out;
}

}  // namespace
}  // namespace tamrow::testing
