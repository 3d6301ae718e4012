// Workspace retrieval through the engine: request checks, the two
// searches, library passages kept as evidence nodes, hydration and eager
// entailment. A bag-of-words embedder and a fixed NLI scorer stand in for
// the models.

#include "claims/kinds.hpp"
#include "daemon/ops/claims.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/indexes.hpp"
#include "daemon/ops/retrieve.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "rag/fake_models.hpp"
#include "rag/index.hpp"
#include "rag/registry.hpp"
#include "rag/sync.hpp"
#include "rag/unit.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tamrow::daemon {
namespace {

using hypergraph::Ulid;

// Stands in for the entailment model. It gives every pair the same fixed score and keeps a copy of
// each batch, so a test can check both how often it was called and how many pairs each call
// carried.
class CountingScorer final : public ml::NliScorer {
 public:
  explicit CountingScorer(bool fail = false) : fail_(fail) {}
  ml::MlResult<std::vector<ml::NliScore>> score(std::span<const ml::NliPair> pairs) const override {
    // Recorded before the failure check, so a failing call is counted too. The pairs are copied
    // because the span only borrows the caller's storage.
    calls.emplace_back(pairs.begin(), pairs.end());
    if (fail_) return tl::unexpected(ml::WorkerError::remote("model not loaded"));
    // One score per pair, which keeps the result aligned with the input. The three values are
    // exact in binary and sum to 1.
    return std::vector<ml::NliScore>(pairs.size(), ml::NliScore{0.75f, 0.125f, 0.125f, "entailment"});
  }
  std::string_view name() const override { return "fake-nli"; }
  mutable std::vector<std::vector<ml::NliPair>> calls;

 private:
  bool fail_;
};

// Scores a passage by its length, so the longest comes first; fails on
// request.
class LengthReranker final : public ml::Reranker {
 public:
  explicit LengthReranker(bool fail = false) : fail_(fail) {}
  ml::MlResult<std::vector<ml::RerankHit>> rerank(std::string_view, std::span<const std::string> candidates) const override {
    ++calls;
    if (fail_) return tl::unexpected(ml::WorkerError::remote("out of memory"));
    std::vector<ml::RerankHit> out;
    // The first field is the candidate's position in the input, which still identifies the passage
    // after sorting. The score is the byte length, so "heat" scores 4.
    for (std::size_t i = 0; i < candidates.size(); ++i) out.push_back({i, static_cast<float>(candidates[i].size())});
    // Stable, so passages of equal length keep their input order and the result is deterministic.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    return out;
  }
  std::string_view name() const override { return "length"; }
  mutable int calls = 0;

 private:
  bool fail_;
};

// Gives each test a fresh engine under its own temporary directory and one workspace. The fixture
// and the engine share one embedder, so its counter covers texts embedded for the index as well as
// queries; tests therefore compare readings taken before and after a step.
class RetrieveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = new_engine(root_.path(), root_.path() / "no-pdf-worker", std::nullopt);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    // The embedder is put in place and marked resolved before any workspace or search uses the
    // engine, so the tests run on the fake model.
    engine_->embedder = embedder_;
    engine_->embedder_resolved = true;
    auto ws = create_workspace(*engine_);
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
  }

  // Writes units straight into the search index without creating nodes in the workspace store. A
  // workspace unit added this way can therefore be found by a search while having no node behind
  // it. It also embeds the texts, which raises the shared counter.
  void add_units(std::vector<rag::UnitDraft> units) {
    auto written = rag::sync_units_batch(*engine_->rag, std::move(units), *embedder_, false);
    ASSERT_TRUE(written) << written.error().message();
  }
  // Library units carry no workspace id, hence the nullopt; the key serves as the native id.
  void add_library(std::string key, std::string text) {
    add_units({rag::build_unit(rag::Corpus::Library, std::nullopt, "entry", std::move(key), 0, std::move(text))});
  }

  // Reads scorer_ on each call, so a test can replace that member and the next run uses the new
  // one. No reranker is passed; tests that need one call retrieve_hits themselves.
  EngineResult<RetrieveResponse> run(RetrieveRequest r) { return retrieve_hits(*engine_, ws_, r, {scorer_, nullptr}); }

  // Counts the passages that retrieval has stored as nodes in the workspace, not the units in the
  // library index. The at() call throws if the engine holds no store for the workspace.
  std::size_t library_nodes() {
    auto nodes = engine_->workspace_stores.at(ws_)->list_nodes_by_kind(ws_, claims::static_kind(kLibraryChunkKind));
    EXPECT_TRUE(nodes);
    return nodes ? nodes->size() : 0;
  }

  testing::TempDir root_;
  std::shared_ptr<testing::BagEmbedder> embedder_ = std::make_shared<testing::BagEmbedder>();
  std::shared_ptr<CountingScorer> scorer_ = std::make_shared<CountingScorer>();
  std::shared_ptr<Engine> engine_;
  Ulid ws_;
};

