// Recording one citation: classification tiers, the judge request, the
// coordinate link, and failed writes reported rather than lost.
#include "fidelity-runner/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::fidelity_runner {
namespace {

using testing::TempDir;

// A fresh graph database in its own directory. The order of the fields matters: opening the graph
// uses the directory and the clock, so both come first, and as fields are destroyed in reverse,
// the graph is gone before either of them.
struct Graph {
  TempDir dir;
  time::ManualClock clock{time::UtcTime{1700000000, 0}};
  graph::CitationGraph g = std::move(*graph::open_citation_graph(dir.path() / "graph.sqlite", clock));

  std::string source() {
    auto s = graph::upsert_graph_source(g, graph::GraphSourceKind::Arxiv, {"arxiv", "2301.00001"},
                                        {"source", "pending", "x", "t", "b", std::nullopt});
    EXPECT_TRUE(s.has_value());
    return s->uuid;
  }
  // Returns the first column of the first row as an integer, so it serves for any query with one
  // number as its result, not just for counts.
  std::int64_t count(const std::string& sql) {
    auto st = g.db().prepare(sql);
    EXPECT_TRUE(st.has_value());
    (void)st->step();
    return st->column_int64(0);
  }
};

// The context views `sentence`, which outlives the call it is passed to.
ContextMap one_context(const std::string& sentence) {
  ContextMap m;
  auto& file = m["paper.tex"];
  file.sites.push_back({sentence, sentence, {"Intro"}, 3, 12, 0, 0});
  // The key k leads to site 0, the one just added. An occurrence needs this key and this file name
  // to find its sentence.
  file.first_site.emplace("k", 0);
  return m;
}

const Occurrence kOcc{"k", "paper.tex", "cite", 7};

TEST(RecordCitation, TiersAndTheJudgeRequest) {
  Graph t;
  const auto src = t.source();
  // A signal decides alone, even with a cue phrase present.
  auto r = record_citation(t.g, kOcc, "doc", src, "arxiv", {"arxiv", "2301.00001"},
                           one_context("As shown by the proof, see also"), t.clock);
  EXPECT_FALSE(r.pending);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(t.count("SELECT count(*) FROM graph_classifications WHERE tier = 'bluebook'"), 1);

  // Neither: a judge request with exactly one identifier and no priors.
  r = record_citation(t.g, kOcc, "doc", src, "arxiv", {"arxiv", "2301.00001"}, one_context("A plain sentence"), t.clock);
  // The test must stop here if there is no request, since the lines below look inside it.
  ASSERT_TRUE(r.pending);
  EXPECT_EQ(r.pending->context.cited_source.identifiers.size(), 1u);
  EXPECT_TRUE(r.pending->context.prior_classifications.empty());
  EXPECT_EQ(r.pending->context.line, 7u);
  EXPECT_EQ(t.count("SELECT count(*) FROM graph_citations"), 2);
  // Both citations have an evidence row with this subject, the classified one too. The word
  // pending in the row therefore does not mean that a judge request is waiting.
  EXPECT_EQ(t.count("SELECT count(*) FROM graph_evidence WHERE subject_type = 'citation' AND subject_uuid = 'pending'"), 2);
}

TEST(RecordCitation, LinksTheNamedFigureByItsNumberNotByAPrefix) {
  Graph t;
  const auto src = t.source();
  // The number is stored as text with a wrapper around it, so Figure 1 has to be compared with the
  // value inside the quotes. Figure 10 is inserted first: a match by prefix would accept it for 1
  // and link the wrong coordinate, which is why the second one is expected below.
  json::json f10 = {{"kind_hint", "x"}, {"number", "Resolved(\"10\")"}, {"label", nullptr}};
  json::json f1 = {{"kind_hint", "x"}, {"number", "Resolved(\"1\")"}, {"label", nullptr}};
  auto coords = graph::insert_graph_coordinates(t.g, src, {{"figure", "a", f10}, {"figure", "b", f1}});
  ASSERT_TRUE(coords.has_value());
  auto r = record_citation(t.g, kOcc, "doc", src, "arxiv", {"arxiv", "2301.00001"},
                           one_context("As shown by Figure 1 of the paper"), t.clock);
  // The message is evaluated only when the check fails, so failures[0] is not read from an empty
  // list.
  ASSERT_TRUE(r.failures.empty()) << r.failures[0];
  ASSERT_FALSE(r.pending) << "the sentence should be classified";
  auto st = t.g.db().prepare("SELECT cited_coordinate_uuid FROM graph_citations");
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(*st->step(), sqlite::StepResult::Row);
  EXPECT_EQ(st->column_text(0), (*coords)[1].uuid);
}

TEST(RecordCitation, FailedWritesAreReported) {
  Graph t;
  const auto src = t.source();
  // RAISE(FAIL) stops the statement with the given message but leaves the transaction open. Here
  // the citation row is already written when its context is refused, so the citation stays and one
  // failure is reported.
  ASSERT_TRUE(t.g.db().exec("CREATE TRIGGER no_contexts BEFORE INSERT ON graph_citation_context_rows "
                            "BEGIN SELECT RAISE(FAIL, 'disk says no'); END").has_value());
  auto r = record_citation(t.g, kOcc, "doc", src, "arxiv", {"arxiv", "2301.00001"},
                           one_context("As shown by the proof"), t.clock);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_NE(r.failures[0].find("record context of k@paper.tex:7"), std::string::npos) << r.failures[0];
  EXPECT_NE(r.failures[0].find("disk says no"), std::string::npos) << r.failures[0];

  ASSERT_TRUE(t.g.db().exec("CREATE TRIGGER no_citations BEFORE INSERT ON graph_citations "
                            "BEGIN SELECT RAISE(FAIL, 'full'); END").has_value());
  r = record_citation(t.g, kOcc, "doc", src, "arxiv", {"arxiv", "2301.00001"}, one_context("x"), t.clock);
  // The context trigger is still in place, yet only the refused citation is reported: without a
  // citation row there is no context to write.
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_NE(r.failures[0].find("record citation k@paper.tex:7"), std::string::npos) << r.failures[0];
  // The failed registration left nothing behind and the handle stays usable.
  EXPECT_EQ(t.count("SELECT count(*) FROM graph_citations"), 1);
}

TEST(RecordCitation, AFailureInsideTheCallersTransactionUndoesOnlyItsOwnCitation) {
  // The registration of line 8 fails at its citation row, or at its
  // evidence row once the citation row is written.
  const std::string line_8_body = graph::short_blake3("k@paper.tex:8");
  const struct {
    const char* name;
    std::string trigger;
  } cases[] = {
      {"citation row", "CREATE TRIGGER no_line_8 BEFORE INSERT ON graph_citations WHEN NEW.line = 8 "
                       "BEGIN SELECT RAISE(FAIL, 'refused'); END"},
      {"evidence row", "CREATE TRIGGER no_line_8 BEFORE INSERT ON graph_evidence WHEN NEW.body_blake3 = '" +
                           line_8_body + "' BEGIN SELECT RAISE(FAIL, 'refused'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph t;
    ASSERT_TRUE(t.g.db().exec(c.trigger).has_value());
    ASSERT_TRUE(t.g.db().exec("BEGIN").has_value());
    // The source's registration joins the open transaction instead of failing
    // to begin one of its own.
    const auto src = t.source();
    // The sentence is a named variable because the contexts view it in all three passes of the
    // loop; a temporary would be gone after the statement that built them.
    const std::string sentence = "As shown by the proof, see also";
    const auto contexts = one_context(sentence);
    FindingsMemo memo;
    for (std::uint32_t line : {7u, 8u, 9u}) {
      const Occurrence occ{"k", "paper.tex", "cite", line};
      auto r = record_citation(t.g, occ, "doc", src, "arxiv", {"arxiv", "2301.00001"}, contexts, t.clock, &memo);
      ASSERT_EQ(r.failures.size(), line == 8 ? 1u : 0u) << line;
      if (line == 8) EXPECT_NE(r.failures[0].find("refused"), std::string::npos) << r.failures[0];
      EXPECT_FALSE(r.pending) << line;
    }
    ASSERT_TRUE(t.g.db().in_transaction()) << "a failed citation must not end the caller's transaction";
    ASSERT_TRUE(t.g.db().exec("COMMIT").has_value());
    // The inner query sorts first, as group_concat by itself promises no order.
    auto lines = t.g.db().prepare("SELECT group_concat(line) FROM (SELECT line FROM graph_citations ORDER BY line)");
    ASSERT_TRUE(lines.has_value());
    ASSERT_EQ(*lines->step(), sqlite::StepResult::Row);
    EXPECT_EQ(lines->column_text(0), "7,9");
    EXPECT_EQ(t.count("SELECT count(*) FROM graph_evidence WHERE subject_type = 'citation'"), 2);
    // The source was registered in the same transaction before the failure and must survive it.
    EXPECT_EQ(t.count("SELECT count(*) FROM graph_sources"), 1);
    // Each recorded citation has its own context and classification, the
    // second taken from what the first worked out.
    EXPECT_EQ(t.count("SELECT count(DISTINCT citation_uuid) FROM graph_citation_contexts "
                      "WHERE citation_uuid IN (SELECT uuid FROM graph_citations)"),
              2);
    EXPECT_EQ(t.count("SELECT count(*) FROM graph_classifications WHERE tier = 'bluebook' "
                      "AND citation_uuid IN (SELECT uuid FROM graph_citations)"),
              2);
  }
}

TEST(RecordCitation, ACitationThatCannotBeTakenOutAgainEndsTheTransactionRatherThanStandWithoutEvidence) {
  Graph t;
  // The first trigger refuses the evidence once the citation row is written, and the second
  // refuses the delete that would take that row out again. With both ways closed, only a rollback
  // of everything avoids a citation without evidence, and the failure text has to say so.
  ASSERT_TRUE(t.g.db().exec("CREATE TRIGGER no_evidence BEFORE INSERT ON graph_evidence WHEN NEW.subject_type = "
                            "'citation' BEGIN SELECT RAISE(FAIL, 'refused'); END; "
                            "CREATE TRIGGER kept BEFORE DELETE ON graph_citations BEGIN SELECT RAISE(FAIL, 'kept'); END")
                  .has_value());
  ASSERT_TRUE(t.g.db().exec("BEGIN").has_value());
  const auto src = t.source();
  auto r = record_citation(t.g, kOcc, "doc", src, "arxiv", {"arxiv", "2301.00001"}, one_context("x"), t.clock);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_NE(r.failures[0].find("refused"), std::string::npos) << r.failures[0];
  EXPECT_NE(r.failures[0].find("rolled back"), std::string::npos) << r.failures[0];
  EXPECT_FALSE(t.g.db().in_transaction());
  // The rollback takes everything since BEGIN with it, the source row included.
  EXPECT_EQ(t.count("SELECT count(*) FROM graph_citations"), 0);
}

// A batch that SQLite rolled back whole loses its citations' rows, which the
// run says, and the next batch is recorded afresh.
TEST(GraphBatch, ABatchRolledBackWholeIsSaidLostAndTheNextOneIsKept) {
  Graph t;
  ASSERT_TRUE(t.g.db().exec("CREATE TRIGGER gone BEFORE INSERT ON graph_citations WHEN NEW.line = 9 "
                            "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END").has_value());
  const auto src = t.source();
  // The contexts view this text, which outlives them.
  const std::string sentence = "As shown by the proof, see also";
  const auto contexts = one_context(sentence);
  RunnerSettings settings;
  std::string warned;
  settings.warn = [&](std::string_view line) { warned += line; };
  FidelityRun run;
  run.settings = &settings;
  run.graph = &t.g;
  auto record = [&](std::uint32_t line) {
    open_graph_batch(run);
    ++run.batch_citations;
    const Occurrence occ{"k", "paper.tex", "cite", line};
    auto r = record_citation(t.g, occ, "doc", src, "arxiv", {"arxiv", "2301.00001"}, contexts, t.clock, &run.findings);
    for (auto& f : r.failures) run.graph_failed(std::move(f));
  };
  for (std::uint32_t line : {7u, 8u, 9u}) record(line);
  ASSERT_EQ(run.graph_write_failures.size(), 2u);
  EXPECT_NE(run.graph_write_failures[0].find("record citation k@paper.tex:9"), std::string::npos);
  EXPECT_EQ(run.graph_write_failures[1], "the graph rows of the batch's 3 citation(s) were rolled back with it");
  EXPECT_NE(warned.find("warn: graph write failed: the graph rows of the batch's 3"), std::string::npos) << warned;
  EXPECT_FALSE(run.batch);
  record(10);
  commit_graph_batch(run);
  EXPECT_EQ(run.graph_write_failures.size(), 2u);
  EXPECT_EQ(t.count("SELECT group_concat(line) FROM graph_citations"), 10);
  // The context of the citation after the loss names texts that are there.
  EXPECT_EQ(t.count("SELECT count(*) FROM graph_citation_contexts"), 1);
}

// Citations of one context recorded with the run's memo share its texts in
// the judge queue, which gives each request whole, as a citation recorded
// on its own gives it.
TEST(JudgeQueue, RequestsOfOneContextShareItsTextsAndComeOutWhole) {
  Graph t;
  const auto src = t.source();
  const std::string sentence = "A plain sentence";
  const auto contexts = one_context(sentence);
  FidelityReport report;
  // The report holds the one key, file and command that the occurrences below share; fill is given
  // it to put a request together again.
  report.keys = {"k"};
  report.files = {"paper.tex"};
  report.macros = {"cite"};
  JudgeQueue queue;
  FindingsMemo memo;
  std::vector<graph::LlmJudgeContext> alone;
  for (std::uint32_t line : {7u, 8u, 9u}) {
    const Occurrence occ{"k", "paper.tex", "cite", line};
    auto shared = record_citation(t.g, occ, "doc", src, "arxiv", {"arxiv", "2301.00001"}, contexts, t.clock, &memo);
    ASSERT_TRUE(shared.pending);
    EXPECT_TRUE(shared.pending->context.sentence_text.empty()) << "the memo holds the texts";
    ScoredCitation c;
    c.line = line;
    report.citations.push_back(c);
    // The first argument is the index of the citation just appended to the report, so the append
    // has to come first.
    queue.add(static_cast<std::uint32_t>(report.citations.size() - 1), "R" + std::to_string(line),
              std::move(*shared.pending));
    // The same occurrence is recorded again without the memo. Its request carries its own texts
    // and serves as the expected value for the shared one.
    auto own = record_citation(t.g, occ, "doc", src, "arxiv", {"arxiv", "2301.00001"}, contexts, t.clock);
    ASSERT_TRUE(own.pending);
    alone.push_back(own.pending->context);
  }
  // One recorded without a memo keeps its texts itself.
  auto own = record_citation(t.g, kOcc, "doc", src, "arxiv", {"arxiv", "2301.00001"}, contexts, t.clock);
  ASSERT_TRUE(own.pending);
  // The identifier is copied now because the request is moved into the queue two lines below.
  const std::string own_uuid = own.pending->citation_uuid;
  report.citations.push_back(ScoredCitation{0, 0, 0, 7, 0});
  queue.add(3, "R", std::move(*own.pending));
  alone.push_back(alone.front());

  ASSERT_EQ(queue.entries.size(), 4u);
  // Four entries share one stored source, since they all cite the same one.
  EXPECT_EQ(queue.sources.size(), 1u);
  for (std::size_t i = 0; i < alone.size(); ++i) {
    graph::LlmJudgeRequest r;
    queue.fill(r, i, report);
    EXPECT_EQ(r.context, alone[i]) << i;
    EXPECT_EQ(r.context.sentence_text, sentence);
    EXPECT_EQ(r.context.section_path, std::vector<std::string>{"Intro"});
    // Entries 0 to 2 were queued as R7, R8 and R9, hence 7 + i; the fourth was queued as plain R.
    EXPECT_EQ(r.request_id, i < 3 ? "R" + std::to_string(7 + i) : "R");
    EXPECT_EQ(r.citation_uuid.size(), 26u);
    if (i == 3) EXPECT_EQ(r.citation_uuid, own_uuid);
  }
}

}  // namespace
}  // namespace tamrow::fidelity_runner
