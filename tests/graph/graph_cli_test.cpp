// `tamrow cite llm-judge` and `tamrow cite source-view` as the built
// program, on a citation graph the test fills through the store's own
// operations (no fidelity run) under the run's data root.

#include "base/json_value.hpp"
#include "graph/citation_graph.hpp"
#include "graph/llm_judge.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using graph::GraphSourceKind;

// Exercises the command line end to end: FilledGraph seeds graph.sqlite under the harness root and
// writes a judge batch file, then the tests pass argument lists to the program and check its exit
// code, output and error text. The judge test walks status, next, answer and commit in that order,
// since each step reads what the earlier ones left in the batch file, and finally reads the
// database directly. The source-view tests look up the seeded sources by exact or partial
// identifier. The last two tests cover a graph that is absent and one that cannot be opened.
proc::RunResult run(const Harness& h, std::vector<std::string> args) { return h.run(HarnessRun{std::move(args)}); }

// Checks with EXPECT because ASSERT cannot be used in a function that returns a value. Output that
// does not parse is recorded as a failure and yields an empty value, so the pointer is not
// dereferenced.
json::ordered_json envelope_data(const proc::RunResult& r) {
  auto v = json::parse(r.out);
  EXPECT_TRUE(v) << r.out;
  if (!v) return {};
  EXPECT_EQ((*v)["ok"], true) << r.out;
  return (*v)["data"];
}

// Seeds two sources, four citations that all point at source_a, two classifications, and a batch
// holding the two citations left over. The counts expected by the tests come from these numbers,
// so a change here must be carried into them.
struct FilledGraph {
  Harness h;
  TempDir work;
  // Must stay below work, because default member initializers run in declaration order.
  sfs::path batch = work / "q.json";
  std::string source_a, source_b;
  std::vector<std::string> request_ids;

  FilledGraph() {
    // 1741064767 seconds is 2025-03-04T05:06:07 UTC, the time the source view is expected to print
    // as first recorded.
    time::ManualClock clock(time::UtcTime{1741064767, 0});
    auto opened = graph::open_citation_graph(h.root() / "graph.sqlite", clock);
    EXPECT_TRUE(opened) << opened.error().message();
    auto& g = *opened;
    auto ev = graph::NewGraphEvidence{"source", "placeholder", "https://export.arxiv.org/api/query", "now", "<feed/>", {}};
    auto a = graph::upsert_graph_source(g, GraphSourceKind::Arxiv, {"arxiv", "2101.00001"}, ev);
    EXPECT_TRUE(a);
    source_a = a->uuid;
    // A parallel identifier of the same work.
    EXPECT_TRUE(g.db().exec("INSERT INTO graph_identifiers VALUES ('doi', '10.48550/arXiv.2101.00001', '" + source_a +
                            "')"));
    // Two equations and one figure, so that the view has both a total of 3 and a count per type to
    // get right.
    EXPECT_TRUE(graph::insert_graph_coordinates(g, source_a,
                                                {{"equation", "a", json::json{{"number", "1"}}},
                                                 {"equation", "b", json::json{{"number", "2"}}},
                                                 {"figure", "c", json::json{{"number", "1"}}}}));
    // Makes source_b one second younger than source_a. The substring lookup picks the oldest
    // match, so the two must not share a timestamp.
    clock.advance(std::chrono::seconds(1));
    // The identifier is source_a's with a 9 appended, so a search for part of it can hit both
    // sources, and a search for 000019 only this one.
    auto b = graph::upsert_graph_source(g, GraphSourceKind::CrossrefArticle, {"arxiv", "2101.000019"}, ev);
    EXPECT_TRUE(b);
    source_b = b->uuid;

    // Inserts a citation of source_a with its context and returns its uuid. The one sentence
    // serves as both sentence and paragraph.
    auto cite = [&](const std::string& doc, const std::string& sentence) {
      auto c = graph::insert_graph_citation(g, {doc, "main.tex", 10, "cite", source_a, {}, {}});
      EXPECT_TRUE(c);
      EXPECT_TRUE(graph::insert_citation_context(g, {c->uuid, sentence, sentence, {"Intro"}, 0, 10, {}}));
      return c->uuid;
    };
    // Two citations from each of two documents give the view's "4 from 2 citing document(s)".
    const auto c1 = cite("doc1", "The bound is sharp. See");
    const auto c2 = cite("doc1", "We use the estimator of [1].");
    const auto c3 = cite("doc2", "The constant appears in [1].");
    const auto c4 = cite("doc2", "Their proof has a gap [1].");
    // Only c1 and c2 are classified here, under tiers other than llm_judge, so the later query on
    // that tier sees just what the commit added.
    EXPECT_TRUE(graph::insert_citation_classification(g, {c1, "supporting", "bluebook", "bluebook signal: See", 1.0F}));
    EXPECT_TRUE(graph::insert_citation_classification(g, {c2, "methods", "rule_based", "rule:we use", 0.65F}));

    // The two citations no rule classified, as a judge batch.
    auto bundle = graph::new_llm_judge_batch("paper/", clock);
    // The order matters: c3 becomes request_ids[0], the request that next must offer first.
    for (const auto& [uuid, sentence] : {std::pair{c3, "The constant appears in [1]."},
                                         std::pair{c4, "Their proof has a gap [1]."}}) {
      graph::LlmJudgeRequest r;
      r.request_id = graph::make_llm_judge_request_id();
      r.citation_uuid = uuid;
      r.context = {"smith2021", "main.tex", 10, "cite", sentence, sentence, {"Intro"}, {"arxiv", {{"arxiv", "2101.00001"}}}, {}};
      // Identifiers are generated at run time, so the tests can only refer to them through this
      // list.
      request_ids.push_back(r.request_id);
      bundle.requests.push_back(r);
    }
    EXPECT_TRUE(graph::write_llm_judge_batch(bundle, batch));
  }