// The first row breaks two rules at once, a lone weight and an unknown workspace. Expecting the
// weight message is what proves the order of the checks.
TEST_F(RetrieveTest, RequestChecksComeInOrderAndTheWeightsPrecedeTheWorkspace) {
  struct Case {
    const char* name;
    RetrieveRequest request;
    bool unknown_workspace;
    std::string expected;  // empty: accepted
  };
  // Starts each request from one that is valid apart from the change made by f, so a row shows
  // just the fields that matter to it.
  auto with = [](auto f) {
    RetrieveRequest r{.query = "q"};
    f(r);
    return r;
  };
  // The weight sums are 0.3 + 0.75 = 1.05, refused, and 0.3 + 0.7005 = 1.0005, accepted. A
  // min_score of 0 is refused without rerank because it is present, whatever its value. With
  // rerank on, the effective depth is at least top_k, so a top_k of 600 meets the cap of 500;
  // without rerank that cap does not apply.
  const std::vector<Case> cases = {
      {"one weight, unknown workspace", with([](auto& r) { r.lex_weight = 0.5f; }), true,
       "bad request: lex_weight and dense_weight must both be supplied or both omitted"},
      {"sum off by 0.05", with([](auto& r) { r.lex_weight = 0.3f; r.dense_weight = 0.75f; }), false,
       "bad request: lex_weight and dense_weight must sum to 1.0"},
      {"sum within tolerance", with([](auto& r) { r.lex_weight = 0.3f; r.dense_weight = 0.7005f; }), false, ""},
      {"unknown workspace", with([](auto&) {}), true, "workspace not found: "},
      {"floor without rerank", with([](auto& r) { r.min_score = 0.0f; }), false,
       "bad request: min_score requires rerank"},
      {"depth 501", with([](auto& r) { r.rerank = true; r.rerank_depth = 501; }), false,
       "bad request: rerank depth 501 exceeds the maximum of 500"},
      {"top_k raises the depth past the cap", with([](auto& r) { r.rerank = true; r.top_k = 600; }), false,
       "bad request: rerank depth 600 exceeds"},
      {"huge top_k without rerank", with([](auto& r) { r.top_k = std::numeric_limits<std::size_t>::max(); }),
       false, ""},
  };
  for (const auto& c : cases) {
    const Ulid target = c.unknown_workspace ? Ulid::generate() : ws_;
    auto got = retrieve_hits(*engine_, target, c.request, {scorer_, nullptr});
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      // Matches a prefix, since rfind from position 0 can succeed only at the start. The unknown
      // workspace's id is random, so its message cannot be written out in full in the table.
      EXPECT_EQ(got.error().message().rfind(c.expected, 0), 0u) << c.name << ": " << got.error().message();
    }
  }
}

// The same retrieval twice gives the same answer, each node once: a library
// passage is an evidence node of the workspace but no workspace unit, so
// the second search does not find it in both corpora. An index written
// before that rule, holding a passage as a workspace unit too, still
// answers it once.
TEST_F(RetrieveTest, TheSameRetrievalTwiceGivesTheSameDistinctHitsAndPassagesStayOutOfTheWorkspaceIndex) {
  add_library("knuth1984", "literate programming weaves prose and code");
  // This passage shares no word with the query and is still expected among the three hits, because
  // the index holds fewer units than the request asks for.
  add_library("other", "unrelated heat equation passage");
  add_units({rag::build_unit(rag::Corpus::Workspace, ws_.to_string(), "tamrow.claim.assertion",
                             NodeId::generate().to_string(), 0, "literate programming of proofs and prose")});
  auto ids_of = [](const RetrieveResponse& r) {
    std::vector<std::string> ids;
    for (const auto& h : r.hits) ids.push_back(h.node_id);
    return ids;
  };
  // Takes the ids by value, so sorting them leaves the hits in ranked order for the comparison
  // between runs.
  auto distinct = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
  };

  // With nli_top_n at 0 no entailment scores are requested, so the comparisons below concern the
  // searches and the stored nodes alone.
  auto first = run({.query = "literate programming prose", .nli_top_n = 0});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->degraded.empty());
  ASSERT_EQ(first->hits.size(), 3u);
  EXPECT_TRUE(distinct(ids_of(*first)));
  // Both library passages were returned, so both are now nodes. The count must still be 2 after
  // the second run, which shows that a passage already stored is reused rather than stored again
  // under a new id.
  EXPECT_EQ(library_nodes(), 2u);
  auto indexed = workspace_index_docs(*engine_, ws_);
  ASSERT_TRUE(indexed);
  EXPECT_EQ(*indexed, 1u) << "only the claim is a workspace unit";

  // Read after the first retrieval, so the difference covers the second one alone.
  const std::size_t before = embedder_->texts_embedded();
  auto second = run({.query = "literate programming prose", .nli_top_n = 0});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(ids_of(*second), ids_of(*first));
  // Comparing the JSON extends the check from ids and order to texts, scores and degraded tags.
  EXPECT_EQ(retrieve_response_json(*second), retrieve_response_json(*first));
  EXPECT_EQ(library_nodes(), 2u);
  EXPECT_EQ(embedder_->texts_embedded() - before, 2u) << "one query per search, no passage embedded";

  // An older index's unit for a passage node.
  const RetrieveHit* passage = nullptr;
  // Takes the first library passage in rank order. The pointer refers into first->hits, so first
  // must stay alive and unchanged while it is used.
  for (const auto& h : first->hits)
    if (h.kind == kLibraryChunkKind && !passage) passage = &h;
  ASSERT_NE(passage, nullptr);
  // The unit reuses the passage's node id as its native id, so the same node can now be reached
  // through both corpora. The third run must still return three hits, not four.
  add_units({rag::build_unit(rag::Corpus::Workspace, ws_.to_string(), std::string(kLibraryChunkKind), passage->node_id,
                             0, passage->text)});
  auto third = run({.query = "literate programming prose", .nli_top_n = 0});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->hits.size(), 3u);
  EXPECT_TRUE(distinct(ids_of(*third)));
}

// Entailment covers the leading hits only, and a hit without text is not sent to the scorer.
// Losing the scorer costs the request its entailment scores but not its hits.
TEST_F(RetrieveTest, EntailmentScoresTheTopHitsWithTextAndDegradesWhenTheScorerFails) {
  // A workspace unit whose native id is no ULID: returned as is, with no text.
  add_units({rag::build_unit(rag::Corpus::Workspace, ws_.to_string(), "tamrow.claim.assertion", "not-a-ulid", 0,
                             "proof of the heat kernel bound")});
  add_library("a", "heat kernel bound proof sketch");
  add_library("b", "heat kernel estimate");

  auto got = run({.query = "heat kernel bound proof"});
  ASSERT_TRUE(got) << got.error().message();
  // All pairs go to the scorer in a single batch, not in one call per hit.
  ASSERT_EQ(scorer_->calls.size(), 1u);
  std::size_t with_text = 0;
  for (std::size_t i = 0; i < got->hits.size(); ++i) {
    const auto& h = got->hits[i];
    if (h.node_id == "not-a-ulid") {
      EXPECT_TRUE(h.text.empty());
      EXPECT_FALSE(h.nli_score);
    }
    // The request leaves nli_top_n at its default, and the 3 here mirrors that default; changing
    // it means changing this test. Text is checked as well because the unit with no ULID may rank
    // among the first three, and it has nothing to score.
    if (i < 3 && !h.text.empty()) {
      ++with_text;
      EXPECT_TRUE(h.nli_score) << h.node_id;
    }
    if (i >= 3) EXPECT_FALSE(h.nli_score);
  }
  // The batch holds exactly the hits with text among the first three. If the textless unit is one
  // of them, two pairs are sent rather than three.
  EXPECT_EQ(scorer_->calls.front().size(), with_text);

  // From here on run passes the failing scorer, because it reads the member at each call.
  scorer_ = std::make_shared<CountingScorer>(true);
  auto down = run({.query = "heat kernel bound proof"});
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->degraded, std::vector<std::string>{"nli_unavailable"});
  for (const auto& h : down->hits) EXPECT_FALSE(h.nli_score);
}