  // Prepends the subcommand only. Calls that need --format ahead of it spell out the whole
  // argument list instead.
  std::vector<std::string> judge(std::vector<std::string> rest) const {
    std::vector<std::string> args = {"cite", "llm-judge"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
};

TEST(GraphCli, JudgeLoopFromStatusToCommit) {
  FilledGraph f;
  const std::string q = f.batch.string();

  // With --format human the status comes as text; the same command without it, further down,
  // yields the JSON envelope.
  auto status = run(f.h, {"--format", "human", "cite", "llm-judge", "status", "--batch", q});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("requests: 2 total, 2 pending, 0 answered"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("bundle_path: paper/"), std::string::npos) << status.out;

  auto md = run(f.h, f.judge({"next", "--batch", q}));
  ASSERT_EQ(md.exit_code, 0) << md.err;
  EXPECT_NE(md.out.find(f.request_ids[0]), std::string::npos) << md.out;
  EXPECT_NE(md.out.find("> The constant appears in [1]."), std::string::npos) << md.out;
  EXPECT_NE(md.out.find("`refuted_by`"), std::string::npos) << md.out;
  // The printed command must be ready to paste into a shell, hence the single quotes around path
  // and id.
  EXPECT_NE(md.out.find("tamrow cite llm-judge answer --batch '" + q + "' --request-id '" + f.request_ids[0] + "'"),
            std::string::npos)
      << md.out;

  // The printed command line survives a quote in the batch path.
  const sfs::path quoted = f.work / "it's q.json";
  sfs::copy_file(f.batch, quoted);
  auto md_quoted = run(f.h, f.judge({"next", "--batch", quoted.string()}));
  ASSERT_EQ(md_quoted.exit_code, 0) << md_quoted.err;
  // Inside single quotes a shell has no escape for a quote, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes it'\''s.
  EXPECT_NE(md_quoted.out.find("--batch '" + f.work.path().string() + "/it'\\''s q.json' --request-id"),
            std::string::npos)
      << md_quoted.out;

  // Given after next, --format json prints the request itself, with request_id at the top level
  // and no envelope around it. A null response marks it as pending.
  auto as_json = run(f.h, f.judge({"next", "--batch", q, "--format", "json"}));
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  auto req = json::parse(as_json.out);
  ASSERT_TRUE(req) << as_json.out;
  EXPECT_EQ((*req)["request_id"], f.request_ids[0]);
  EXPECT_EQ((*req)["response"], nullptr);

  // An unknown id changes nothing.
  const std::string before = f.work.read("q.json");
  auto unknown = run(f.h, f.judge({"answer", "--batch", q, "--request-id", "nope", "--function", "methods",
                                   "--confidence", "0.5"}));
  EXPECT_NE(unknown.exit_code, 0);
  // Both streams are joined so that the check does not depend on which one carries the error.
  EXPECT_NE((unknown.out + unknown.err).find("no request with id nope"), std::string::npos) << unknown.out << unknown.err;
  EXPECT_EQ(f.work.read("q.json"), before);

  auto a1 = run(f.h, {"--format", "human", "cite", "llm-judge", "answer", "--batch", q, "--request-id",
                      f.request_ids[0], "--function", "supporting", "--confidence", "0.9", "--rationale",
                      "The cited work gives the constant."});
  ASSERT_EQ(a1.exit_code, 0) << a1.err;
  EXPECT_NE(a1.out.find(f.request_ids[0] + "; 1 pending"), std::string::npos) << a1.out;
  // Leaves out the rationale on purpose; the committed row must then hold NULL, which the query
  // below renders as a dash.
  auto a2 = run(f.h, f.judge({"answer", "--batch", q, "--request-id", f.request_ids[1], "--function", "refuted_by",
                              "--confidence", "0.3"}));
  ASSERT_EQ(a2.exit_code, 0) << a2.err;
  EXPECT_EQ(envelope_data(a2)["pending"], 0);

  // An exhausted batch is told apart by exit code 1, with the message on standard output, so a
  // script looping over next can stop.
  auto done = run(f.h, f.judge({"next", "--batch", q}));
  EXPECT_EQ(done.exit_code, 1);
  EXPECT_NE(done.out.find("no pending requests in " + q), std::string::npos) << done.out;

  auto machine = run(f.h, f.judge({"status", "--batch", q}));
  ASSERT_EQ(machine.exit_code, 0) << machine.err;
  const auto data = envelope_data(machine);
  EXPECT_EQ(data["total"], 2);
  EXPECT_EQ(data["answered"], 2);

  auto commit = run(f.h, {"--format", "human", "cite", "llm-judge", "commit", "--batch", q});
  ASSERT_EQ(commit.exit_code, 0) << commit.err;
  EXPECT_NE(commit.out.find("committed 2 classification(s)"), std::string::npos) << commit.out;

  auto g = graph::open_citation_graph(f.h.root() / "graph.sqlite");
  ASSERT_TRUE(g);
  // Sorting by function fixes the row order: refuted_by comes before supporting although it was
  // answered second.
  auto st = g->db().prepare("SELECT function, confidence, rationale FROM graph_classifications WHERE tier = "
                            "'llm_judge' ORDER BY function");
  ASSERT_TRUE(st);
  std::vector<std::string> rows;
  // The confidence is narrowed back to float before formatting, because 0.3F widened to double is
  // about 0.3000000119 and would not print as 0.3.
  while (*st->step() == sqlite::StepResult::Row)
    rows.push_back(st->column_text(0) + "/" + json::format_f32(static_cast<float>(st->column_double(1))) + "/" +
                   (st->column_is_null(2) ? "-" : st->column_text(2)));
  EXPECT_EQ(rows, (std::vector<std::string>{"refuted_by/0.3/-", "supporting/0.9/The cited work gives the constant."}));
}

TEST(GraphCli, SourceViewHumanAndJson) {
  FilledGraph f;
  auto human = run(f.h, {"--format", "human", "cite", "source-view", "2101.00001"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  // Compared as a whole, so spacing and order count too. Functions shows 2 against 4 citations
  // because c3 and c4 are still unclassified, and methods is listed first although supporting was
  // inserted first.
  const std::string want = "Source " + f.source_a + " (Arxiv)\n"
                           "  first recorded: 2025-03-04T05:06:07+00:00\n"
                           "Identifiers:\n"
                           "  arxiv: 2101.00001\n"
                           "  doi: 10.48550/arXiv.2101.00001\n"
                           "Coordinates: 3\n"
                           "  equation: 2\n"
                           "  figure: 1\n"
                           "Citations: 4 from 2 citing document(s)\n"
                           "Functions: 2 classification(s)\n"
                           "  methods: 1\n"
                           "  supporting: 1\n";
  EXPECT_EQ(human.out, want);

  // The parallel DOI must lead to the same source. The trailing --json wins over --format human
  // and prints the bare view without an envelope.
  auto flag = run(f.h, {"--format", "human", "cite", "source-view", "10.48550/arXiv.2101.00001", "--json"});
  ASSERT_EQ(flag.exit_code, 0) << flag.err;
  auto v = json::parse(flag.out);
  ASSERT_TRUE(v) << flag.out;
  EXPECT_EQ((*v)["source"]["uuid"], f.source_a);
  EXPECT_EQ((*v)["source"]["kind"], "Arxiv");
  EXPECT_EQ((*v)["identifiers"].size(), 2u);
  EXPECT_EQ((*v)["coordinates"]["equation"], 2);
  EXPECT_EQ((*v)["citations"], 4);
  EXPECT_EQ((*v)["citing_documents"], 2);
  EXPECT_EQ((*v)["functions"]["supporting"], 1);

  // Without a terminal the view comes in the envelope.
  auto machine = run(f.h, {"cite", "source-view", "2101.00001"});
  ASSERT_EQ(machine.exit_code, 0) << machine.err;
  EXPECT_EQ(envelope_data(machine)["functions"]["methods"], 1);
}

TEST(GraphCli, SourceViewFallsBackToTheOldestSubstringMatch) {
  FilledGraph f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2101.00001", f.source_a},   // exact, although also inside B's identifier
      {"2101.0000", f.source_a},    // inside both: the older source
      {"000019", f.source_b},       // inside B's only
      {"2101.000019", f.source_b},  // exact
  };
  for (const auto& [id, uuid] : cases) {
    auto r = run(f.h, {"cite", "source-view", id});
    ASSERT_EQ(r.exit_code, 0) << id << r.err;
    EXPECT_EQ(envelope_data(r)["source"]["uuid"], uuid) << id;
  }
  // No wildcards: '%' is a character to find.
  for (const std::string id : {"%", "nothing-like-this"}) {
    auto r = run(f.h, {"--format", "human", "cite", "source-view", id});
    EXPECT_NE(r.exit_code, 0) << id;
    EXPECT_NE(r.err.find("no source in the citation graph"), std::string::npos) << r.err;
  }
}

TEST(GraphCli, SourceViewRefusesAMissingGraphAndCreatesNone) {
  Harness h;
  auto r = h.run(HarnessRun{{"--format", "human", "cite", "source-view", "2101.00001"}});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("no citation graph at"), std::string::npos) << r.err;
  // SQLite creates a missing database file on open by default, so a read-only command has to avoid
  // leaving an empty graph behind.
  EXPECT_FALSE(sfs::exists(h.root() / "graph.sqlite"));
}

TEST(GraphCli, CommitFailsBeforeInsertingWhenTheGraphCannotOpen) {
  FilledGraph f;
  // A data root whose graph path is a directory: the open fails, nothing is inserted.
  TempDir other;
  // SQLite cannot open a directory as a database, which makes the failure certain without touching
  // file permissions.
  sfs::create_directories(other / "graph.sqlite");
  // Gives the batch one answered request, so the commit has a row to insert and the failure can
  // only come from the graph.
  auto a = run(f.h, f.judge({"answer", "--batch", f.batch.string(), "--request-id", f.request_ids[0], "--function",
                             "methods", "--confidence", "0.5"}));
  ASSERT_EQ(a.exit_code, 0) << a.err;
  // TAMROW_ROOT moves only the data root; the batch is still read from f's own directory.
  auto r = f.h.run(HarnessRun{{"--format", "human", "cite", "llm-judge", "commit", "--batch", f.batch.string()},
                              {},
                              {},
                              {{"TAMROW_ROOT", other.path().string()}}});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("graph open: SQLite error: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tamrow::testing