// The lengths serve as logits: 4 for "heat", 11 for "heat kernel" and 31 for the longest passage.
// A floor of 5 therefore keeps two, longest first.
TEST_F(RetrieveTest, RerankingOrdersByLogitCutsAtTheFloorAndFailsAsMl) {
  add_library("short", "heat");
  add_library("middle", "heat kernel");
  add_library("long", "heat kernel bound for the torus");

  auto reranker = std::make_shared<LengthReranker>();
  RetrieveRequest r{.query = "heat", .nli_top_n = 0, .rerank = true, .min_score = 5.0f};
  auto got = retrieve_hits(*engine_, ws_, r, {scorer_, reranker});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->hits.size(), 2u);  // "heat" (logit 4) falls below the floor
  EXPECT_EQ(got->hits[0].text, "heat kernel bound for the torus");
  // After reranking, final_score is the reranker's own value, neither rescaled nor blended with
  // the search scores.
  EXPECT_EQ(got->hits[0].final_score, 31.0f);
  EXPECT_EQ(got->hits[1].final_score, 11.0f);
  EXPECT_EQ(library_nodes(), 2u) << "only returned passages become nodes";

  // Unlike a failing scorer, a failing reranker makes the whole retrieval fail; there is no
  // fallback to the search order and no degraded tag.
  auto failing = std::make_shared<LengthReranker>(true);
  auto down = retrieve_hits(*engine_, ws_, r, {scorer_, failing});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message().rfind("ml worker: protocol violation: rerank: ", 0), 0u) << down.error().message();
}

// A search that fails on one side is named in `degraded` and the other
// side still answers: units of another embedding model make the index
// refuse that corpus's search.
class DegradedRetrieveTest : public RetrieveTest, public ::testing::WithParamInterface<bool> {};

// One corpus receives a unit embedded under a different model name and the other a unit from the
// engine's own embedder. The first search then fails while the second has exactly one hit to
// return.
TEST_P(DegradedRetrieveTest, AFailedSearchOfOneCorpusIsNamedAndTheOtherStillAnswers) {
  const bool workspace_fails = GetParam();
  testing::BagEmbedder other("other-model");
  const auto stale = workspace_fails ? rag::Corpus::Workspace : rag::Corpus::Library;
  // Only a workspace unit carries a workspace id. It must be that of ws_, or the unit would lie
  // outside the workspace being searched.
  auto stale_unit = rag::build_unit(stale, workspace_fails ? std::optional<std::string>(ws_.to_string()) : std::nullopt,
                                    "tamrow.claim.assertion", "stale", 0, "heat kernel under another model");
  // Written with the other embedder, not through add_units, which would use the engine's model and
  // leave nothing to refuse.
  ASSERT_TRUE(rag::sync_units_batch(*engine_->rag, {stale_unit}, other, false));
  if (workspace_fails) {
    add_library("heat", "heat kernel bound");
  } else {
    add_units({rag::build_unit(rag::Corpus::Workspace, ws_.to_string(), "tamrow.claim.assertion", "not-a-ulid", 0,
                               "heat kernel bound")});
  }
  auto got = run({.query = "heat kernel", .nli_top_n = 0});
  ASSERT_TRUE(got) << got.error().message();
  // The two tags are not symmetrical: a failed workspace search is reported as dense_unavailable,
  // a failed library search as library_unavailable.
  const std::string tag = workspace_fails ? "dense_unavailable" : "library_unavailable";
  EXPECT_EQ(got->degraded, std::vector<std::string>{tag});
  ASSERT_EQ(got->hits.size(), 1u) << tag;
  // The kind shows which side answered: the library passage when the workspace fails, the claim
  // when the library does. The stale unit is never a hit.
  EXPECT_EQ(got->hits[0].kind, workspace_fails ? std::string(kLibraryChunkKind) : "tamrow.claim.assertion");
}

// Bool yields false and true, so the test runs once with the library failing and once with the
// workspace failing.
INSTANTIATE_TEST_SUITE_P(Sides, DegradedRetrieveTest, ::testing::Bool());

// Entailment is left at its default here, and having nothing to score must not add a degraded tag.
TEST_F(RetrieveTest, EmptyIndexAnswersNothingAndWritesNothing) {
  auto got = run({.query = "anything"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->hits.empty());
  EXPECT_TRUE(got->degraded.empty());
  EXPECT_EQ(library_nodes(), 0u);
  EXPECT_EQ(retrieve_response_json(*got), R"({"hits":[],"degraded":[]})");
}

}  // namespace
}  // namespace tamrow::daemon

namespace tamrow::daemon {
namespace {

// Adds nodes to the workspace store without indexing them, the reverse of add_units. Whatever the
// index then holds for them must have come from a rebuild.
class IndexRebuildTest : public RetrieveTest {
 protected:
  void add_node(std::string_view kind, nlohmann::json attrs) {
    // The draft passes through hash_node_content first, and it is the resulting node that the
    // store receives.
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{hypergraph::NodeId::generate(), ws_, claims::static_kind(kind), {0, 1}, std::move(attrs),
                              {}, Ulid::generate(), std::nullopt},
        hypergraph::SchemaRegistry(true));
    // A fatal assertion in a helper returns from the helper only; the test goes on, and the later
    // counts would be off as well.
    ASSERT_TRUE(node);
    ASSERT_TRUE(engine_->workspace_stores.at(ws_)->insert_node(*node));
  }
  std::uint64_t docs() {
    auto n = workspace_index_docs(*engine_, ws_);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : 0;
  }
};

// Seven nodes of mixed kinds go into the store and three should reach the index: the non-blank
// claim, the PDF span and the function. The count returned by the rebuild and the count read back
// from the index are checked separately.
TEST_F(IndexRebuildTest, RebuildOffersEveryNodeWithIndexTextAndStatusCountsThem) {
  auto empty = rebuild_workspace_indexes(*engine_, ws_);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(docs(), 0u);
  EXPECT_EQ(index_status_json(0), R"({"lex":{"docs":0},"dense":{"docs":0}})");

  add_node("tamrow.claim.assertion", {{"text", "the heat kernel decays"}});
  add_node("tamrow.claim.assertion", {{"text", " \n\t"}});                      // blank: no text to index
  add_node("tamrow.evidence.ocr_block", {{"text", "an OCR block"}});               // never indexed
  add_node("tamrow.evidence.pdf_span", {{"text", "a span of the paper"}, {"page", 1}});
  // Has no text attribute and is still expected in the index, so its index text comes from another
  // attribute, here the path.
  add_node("tamrow.code.fn", {{"canonical_path", "crate::heat::decay"}});
  add_node("tamrow.evidence.library_chunk", {{"text", "a library passage"}});      // not a rebuild kind
  add_node("tamrow.code.impl", {{"canonical_path", "crate::heat::Impl"}});         // nor this

  // Adding nodes embeds nothing, so the difference taken below belongs to the rebuild alone.
  const std::size_t before = embedder_->texts_embedded();
  auto rebuilt = rebuild_workspace_indexes(*engine_, ws_);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(*rebuilt, 3u);
  EXPECT_EQ(embedder_->texts_embedded() - before, 3u) << "one batch of the three units";
  EXPECT_EQ(docs(), 3u);

  // Again: the same units are replaced, not added.
  auto twice = rebuild_workspace_indexes(*engine_, ws_);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, 3u);
  // Stays at 3 rather than growing to 6, so a rebuild can be repeated without piling up
  // duplicates.
  EXPECT_EQ(docs(), 3u);

  // Another workspace's units are not counted.
  auto other = create_workspace(*engine_);
  ASSERT_TRUE(other);
  auto other_docs = workspace_index_docs(*engine_, *other);
  ASSERT_TRUE(other_docs);
  EXPECT_EQ(*other_docs, 0u);

  // Both operations must refuse an unknown workspace with the same message, rather than report a
  // count of 0 as they do for an existing empty one.
  const Ulid unknown = Ulid::generate();
  for (bool rebuild : {false, true}) {
    const auto message = rebuild ? rebuild_workspace_indexes(*engine_, unknown).error().message()
                                 : workspace_index_docs(*engine_, unknown).error().message();
    EXPECT_EQ(message, "workspace not found: " + unknown.to_string());
  }
}

// Compares the whole string, so field order and number format are fixed too. 0.1f must print as
// 0.1, not as its longer double expansion, and a zero score keeps its decimal point.
TEST(RetrieveJson, ScoresAreShortestFloatsANonFiniteScoreIsNullAndAnAbsentNliScoreIsLeftOut) {
  RetrieveResponse r;
  // The three floats are the final, lexical and dense scores in that order, so the NaN has to
  // appear as a null dense_score.
  r.hits.push_back({"01J0000000000000000000000A", "tamrow.claim.assertion", "t", 0.1f, 0.0f,
                    std::numeric_limits<float>::quiet_NaN(), ml::NliScore{0.9f, 0.05f, 0.05f, "entailment"}});
  // Covers infinity, which becomes null just as NaN does, and a missing entailment score, whose
  // key is dropped rather than written as null.
  r.hits.push_back({"x", "k", "", std::numeric_limits<float>::infinity(), 1.0f, 2.5f, std::nullopt});
  r.degraded = {"nli_unavailable"};
  EXPECT_EQ(retrieve_response_json(r),
            R"({"hits":[{"node_id":"01J0000000000000000000000A","kind":"tamrow.claim.assertion","text":"t",)"
            R"("final_score":0.1,"lex_score":0.0,"dense_score":null,"nli_score":{"entailment":0.9,"neutral":0.05,)"
            R"("contradiction":0.05,"label":"entailment"}},{"node_id":"x","kind":"k","text":"","final_score":null,)"
            R"("lex_score":1.0,"dense_score":2.5}],"degraded":["nli_unavailable"]})");
}

}  // namespace
}  // namespace tamrow::daemon
