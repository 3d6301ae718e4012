// Claim creation through the engine: principals, ids derived from content,
// evidence edges, the claim's unit in the unified index. A deterministic
// embedder stands in for the model; Lean evidence comes from a store made
// by the store's fixture writer.

#include "base/sqlite.hpp"
#include "claims/kinds.hpp"
#include "compose/lean/terms.hpp"
#include "compose/lean/writer.hpp"
#include "daemon/ops/claims.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/findings_ops.hpp"
#include "daemon/ops/retrieve.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/derive.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "ml/nli_scorer.hpp"
#include "ml/ort.hpp"
#include "paths/env_guard.hpp"
#include "rag/fake_models.hpp"
#include "rag/index.hpp"
#include "rag/lexical.hpp"
#include "rag/registry.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <shared_mutex>
#include <thread>

namespace tamrow::daemon {
namespace {

namespace sfs = std::filesystem;
using claims::ClaimCreateRequest;
using hypergraph::NodeId;
using hypergraph::Ulid;
using nlohmann::json;

// A scorer with a fixed answer per pair that records what it was asked;
// it can answer NaN, answer one score short, or fail.
class FakeScorer final : public ml::NliScorer {
 public:
  // What the scorer does with a call. With two pairs, Fixed gives 0.75, 0.125, 0.125 and the label
  // entailment for both; NaN puts a not-a-number in the entailment score and ordinary numbers in
  // the other two; Short gives one score for the two pairs; Fail gives a worker error and no
  // scores.
  enum class Mode { Fixed, NaN, Short, Fail };
  explicit FakeScorer(std::string model = "fake-nli", Mode mode = Mode::Fixed) : model_(std::move(model)), mode_(mode) {}
  ml::MlResult<std::vector<ml::NliScore>> score(std::span<const ml::NliPair> pairs) const override {
    // The call is noted before the mode is looked at, so a call that is going to fail counts as
    // asked too. The pairs are copied out of the span, since the memory they lie in belongs to the
    // caller and may be gone when the test reads them.
    calls.emplace_back(pairs.begin(), pairs.end());
    if (mode_ == Mode::Fail) return tl::unexpected(ml::WorkerError::remote("model not loaded"));
    std::vector<ml::NliScore> out;
    for (std::size_t i = 0; i < pairs.size(); ++i)
      out.push_back(mode_ == Mode::NaN ? ml::NliScore{std::nanf(""), 0.25f, 0.5f, "neutral"}
                                       : ml::NliScore{0.75f, 0.125f, 0.125f, "entailment"});
    // pop_back on an empty vector is undefined, so a Short scorer asked about no pairs answers
    // with an empty list, which is then the right length.
    if (mode_ == Mode::Short && !out.empty()) out.pop_back();
    return out;
  }
  std::string_view name() const override { return model_; }
  // One inner list per call, in the order of the pairs sent, so the size is the number of calls.
  // It is mutable because score is const in the interface. No lock guards it: a scorer of this
  // kind is for tests that score from one thread.
  mutable std::vector<std::vector<ml::NliPair>> calls;

 private:
  std::string model_;
  Mode mode_;
};

// An engine with one empty workspace in a temporary directory, made anew for each test, as
// GoogleTest builds a new fixture object every time. Tests act through the engine's calls
// (create_claim, commit_claim, record_finding) and then look at what is left by three ways: the
// workspace's graph store, the label table in its file, and the units in the retrieval index. Most
// counts are therefore exact numbers or differences from a count taken just before.
class CreateClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = new_engine(root_.path(), root_.path() / "no-pdf-worker", std::nullopt);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    // The embedder is put in place before the workspace is made and before a claim is created, and
    // the flag says that the choice of embedder has been made. NoEmbeddingModel below sets the
    // same flag with no embedder, to get the state in which the model did not load.
    engine_->embedder = embedder_;
    engine_->embedder_resolved = true;
    auto ws = create_workspace(*engine_);
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
  }

  // Looked up on each use and not kept, because the store belongs to the engine: the reference is
  // dead once engine_ has been reset.
  hypergraph::HypergraphStore& store() { return *engine_->workspace_stores.at(ws_); }

  // Puts a node straight into the graph store, past create_claim, so no embedder is called and no
  // label is resolved. Both the node id and its creator are generated on each call: two calls with
  // equal attributes give two nodes, unlike claims made with a label.
  NodeId add_node(std::string_view kind, json attrs) {
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{NodeId::generate(), ws_, claims::static_kind(kind), {0, 1}, std::move(attrs), {},
                              Ulid::generate(), std::nullopt},
        hypergraph::SchemaRegistry(true));
    // EXPECT and not ASSERT, since GoogleTest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(node);
    EXPECT_TRUE(store().insert_node(*node));
    return node->id;
  }

  // Sets the text and the label and leaves the kind and the evidence as the request type has them;
  // the first test shows that the kind is then tamrow.claim.assertion. A null label asks for a new
  // speaker.
  ClaimCreateRequest request(std::string text, std::optional<std::string> label = std::nullopt) {
    ClaimCreateRequest r;
    r.text = std::move(text);
    r.speaker_label = std::move(label);
    return r;
  }

  std::int64_t label_rows() {
    // A connection of its own, opened on each call, so it counts what has been committed to the
    // file and not what the engine may hold in memory. Being read-only, it cannot create the table
    // it asks about.
    auto db = sqlite::Db::open(workspace_db_path(*engine_, ws_), sqlite::OpenMode::ReadOnly);
    EXPECT_TRUE(db);
    // SQLite looks up table names when a statement is prepared, so a missing table shows here and
    // not at step. That is what keeps -1 (no table) apart from 0 (a table with no rows).
    auto st = db->prepare("SELECT COUNT(*) FROM principal_labels");
    if (!st) return -1;  // no table: no label was ever resolved
    EXPECT_TRUE(st->step());
    return st->column_int64(0);
  }

  std::uint64_t claim_units() {
    // Counts the index units filed under this workspace's id, so units of a second workspace in
    // the same engine are not counted. When the lookup fails, the failure is recorded and 0 is
    // returned.
    rag::UnitFilter f;
    f.corpus = rag::Corpus::Workspace;
    f.project = ws_.to_string();
    auto ids = rag::select_unit_ids(*engine_->rag->registry, f);
    EXPECT_TRUE(ids);
    return ids ? ids->size() : 0;
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // engine goes before root_ does; it saves an unsaved index when it goes, and needs its directory
  // to be there still.
  testing::TempDir root_;
  // Shared with the engine by SetUp, so a test can change how the embedder behaves (fail_with,
  // heal, refuse_texts_with) while the engine is using it.
  std::shared_ptr<testing::BagEmbedder> embedder_ = std::make_shared<testing::BagEmbedder>();
  std::shared_ptr<Engine> engine_;
  Ulid ws_;
};

TEST_F(CreateClaimTest, ATextAloneMakesOneIndexedClaimWithAFreshSpeaker) {
  auto id = create_claim(*engine_, ws_, request("Heat decays"));
  ASSERT_TRUE(id) << id.error().message();
  auto node = store().get_node(*id);
  ASSERT_TRUE(node && *node);
  const auto& attrs = (*node)->attrs;
  EXPECT_EQ((*node)->kind.text(), "tamrow.claim.assertion");
  EXPECT_EQ(attrs["provenance"], "manual");
  EXPECT_EQ(attrs["verified"], false);
  EXPECT_EQ(attrs["lang"], "en");
  EXPECT_TRUE(attrs["source_doc"].is_null());
  // The speaker and the creator are one id: a principal made for this call. It is not entered
  // under any label, which is why the label table does not even exist afterwards.
  EXPECT_EQ(attrs["speaker"], (*node)->created_by.to_string());
  EXPECT_EQ(label_rows(), -1);
  // The result is compared with a number directly. A result that holds an error is not equal to
  // any number, so a failed count fails this line too. The same holds for the other counts
  // compared in this way below.
  EXPECT_EQ(store().count_workspace_edges(ws_), 0u);
  EXPECT_EQ(claim_units(), 1u);

  // Without a label every creation is a new claim.
  auto second = create_claim(*engine_, ws_, request("Heat decays"));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *id);
}

// A claim's unit is searchable at once, but the index files (the whole
// vector file among them) are saved later: by the daemon's saver, and when
// the engine goes. Another process reading the files sees each save.
TEST_F(CreateClaimTest, NodeWritesLeaveTheIndexFilesToALaterSave) {
  // The directory is copied into the lambda. The last call comes after engine_.reset(), when
  // reading engine_->rag_dir would go through a null pointer.
  auto vectors_on_disk = [dir = engine_->rag_dir]() -> std::size_t {
    auto index = rag::open_unified_index(dir, rag::StoreAccess::ReadOnly);
    EXPECT_TRUE(index) << index.error().message();
    // An index with no dense half counts as 0 vectors, so the sums before + 1 and before + 2 also
    // hold when nothing has been saved yet.
    return index && (*index)->dense ? (*index)->dense->len() : 0;
  };
  const std::size_t before = vectors_on_disk();
  ASSERT_TRUE(create_claim(*engine_, ws_, request("Heat decays")));
  // The unit is found through the running engine's registry while the vector count on disk has not
  // moved: between a write and the next save the two may differ, and index_unsaved is the mark
  // that they do.
  EXPECT_EQ(claim_units(), 1u);
  EXPECT_TRUE(engine_->index_unsaved);
  EXPECT_EQ(vectors_on_disk(), before) << "the write itself saves nothing";

  ASSERT_TRUE(save_index_if_unsaved(*engine_));
  EXPECT_FALSE(engine_->index_unsaved);
  EXPECT_EQ(vectors_on_disk(), before + 1);

  // This claim is left unsaved on purpose. The save above cleared the flag, so it must be set
  // again by this write for the engine to have something to save when it goes.
  ASSERT_TRUE(create_claim(*engine_, ws_, request("Cold persists")));
  // The fixture's pointer has to be the last one for the engine to be destroyed here. After this
  // line store() and claim_units() cannot be used, so the check goes by the files alone.
  engine_.reset();
  EXPECT_EQ(vectors_on_disk(), before + 2) << "the engine saves what is owed when it goes";
}

TEST_F(CreateClaimTest, TheSameLabelAndFieldsGiveTheSameClaimAndNothingNew) {
  // The edges y0 and y1 are fractions of the page, while a PdfSpan reference gives them in
  // thousandths: 500 and 750 stand for 0.5 and 0.75. That is how the reference below, by path,
  // page and range, comes to the same node as the reference by id.
  const NodeId span = add_node(claims::kind::pdf_span, {{"path", "a.pdf"}, {"page", 1}, {"y0", 0.5}, {"y1", 0.75}, {"text", "s"}});
  auto make = [&] {
    auto r = request("  Heat decays", "alice");
    // Two references to one span node.
    r.evidence = {claims::evidence::PdfSpan{"a.pdf", 1, 500, 750}, claims::evidence::NodeRef{span.to_string()}};
    return r;
  };
  auto first = create_claim(*engine_, ws_, make());
  ASSERT_TRUE(first) << first.error().message();
  // Taken after the first call, so the comparison below shows what the second call added: nothing.
  const auto nodes = *store().count_workspace_nodes(ws_);
  auto again = create_claim(*engine_, ws_, make());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(store().count_workspace_nodes(ws_), nodes);
  EXPECT_EQ(store().count_workspace_edges(ws_), 1u) << "the same reference twice is one edge";
  EXPECT_EQ(label_rows(), 1);

  auto node = *store().get_node(*first);
  // The two leading spaces are stored as they came. The check for an empty text, tested further
  // down, does not trim what it lets through.
  EXPECT_EQ(node->attrs["text"], "  Heat decays");
  auto db = sqlite::Db::open(workspace_db_path(*engine_, ws_), sqlite::OpenMode::ReadOnly);
  // Reads the principal from the table itself, so that the label, the speaker attribute and the
  // node's creator are shown to be one id and not just equal to each other.
  auto st = db->prepare("SELECT principal_id FROM principal_labels WHERE label = 'alice'");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_text(0), node->attrs["speaker"]);
  EXPECT_EQ(st->column_text(0), node->created_by.to_string());

  auto edges = store().list_edges_from(*first);
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), 1u);
  EXPECT_EQ(edges->front().targets, std::vector<NodeId>{span});
  EXPECT_EQ(edges->front().attrs, (json{{"manual", true}, {"role", "supports"}}));
  EXPECT_EQ(edges->front().created_by, node->created_by);
}

// Each case has faults chosen to show which check comes first. The kind "a." with a blank text
// gets the error about the kind, so the kind is checked before the text. The empty text with the
// label "first" gets the error about the text, and the count after the loop shows that the label
// had been resolved by then.
TEST_F(CreateClaimTest, FailuresAndTheOrderTheyAreCheckedIn) {
  struct Case {
    std::string kind, text;
    std::optional<std::string> label;
    std::string message;
  };
  const std::string malformed = "bad request: kind: schema kind '{}' is malformed; expected 'namespace.local-name'";
  // The pattern is a string variable, and fmt checks format strings at compile time unless they
  // are wrapped in fmt::runtime.
  auto kind_error = [&](const std::string& k) { return fmt::format(fmt::runtime(malformed), k); };
  for (const auto& c : {Case{"nodot", "T", {}, kind_error("nodot")}, Case{".a", "T", {}, kind_error(".a")},
                        Case{"a.", "T", {}, kind_error("a.")}, Case{"a.", " \n ", {}, kind_error("a.")},
                        Case{"tamrow.claim.assertion", " \n\t", {}, "claims: invalid claim shape: text is empty"},
                        Case{"tamrow.claim.assertion", "", "first", "claims: invalid claim shape: text is empty"}}) {
    auto r = request(c.text, c.label);
    r.kind = c.kind;
    auto out = create_claim(*engine_, ws_, std::move(r));
    ASSERT_FALSE(out) << c.kind << "|" << c.text;
    EXPECT_EQ(out.error().message(), c.message);
  }
  // One row, from the one case that has a label. It stays although that call was refused: a
  // refused claim may leave its label behind, but no claim.
  EXPECT_EQ(label_rows(), 1) << "the label is resolved before the text is checked";
  auto dotted = request("T");
  // More than one dot is allowed in a kind; what is refused is a missing dot or nothing before or
  // after it.
  dotted.kind = "my.claim.kind";
  EXPECT_TRUE(create_claim(*engine_, ws_, std::move(dotted)));

  auto unresolved = request("T");
  unresolved.evidence = {claims::evidence::CodePath{"nowhere"}};
  EXPECT_EQ(create_claim(*engine_, ws_, std::move(unresolved)).error().message(),
            "claims: evidence not found: no code item with path nowhere");

  // Parsed from lower case and printed in upper case: ids are read in either case, and messages
  // give the one form.
  const Ulid unknown = *Ulid::parse("01hzy0a7k6c9w2n3p4q5r6s7zz");
  EXPECT_EQ(create_claim(*engine_, unknown, request("T")).error().message(),
            "workspace not found: 01HZY0A7K6C9W2N3P4Q5R6S7ZZ");
}

// A call that fails stores nothing of itself: an agent retries on error,
// and the retry must give exactly one claim. The embedder fails on the
// claim's text, after the evidence node has been written, with and without
// a speaker label (the label makes the retry's id the same, no label a new
// one).
TEST_F(CreateClaimTest, AClaimWhoseCallFailsLeavesNothingAndTheRetryGivesOne) {
  // Stored before the counts are taken, so the differences below are those of the claim alone: one
  // node, one edge, one unit.
  const NodeId span = add_node(claims::kind::pdf_span, {{"path", "a.pdf"}, {"page", 1}, {"text", "s"}});
  for (std::optional<std::string> label : {std::optional<std::string>(), std::optional<std::string>("alice")}) {
    SCOPED_TRACE(label.value_or("no label"));
    auto make = [&] {
      // The text differs between the two rounds ("Heat decays anyone", then "Heat decays alice"),
      // so the second round does not meet the claim of the first.
      auto r = request("Heat decays " + label.value_or("anyone"), label);
      r.evidence = {claims::evidence::NodeRef{span.to_string()}};
      return r;
    };
    const auto nodes = *store().count_workspace_nodes(ws_);
    const auto edges = *store().count_workspace_edges(ws_);
    const auto units = claim_units();
    // The failure lasts until heal(), so both attempts meet it. The second attempt would show a
    // leftover of the first: with the label alice it asks for the same claim id again.
    embedder_->fail_with(ml::WorkerError::remote("model not loaded"));
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto failed = create_claim(*engine_, ws_, make());
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().http_status(), 500u);
      EXPECT_NE(failed.error().message().find("model not loaded"), std::string::npos) << failed.error().message();
      EXPECT_EQ(store().count_workspace_nodes(ws_), nodes);
      EXPECT_EQ(store().count_workspace_edges(ws_), edges);
      EXPECT_EQ(claim_units(), units);
    }
    embedder_->heal();
    auto id = create_claim(*engine_, ws_, make());
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(store().count_workspace_nodes(ws_), nodes + 1);
    EXPECT_EQ(store().count_workspace_edges(ws_), edges + 1);
    EXPECT_EQ(claim_units(), units + 1);
    auto out = store().list_edges_from(*id);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(out->front().targets, std::vector<NodeId>{span});
  }
  // A reference that does not resolve stores neither the claim nor its unit.
  auto unresolved = request("Cold persists");
  // The good reference stands before the bad one, so the call has already resolved something when
  // it fails. Neither the claim nor a unit of it may be there afterwards.
  unresolved.evidence = {claims::evidence::NodeRef{span.to_string()}, claims::evidence::CodePath{"nowhere"}};
  const auto nodes = *store().count_workspace_nodes(ws_);
  const auto units = claim_units();
  ASSERT_FALSE(create_claim(*engine_, ws_, std::move(unresolved)));
  EXPECT_EQ(store().count_workspace_nodes(ws_), nodes);
  EXPECT_EQ(claim_units(), units);
}

// A store of the retrieval index that runs out of room under a claim (a
// size limit on its database stands in for the disk): the claim is refused
// as a full disk (507, naming the index's folder and the room left) and
// leaves nothing; once the room is back the next claims are stored, with
// no restart, and the refused one can be sent again.
TEST_F(CreateClaimTest, AFullDiskRefusesTheClaimWithNothingLeftAndTheNextClaimsWorkOnceSpaceIsBack) {
  struct Case {
    const char* store;
    std::function<sqlite::Db&(rag::UnifiedIndex&)> db;
  };
  // Each function gives the very connection the engine writes with. SQLite keeps max_page_count
  // per connection, so a limit set on another connection to the same file would not hold the
  // engine's writes back.
  const std::vector<Case> cases = {
      {"full-text index", [](rag::UnifiedIndex& i) -> sqlite::Db& { return i.lexical->writer->db; }},
      {"unit registry", [](rag::UnifiedIndex& i) -> sqlite::Db& { return i.registry->db; }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    ++round;
    ASSERT_TRUE(create_claim(*engine_, ws_, request(fmt::format("Warm up {}", round))));
    sqlite::Db& db = c.db(*engine_->rag);
    // The limit is set to the present size, so the file cannot grow by a page. Small writes could
    // still fit into free space in the pages there are, which is why the refused claim has a text
    // of 60000 characters: at SQLite's default page size of 4096 bytes that is about 15 pages.
    auto pages = db.prepare("PRAGMA page_count");
    ASSERT_TRUE(pages && pages->step());
    ASSERT_TRUE(db.exec(fmt::format("PRAGMA max_page_count = {}", pages->column_int64(0))));
    const auto nodes = *store().count_workspace_nodes(ws_);
    const auto units = claim_units();
    // Kept in a variable because the same text with the same label is sent again once there is
    // room. The round number in it keeps the two rounds from naming one claim.
    const std::string long_text = fmt::format("Heat decays {} {}", round, std::string(60000, 'w'));
    auto refused = create_claim(*engine_, ws_, request(long_text, "alice"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), EngineErrorKind::DiskFull) << refused.error().message();
    EXPECT_EQ(refused.error().http_status(), 507u);
    EXPECT_EQ(refused.error().reply_kind(), "disk_full");
    EXPECT_NE(refused.error().message().find("no space left on the disk holding " + (root_.path() / "rag").string()),
              std::string::npos)
        << refused.error().message();
    EXPECT_EQ(store().count_workspace_nodes(ws_), nodes);
    EXPECT_EQ(claim_units(), units);

    // 2^30 - 1 pages, far more than the test can fill, so the limit is as good as gone. It is
    // lifted on the same connection, with the engine still running.
    ASSERT_TRUE(db.exec("PRAGMA max_page_count = 1073741823"));
    for (int i = 0; i < 3; ++i) {
      auto later = create_claim(*engine_, ws_, request(fmt::format("Cold persists {} {}", round, i)));
      EXPECT_TRUE(later) << later.error().message();
    }
    auto again = create_claim(*engine_, ws_, request(long_text, "alice"));
    ASSERT_TRUE(again) << again.error().message();
    // Four more than before the refusal: the three later claims and the refused one sent again. A
    // trace of the refused call would make the sum differ.
    EXPECT_EQ(store().count_workspace_nodes(ws_), nodes + 4);
    EXPECT_EQ(claim_units(), units + 4);
  }
}

// Claims that wait behind the write lock together are stored as one group;
// one of them that its graph refuses (a trigger on the graph file stands in
// for a write that fails) makes the group's write fail, and the group is
// stored again one claim at a time: the others are stored and answered
// whole, the refused one is answered with its error and leaves nothing.
TEST_F(CreateClaimTest, AGroupWithOneFailingClaimStoresTheOthersAndLeavesNothingOfIt) {
  ASSERT_TRUE(create_claim(*engine_, ws_, request("Warm up")));
  {
    // A separate connection, closed at the end of this block before the callers start. A trigger
    // is part of the schema kept in the file, so it also binds the engine's own connection.
    // RAISE(ABORT) undoes the one failing statement and leaves the transaction open, so taking
    // back the rest of the group is up to the engine.
    auto db = sqlite::Db::open(workspace_db_path(*engine_, ws_), sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse_poison BEFORE INSERT ON nodes WHEN NEW.attrs LIKE '%poison%' "
                         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"));
  }
  const auto nodes = *store().count_workspace_nodes(ws_);
  const auto units = claim_units();
  const std::vector<std::string> texts = {"Heat decays", "Cold persists", "poison pill", "Light bends", "Sound fades"};
  // Made at its full size before the threads start: every thread writes its own element and the
  // vector never moves, so no lock is needed. An empty optional means that the thread gave no
  // answer, which is different from an answer that is an error.
  std::vector<std::optional<EngineResult<NodeId>>> results(texts.size());
  std::vector<std::thread> callers;
  {
    // Every claim queues up behind a group being stored (this test stands
    // for it); they are stored together once it is done.
    auto& queue = engine_->claim_queue;
    {
      // The queue has to be marked busy before the first caller starts. Otherwise that caller
      // would find it free, store its claim alone and leave, and the loop below, which waits for
      // all five to be queued, would not end.
      std::lock_guard storing(queue.mutex);
      queue.busy = true;
    }
    for (std::size_t i = 0; i < texts.size(); ++i)
      callers.emplace_back([&, i] { results[i] = create_claim(*engine_, ws_, request(texts[i])); });
    std::unique_lock queued(queue.mutex);
    // The callers need the same mutex to join the queue, so it is given up on every turn. When the
    // loop ends the mutex is held and the five claims are known to be waiting.
    while (queue.waiting.size() != texts.size()) {
      queued.unlock();
      std::this_thread::yield();
      queued.lock();
    }
    // The flag is cleared before the wake-up and under the mutex, so a woken caller cannot find
    // the queue still busy and go back to sleep. The mutex is released at the end of this block;
    // it must be free before the joins, or the callers could not go on.
    queue.busy = false;
    queue.done.notify_all();
  }
  for (auto& t : callers) t.join();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // Three layers are opened in turn: the optional (the thread answered), the result (the claim
    // was stored) and, with the double star below, the node id in it.
    ASSERT_TRUE(results[i]);
    if (texts[i] == "poison pill") {
      ASSERT_FALSE(*results[i]);
      EXPECT_NE(results[i]->error().message().find("refused by the test"), std::string::npos)
          << results[i]->error().message();
      continue;
    }
    ASSERT_TRUE(*results[i]) << results[i]->error().message();
    auto stored = store().get_node(**results[i]);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((**stored).attrs.at("text"), texts[i]);
  }
  // Five texts less the refused one. Counting both nodes and units shows that the graph and the
  // index agree after the group was stored again claim by claim.
  EXPECT_EQ(store().count_workspace_nodes(ws_), nodes + 4);
  EXPECT_EQ(claim_units(), units + 4) << "no unit of the refused claim";
}

// Claims that wait for the embedder together are embedded in one call.
// When the embedder refuses that call (it refuses any call holding a text
// with "poison"), each claim is embedded again on its own: the others are
// stored whole, the refused one fails with the embedder's error and leaves
// nothing.
TEST_F(CreateClaimTest, ClaimsWaitingForTheEmbedderAreEmbeddedInOneCallAndARefusedTextFailsAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::size_t> batches;  // texts per embedder call
  };
  // In the second case the one call with all three texts is refused, then three calls with one
  // text each follow, the refused text among them: 3, 1, 1, 1.
  const std::vector<Case> cases = {
      {"every text accepted", {"Heat decays", "Cold persists", "Light bends"}, {3}},
      {"one text refused", {"Sound fades", "poison pill", "Rain falls"}, {3, 1, 1, 1}},
  };
  // Set once for both cases. The first case has no such text, so the rule does not touch it.
  embedder_->refuse_texts_with("poison");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto nodes = *store().count_workspace_nodes(ws_);
    const auto units = claim_units();
    // Forgets the calls of the round before, so batches() below lists the calls of this round
    // alone.
    embedder_->reset_counts();
    std::vector<std::optional<EngineResult<NodeId>>> results(c.texts.size());
    std::vector<std::thread> callers;
    {
      // Every claim queues up behind a group being embedded (this test
      // stands for it); they are embedded together once it is done.
      auto& queue = engine_->embed_queue;
      {
        // The same hold as in the test of the claim queue, one step earlier: the callers stop
        // while waiting for their vectors. The claim queue is left alone, so how the claims are
        // grouped when they are stored depends on timing, and the test checks the embedder's calls
        // and the totals but not that grouping.
        std::lock_guard embedding(queue.mutex);
        queue.busy = true;
      }
      for (std::size_t i = 0; i < c.texts.size(); ++i)
        callers.emplace_back([&, i] { results[i] = create_claim(*engine_, ws_, request(c.texts[i])); });
      std::unique_lock queued(queue.mutex);
      while (queue.waiting.size() != c.texts.size()) {
        queued.unlock();
        std::this_thread::yield();
        queued.lock();
      }
      queue.busy = false;
      queue.done.notify_all();
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(embedder_->batches(), c.batches);
    std::uint64_t stored_count = 0;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      SCOPED_TRACE(c.texts[i]);
      ASSERT_TRUE(results[i]);
      if (c.texts[i].find("poison") != std::string::npos) {
        ASSERT_FALSE(*results[i]);
        EXPECT_NE(results[i]->error().message().find("refused a text with poison"), std::string::npos)
            << results[i]->error().message();
        continue;
      }
      ASSERT_TRUE(*results[i]) << results[i]->error().message();
      auto stored = store().get_node(**results[i]);
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ((**stored).attrs.at("text"), c.texts[i]);
      ++stored_count;
    }
    // Three in the first case and two in the second, counted from the answers, so the store must
    // hold just the claims whose callers were told they were stored.
    EXPECT_EQ(store().count_workspace_nodes(ws_), nodes + stored_count);
    EXPECT_EQ(claim_units(), units + stored_count) << "no unit of a refused claim";
  }
}

// Without the embedding model the daemon falls back to the ML worker; when
// that is not installed either, a write is refused as a missing component
// (503) naming the worker's path and variable, then which model is missing
// and where it belongs; it stores nothing, and a retrieval says its dense
// half is down.
TEST(NoEmbeddingModel, AWriteNamesTheModelAndItsCacheAndARetrievalIsDegraded) {
  // Uses no fixture, because the fixture's SetUp gives the engine a working embedder. Both
  // variables are set before the engine is made and point into the temporary directory, to places
  // that do not exist, so a model or a worker installed on the machine cannot change the result.
  testing::TempDir root;
  testing::EnvGuard env;
  env.set("TAMROW_MODEL_CACHE", (root.path() / "models").native());
  env.set("TAMROW_ML_WORKER_CRATE", (root.path() / "no-worker").native());
  auto engine = new_engine(root.path() / "data", root.path() / "no-pdf-worker", std::nullopt);
  ASSERT_TRUE(engine) << engine.error().message();
  (*engine)->embedder_resolved = true;  // the in-process model did not load
  auto ws = create_workspace(**engine);
  ASSERT_TRUE(ws) << ws.error().message();

  ClaimCreateRequest r;
  r.text = "Heat decays";
  auto failed = create_claim(**engine, *ws, std::move(r));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().http_status(), 503u);
  const std::string message = failed.error().message();
  // The start of the message is compared as a whole, so the part about the worker must come first;
  // the part about the model is then looked for anywhere in it.
  EXPECT_TRUE(message.starts_with("component missing: ml worker: the ML worker project `tamrow-ml-worker` is not at " +
                                  (root.path() / "no-worker").native() +
                                  ", where this daemon looks for it; put it there or set TAMROW_ML_WORKER_CRATE to "
                                  "its directory"))
      << message;
  EXPECT_NE(message.find("; model BAAI/bge-small-en-v1.5 is not in the model cache at "), std::string::npos) << message;
  // The model's folder in the cache is its name with the slash written as two hyphens:
  // BAAI/bge-small-en-v1.5 is looked for in BAAI--bge-small-en-v1.5.
  EXPECT_NE(message.find((root.path() / "models" / "BAAI--bge-small-en-v1.5").native()), std::string::npos) << message;
  EXPECT_NE(message.find("(tokenizer.json among them)"), std::string::npos) << message;
  EXPECT_EQ((*engine)->workspace_stores.at(*ws)->count_workspace_nodes(*ws), 0u);

  // The same lack that refuses a write does not refuse a read: the retrieval succeeds with no hits
  // and says in degraded which half did not take part.
  auto answer = retrieve_hits(**engine, *ws, RetrieveRequest{.query = "heat", .nli_top_n = 0}, {});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->hits.empty());
  EXPECT_EQ(answer->degraded, std::vector<std::string>{"dense_unavailable"});
}

TEST_F(CreateClaimTest, ConcurrentFirstUsesOfOneLabelShareOnePrincipal) {
  // Filled with an error at the start, so a call that never ran would show as "not run". Each
  // thread writes its own element.
  std::vector<EngineResult<NodeId>> results(20, tl::unexpected(EngineError::io("not run")));
  std::vector<std::thread> threads;
  // Twenty different texts under one new label: the claims must all be new while the label's first
  // use is raced for. The index is captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = create_claim(*engine_, ws_, request(fmt::format("claim {}", i), "bob")); });
  for (auto& t : threads) t.join();
  std::set<std::string> speakers;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    speakers.insert((*store().get_node(*r))->attrs["speaker"].get<std::string>());
  }
  // If two callers each made a principal for bob, two speakers would show up here, even if the
  // table ended with one row.
  EXPECT_EQ(speakers.size(), 1u);
  EXPECT_EQ(label_rows(), 1);
  EXPECT_EQ(store().count_workspace_nodes(ws_), 20u);
}

// A label read once is answered from memory afterwards; the memory is kept
// per graph file, so one label in two workspaces still names two speakers.
TEST_F(CreateClaimTest, ALabelNamesOneSpeakerPerWorkspaceFile) {
  auto other = create_workspace(*engine_);
  ASSERT_TRUE(other) << other.error().message();
  // Creates a claim under the one label in the given workspace and returns the speaker it got. The
  // texts differ, so each call makes a new claim and has to resolve the label.
  auto speaker = [&](const Ulid& ws, std::string text) {
    auto id = create_claim(*engine_, ws, request(std::move(text), "carol"));
    EXPECT_TRUE(id) << id.error().message();
    auto node = *engine_->workspace_stores.at(ws)->get_node(*id);
    return node->attrs["speaker"].get<std::string>();
  };
  const std::string here = speaker(ws_, "first here");
  const std::string there = speaker(*other, "first there");
  EXPECT_NE(here, there);
  // Asked after the other workspace has used the label. A memory kept by label alone would now
  // answer with the other workspace's speaker.
  EXPECT_EQ(speaker(ws_, "second here"), here);
  EXPECT_EQ(speaker(*other, "second there"), there);
  EXPECT_EQ(label_rows(), 1);
}

TEST_F(CreateClaimTest, LeanEvidenceIsRecordedOnceAndEscapingKeysOpenNothing) {
  using namespace compose::lean;
  const std::string ns = "https://tessaran.org/ontology#";
  sfs::create_directories(root_.path() / "lean" / "proj");
  // The project name in a LeanDecl is the folder under lean in the engine's directory, so "proj"
  // leads to this store. One triple giving the declaration's name is enough for the reference to
  // resolve.
  ASSERT_TRUE(write_lean_store(root_.path() / "lean" / "proj" / "store.oxi",
                               {Triple{iri("urn:a"), iri(ns + "declName"), literal("Nat.ok")}}));
  const NodeId span = add_node(claims::kind::pdf_span, {{"path", "a.pdf"}, {"page", 1}, {"y0", 0.5}, {"y1", 0.75}});
  auto r = request("With proof", "carol");
  r.evidence = {claims::evidence::PdfSpan{"a.pdf", 1, 500, 750}, claims::evidence::LeanDecl{"proj", "Nat.ok"}};
  // The request is passed as an lvalue and stays whole for the second call. Its label makes the
  // two calls name one claim, so a second Lean node would come from the evidence being recorded
  // twice.
  auto id = create_claim(*engine_, ws_, r);
  ASSERT_TRUE(id) << id.error().message();
  auto again = create_claim(*engine_, ws_, r);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  auto lean_nodes = store().list_nodes_by_kind(ws_, claims::static_kind(claims::kind::lean_decl));
  ASSERT_TRUE(lean_nodes);
  EXPECT_EQ(lean_nodes->size(), 1u);
  EXPECT_EQ(store().count_workspace_edges(ws_), 2u);

  auto escaping = request("Escape", "carol");
  // Taken as a path, "../x" under lean is x in the engine's directory, which is where the check
  // below looks. The key is refused, and nothing has been created there by trying to open it.
  escaping.evidence = {claims::evidence::LeanDecl{"../x", "Nat.ok"}};
  auto refused = create_claim(*engine_, ws_, std::move(escaping));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "claims: evidence not found: lean project `../x` not ingested; run `cite lean-sync` first");
  EXPECT_FALSE(sfs::exists(root_.path() / "x"));
  auto edges = store().list_edges_from(*id);
  ASSERT_TRUE(edges);
  std::set<NodeId> targets;
  for (const auto& e : *edges) targets.insert(e.targets.at(0));
  EXPECT_EQ(targets, (std::set<NodeId>{span, lean_nodes->front().id}));
}

TEST_F(CreateClaimTest, CommitsWriteOneAnchorPerClaimAndCountEveryEdge) {
  auto claim = create_claim(*engine_, ws_, request("Committed"));
  ASSERT_TRUE(claim);
  const std::string text = claim->to_string();
  // The anchor's id follows from the claim's id alone, through a key and a JSON text without
  // spaces. Changing even the spacing would give other ids, and a claim committed before would get
  // a second anchor.
  EXPECT_EQ(verification_anchor_id(*claim), hypergraph::derive_node_id("verification_anchor::" + text,
                                                                       "{\"claim_id\":\"" + text + "\"}"));
  // The second round returns 1 again though it adds nothing: the result counts the edges the
  // commit stands for, not the new ones. The store stays at two nodes (claim and anchor) and one
  // edge.
  for (int round = 0; round < 2; ++round) {
    auto added = commit_claim(*engine_, ws_, *claim, {});
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(*added, 1u);
    EXPECT_EQ(store().count_workspace_nodes(ws_), 2u);
    EXPECT_EQ(store().count_workspace_edges(ws_), 1u);
  }
  auto anchor = *store().get_node(verification_anchor_id(*claim));
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->attrs, (json{{"claim_id", text}}));
  auto edges = *store().list_edges_from(*claim);
  ASSERT_EQ(edges.size(), 1u);
  // The value is the fixed word "now" and not a clock time, so committing again gives the same
  // attributes.
  EXPECT_EQ(edges[0].attrs, (json{{"verified_at", "now"}}));
  EXPECT_EQ(claim_units(), 1u) << "an anchor has no index text";

  // A claim of any kind may be committed; three references count four,
  // stored or not. A node that is no claim is refused and nothing written.
  auto claim_of = [](int n) {
    return json{{"text", "claim " + std::to_string(n)}, {"speaker", "01HZY0A7K6C9W2N3P4Q5R6S7T8"}, {"provenance", "manual"}};
  };
  const NodeId a = add_node("test.thing", claim_of(1));
  const NodeId b = add_node("test.thing", claim_of(2));
  const NodeId c = add_node("test.thing", claim_of(3));
  // Of the same kind as a, b and c but without their text, speaker and provenance. Here it is the
  // attributes that make a node a claim, and the message of the refusal still names its kind.
  const NodeId thing = add_node("test.thing", {{"n", 4}});
  using claims::evidence::NodeRef;
  auto not_a_claim = commit_claim(*engine_, ws_, thing, {NodeRef{a.to_string()}});
  ASSERT_FALSE(not_a_claim);
  EXPECT_EQ(not_a_claim.error().http_status(), 404u);
  EXPECT_EQ(not_a_claim.error().message(), "claim not found: " + thing.to_string() + " is a test.thing node");
  EXPECT_TRUE(store().list_edges_from(thing)->empty());
  ASSERT_EQ(commit_claim(*engine_, ws_, a, {NodeRef{b.to_string()}}).value_or(0), 2u);
  // Three references and the anchor make 4, although the edge to b was counted by the commit
  // before. The claim itself is accepted as one of its own references.
  auto three = commit_claim(*engine_, ws_, a, {NodeRef{b.to_string()}, NodeRef{c.to_string()}, NodeRef{a.to_string()}});
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(*three, 4u);
  EXPECT_NE(verification_anchor_id(a), verification_anchor_id(*claim));

  // A third reference that fails keeps the two edges before it, no anchor.
  auto failing = commit_claim(*engine_, ws_, b, {NodeRef{a.to_string()}, NodeRef{c.to_string()}, NodeRef{"short"}});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "claims: evidence not found: invalid node id short: invalid ULID: invalid length");
  EXPECT_EQ(store().list_edges_from(b)->size(), 2u);
  // The first star opens the result of the lookup, and what is tested is the optional inside: the
  // lookup worked and found no node.
  EXPECT_FALSE(*store().get_node(verification_anchor_id(b)));

  const NodeId absent = *NodeId::parse("01HZY0A7K6C9W2N3P4Q5R6S7ZZ");
  EXPECT_EQ(commit_claim(*engine_, ws_, absent, {}).error().message(), "document not found: 01HZY0A7K6C9W2N3P4Q5R6S7ZZ");
  // Both ids are unknown here, and the workspace is the one reported: it is checked before the
  // claim.
  EXPECT_EQ(commit_claim(*engine_, *Ulid::parse("01HZY0A7K6C9W2N3P4Q5R6S7ZY"), absent, {}).error().message(),
            "workspace not found: 01HZY0A7K6C9W2N3P4Q5R6S7ZY");
}

TEST_F(CreateClaimTest, ProvenanceShowsTheBoundSpanAndNamesAnUnknownClaim) {
  const NodeId span = add_node(claims::kind::pdf_span, {{"path", "a.pdf"}, {"page", 1}, {"y0", 0.5}, {"y1", 0.75}, {"text", "Heat"}});
  auto claim = create_claim(*engine_, ws_, request("Heat decays"));
  ASSERT_TRUE(claim);
  // The claim was created without evidence, so the span in the provenance comes from this commit's
  // edge. The reference finds the span by its page range, 500 and 750 thousandths for 0.5 and
  // 0.75.
  ASSERT_TRUE(commit_claim(*engine_, ws_, *claim, {claims::evidence::PdfSpan{"a.pdf", 1, 500, 750}}));
  auto chain = get_claim_provenance(*engine_, ws_, *claim);
  ASSERT_TRUE(chain) << chain.error().message();
  ASSERT_EQ((*chain)["evidence"].size(), 1u) << chain->dump();
  EXPECT_EQ((*chain)["evidence"][0]["span"]["node_id"], span.to_string());
  EXPECT_EQ((*chain)["claim"]["text"], "Heat decays");

  const NodeId unknown = *NodeId::parse("01hzy0a7k6c9w2n3p4q5r6s7zz");
  auto missing = get_claim_provenance(*engine_, ws_, unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "claims: evidence not found: claim 01HZY0A7K6C9W2N3P4Q5R6S7ZZ");
  // The message says not found, but a tool client is told that its request was bad. Clients that
  // tell errors apart by kind see this one differently from an unknown workspace or document.
  EXPECT_EQ(missing.error().tool_error_kind(), "engine_bad_request");
}

TEST_F(CreateClaimTest, ScoringRecordsOneObservationEdgePerClaimSpanAndModel) {
  auto claim = create_claim(*engine_, ws_, request("Heat decays"));
  ASSERT_TRUE(claim);
  const NodeId span = add_node(claims::kind::pdf_span, {{"text", "The heat decays fast"}});
  const NodeId code = add_node("tamrow.code.fn", {{"canonical_path", "heat::decay"}});
  const NodeId bare = add_node(claims::kind::pdf_span, {{"page", 1}});
  std::string lower = span.to_string();
  // The cast matters because tolower is undefined for negative values, which a plain char may
  // have.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Four places for three spans: the first and the last are one span, written once in lower case
  // and once as it was printed.
  const ScoreRequest req{claim->to_string(), {lower, code.to_string(), bare.to_string(), span.to_string()}};

  FakeScorer scorer;
  auto first = score_claim_faithfulness(*engine_, ws_, req, scorer);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(scorer.calls.size(), 1u);
  // The span is the premise and the claim the hypothesis. A span without a text gives its
  // canonical path, and one with neither gives an empty premise and still keeps its place, so that
  // scores match spans by position. The repeated span is sent twice, not merged.
  EXPECT_EQ(scorer.calls[0], (std::vector<ml::NliPair>{{"The heat decays fast", "Heat decays"}, {"heat::decay", "Heat decays"},
                                                       {"", "Heat decays"}, {"The heat decays fast", "Heat decays"}}));
  ASSERT_EQ(first->observations.size(), 4u);
  // Counts observations, 4, while the store below holds 3 edges, because the repeated span shares
  // one. The number is not a measure of growth: scoring again reports on the same edges.
  EXPECT_EQ(first->edges_minted, 4u);
  EXPECT_EQ(first->observations[0].span_id, span.to_string());
  EXPECT_EQ(first->observations[0].edge_id, first->observations[3].edge_id) << "a span listed twice is one edge";
  EXPECT_EQ(store().count_workspace_edges(ws_), 3u);
  // Compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(faithfulness_result_json(FaithfulnessResult{{first->observations[0]}, 1}),
            R"({"observations":[{"span_id":")" + span.to_string() + R"(","edge_id":")" + first->observations[0].edge_id +
                R"(","score":{"entailment":0.75,"neutral":0.125,"contradiction":0.125,"label":"entailment"},"model":"fake-nli"}],"edges_minted":1})");

  auto again = score_claim_faithfulness(*engine_, ws_, req, scorer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->observations[1].edge_id, first->observations[1].edge_id);
  EXPECT_EQ(store().count_workspace_edges(ws_), 3u);
  // Another model name is enough for a new edge beside the old one, so scores of two models do not
  // overwrite each other. The mode adds a score that is no number, which JSON cannot express: it
  // has to come out as null in the answer and in the stored edge.
  FakeScorer other("other-nli", FakeScorer::Mode::NaN);
  auto nan = score_claim_faithfulness(*engine_, ws_, ScoreRequest{claim->to_string(), {span.to_string()}}, other);
  ASSERT_TRUE(nan);
  EXPECT_NE(nan->observations[0].edge_id, first->observations[0].edge_id);
  EXPECT_EQ(store().count_workspace_edges(ws_), 4u);
  EXPECT_NE(faithfulness_result_json(*nan).find(R"("entailment":null)"), std::string::npos);
  auto edges = *store().list_edges_from(*claim);
  bool stored_null = false;
  for (const auto& e : edges)
    if (e.id.to_string() == nan->observations[0].edge_id) stored_null = e.attrs["entailment"].is_null();
  EXPECT_TRUE(stored_null);

  // No spans: the scorer is still asked once.
  FakeScorer empty;
  auto none = score_claim_faithfulness(*engine_, ws_, ScoreRequest{claim->to_string(), {}}, empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(empty.calls.size(), 1u);
  EXPECT_EQ(none->edges_minted, 0u);
}

// The real entailment scorer in process, on the tiny fixture graph: each
// observation carries the score of its own span paired with the claim, as
// the scorer gives it for that pair alone, and the edge stores it.
TEST_F(CreateClaimTest, ScoringWithTheOnnxScorerKeepsEachScoreWithItsSpan) {
  // The runtime is a library that may be missing on the machine; the test is then skipped and not
  // failed.
  if (auto rt = ml::load_ort_runtime(ml::ort_library_path()); !rt) GTEST_SKIP() << "no ONNX Runtime: " << rt.error().message();
  const sfs::path fixtures = sfs::path(TAMROW_ML_FIXTURES) / "nli-tiny";
  auto scorer = ml::build_onnx_nli_scorer(fixtures / "tokenizer.json", fixtures / "float.onnx");
  ASSERT_TRUE(scorer) << scorer.error().message();

  auto claim = create_claim(*engine_, ws_, request("cat on the mat"));
  ASSERT_TRUE(claim);
  const NodeId cat = add_node(claims::kind::pdf_span, {{"text", "the cat sat on the mat"}});
  const NodeId dog = add_node(claims::kind::pdf_span, {{"text", "a dog runs in the park"}});
  // The dog span is listed first although it was stored second, so scores handed out in the order
  // of storing, or swapped, would land on the wrong span.
  auto scored = score_claim_faithfulness(*engine_, ws_, ScoreRequest{claim->to_string(), {dog.to_string(), cat.to_string()}},
                                         **scorer);
  ASSERT_TRUE(scored) << scored.error().message();
  ASSERT_EQ(scored->observations.size(), 2u);
  EXPECT_EQ(scored->edges_minted, 2u);

  // The cat pair's scores as the reference implementation computed them.
  json expected;
  std::ifstream(fixtures / "expected.json") >> expected;
  // Stays null if no case is named batch. Reading a number out of null throws in nlohmann's JSON,
  // so a changed fixture file fails the test and does not pass it unnoticed.
  json want;
  for (const auto& c : expected["cases"])
    if (c["name"] == "batch") want = c["scores"][0];
  ASSERT_EQ(expected["cases"][0]["pairs"][0]["premise"], "the cat sat on the mat");
  const auto& cat_obs = scored->observations[1];
  EXPECT_EQ(cat_obs.span_id, cat.to_string());
  EXPECT_EQ(cat_obs.model, "cross-encoder/nli-deberta-v3-base");
  EXPECT_NEAR(cat_obs.score.entailment, want["entailment"].get<double>(), 2e-6);
  EXPECT_NEAR(cat_obs.score.contradiction, want["contradiction"].get<double>(), 2e-6);
  EXPECT_EQ(cat_obs.score.label, want["label"].get<std::string>());

  const std::vector<ml::NliPair> dog_pair = {{"a dog runs in the park", "cat on the mat"}};
  auto alone = (*scorer)->score(dog_pair);
  ASSERT_TRUE(alone && alone->size() == 1u);
  const auto& dog_obs = scored->observations[0];
  EXPECT_EQ(dog_obs.span_id, dog.to_string());
  EXPECT_NEAR(dog_obs.score.entailment, (*alone)[0].entailment, 2e-6);
  EXPECT_NEAR(dog_obs.score.neutral, (*alone)[0].neutral, 2e-6);
  // The two scores must differ by more than 1e-4, fifty times the tolerance of 2e-6 used above.
  // Without that gap, mixed-up scores could pass the comparisons.
  EXPECT_GT(std::abs(dog_obs.score.entailment - cat_obs.score.entailment), 1e-4) << "the two pairs must score apart";

  const auto edges = store().list_edges_from(*claim);
  ASSERT_TRUE(edges);
  int stored = 0;
  for (const auto& e : *edges) {
    if (e.id.to_string() != cat_obs.edge_id) continue;
    ++stored;
    EXPECT_NEAR(e.attrs["entailment"].get<double>(), cat_obs.score.entailment, 1e-6);
  }
  // Shows that the loop met the edge. If no edge had the reported id, the comparison inside would
  // never run and the test would pass without it.
  EXPECT_EQ(stored, 1);
}

TEST_F(CreateClaimTest, ScoringFailuresWriteNothing) {
  auto claim = create_claim(*engine_, ws_, request("Heat decays"));
  ASSERT_TRUE(claim);
  const NodeId span = add_node(claims::kind::pdf_span, {{"text", "s"}});
  const NodeId thing = add_node("test.thing", {{"text", "Heat"}});
  // The same span twice makes two pairs, so the scorer that leaves out one score answers with one,
  // and the message can name both numbers.
  const ScoreRequest req{claim->to_string(), {span.to_string(), span.to_string()}};

  FakeScorer short_answer("fake-nli", FakeScorer::Mode::Short);
  auto mismatch = score_claim_faithfulness(*engine_, ws_, req, short_answer);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "ml worker: protocol violation: expected 2 scores, got 1");
  FakeScorer failing("fake-nli", FakeScorer::Mode::Fail);
  EXPECT_EQ(score_claim_faithfulness(*engine_, ws_, req, failing).error().kind(), EngineErrorKind::Ml);
  EXPECT_EQ(store().count_workspace_edges(ws_), 0u);

  // One scorer for all the refused requests below, so its empty call list at the end speaks for
  // every one of them.
  FakeScorer scorer;
  // A node with a text that is no claim is not scored as one.
  EXPECT_EQ(score_claim_faithfulness(*engine_, ws_, ScoreRequest{thing.to_string(), {}}, scorer).error().message(),
            "claim not found: " + thing.to_string() + " is a test.thing node");
  EXPECT_EQ(score_claim_faithfulness(*engine_, ws_, ScoreRequest{claim->to_string(), {thing.to_string()}}, scorer)
                .error()
                .message(),
            "span not found: " + thing.to_string() + " is a test.thing node");
  EXPECT_EQ(score_claim_faithfulness(*engine_, ws_, ScoreRequest{"x", {}}, scorer).error().message(),
            "bad request: claim_id: invalid ULID: invalid length");
  EXPECT_EQ(score_claim_faithfulness(*engine_, ws_, ScoreRequest{claim->to_string(), {"y"}}, scorer).error().message(),
            "bad request: span_id y: invalid ULID: invalid length");
  EXPECT_TRUE(scorer.calls.empty()) << "every check comes before the model";
}

TEST_F(CreateClaimTest, FindingsAreIdentifiedByAgentAndCoordinatesAndRefuseContradictingRepeats) {
  auto claim = create_claim(*engine_, ws_, request("By lemma 4, the bound holds."));
  ASSERT_TRUE(claim);
  const NodeId span = add_node(claims::kind::pdf_span, {{"text", "Table 2"}});
  claims::RegisterFindingRequest f;
  f.agent = "reviewer/1";
  f.explanation = "Lemma 4 table";
  f.severity = claims::FindingSeverity::Warning;
  // The coordinates are a list and part of the finding's identity together with the agent; the end
  // of the test swaps these two and gets another finding.
  f.evidence_coords = {{claims::EvidenceCoordKind::Page, "3"}, {claims::EvidenceCoordKind::Line, "12"}};
  f.claim_id = claim->to_string();
  f.span_ids = {span.to_string()};
  f.rule_id = "R1";

  auto first = record_finding(*engine_, ws_, f);
  ASSERT_TRUE(first) << first.error().message();
  // One edge to the span, one to the claim and one for the rule id.
  EXPECT_EQ(first->edges_minted, 3u);
  EXPECT_EQ(first->l4.status, claims::L4Status::Consistent);
  auto again = record_finding(*engine_, ws_, f);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->finding_id, first->finding_id);
  // Here the number counts new edges, so a repeat gives 0, unlike commit_claim, which counts its
  // edges again.
  EXPECT_EQ(again->edges_minted, 0u);
  const auto id = *NodeId::parse(first->finding_id);
  auto edges = *store().list_edges_from(id);
  ASSERT_EQ(edges.size(), 3u);
  for (const auto& e : edges)
    if (e.kind.text() == "tamrow.finding.acknowledged_rule") {
      EXPECT_EQ(e.targets, std::vector<NodeId>{id}) << "the acknowledgement is a self-edge";
      EXPECT_EQ(e.attrs, (json{{"registry_resolved", false}, {"rule_id", "R1"}}));
    }
  // The opening {"finding_id":" has 15 characters, and 25 of the id's 26 make up the 40 compared.
  EXPECT_EQ(finding_response_json(*first).substr(0, 40), R"({"finding_id":")" + first->finding_id.substr(0, 25));

  // Each change leaves the agent and the coordinates alone, so the request still names the stored
  // finding but disagrees with it in one field. It is refused, not merged or overwritten, and the
  // message names both the finding and the field. Taking the rule id away counts as a disagreement
  // too.
  for (const auto& [field, change] : std::vector<std::pair<std::string, std::function<void(claims::RegisterFindingRequest&)>>>{
           {"severity", [](auto& r) { r.severity = claims::FindingSeverity::Critical; }},
           {"explanation", [](auto& r) { r.explanation = "Lemma 5"; }},
           {"rule_id", [](auto& r) { r.rule_id.reset(); }}}) {
    auto changed = f;
    change(changed);
    auto refused = record_finding(*engine_, ws_, changed);
    ASSERT_FALSE(refused) << field;
    EXPECT_EQ(refused.error().kind(), EngineErrorKind::BadRequest);
    EXPECT_NE(refused.error().message().find(first->finding_id), std::string::npos) << refused.error().message();
    EXPECT_NE(refused.error().message().find(field), std::string::npos) << refused.error().message();
  }
  auto reordered = f;
  std::swap(reordered.evidence_coords[0], reordered.evidence_coords[1]);
  auto other = record_finding(*engine_, ws_, reordered);
  ASSERT_TRUE(other);
  EXPECT_NE(other->finding_id, first->finding_id);
}

// The request starts with several faults and they are mended one at a time; the message moves on
// to the next check each time: coordinates present, claim id readable, span ids readable, claim in
// the workspace.
TEST_F(CreateClaimTest, FindingFailuresComeInTheirOrder) {
  claims::RegisterFindingRequest f;
  f.agent = "a";
  f.explanation = "e";
  f.claim_id = "bad";
  f.span_ids = {"worse"};
  EXPECT_EQ(record_finding(*engine_, ws_, f).error().message(),
            "bad request: evidence_coords must contain at least one entry");
  f.evidence_coords = {{claims::EvidenceCoordKind::Page, "1"}};
  EXPECT_EQ(record_finding(*engine_, ws_, f).error().message(), "bad request: bad claim_id `bad`: invalid ULID: invalid length");
  f.claim_id = "01hzy0a7k6c9w2n3p4q5r6s7zz";
  EXPECT_EQ(record_finding(*engine_, ws_, f).error().message(), "bad request: bad span_id `worse`: invalid ULID: invalid length");
  f.span_ids.clear();
  auto missing = record_finding(*engine_, ws_, f);
  ASSERT_FALSE(missing);
  // A claim id that is well formed but absent is a bad request here, since it is a field of the
  // finding and not the thing asked for.
  EXPECT_EQ(missing.error().message(), "bad request: claim_id `01HZY0A7K6C9W2N3P4Q5R6S7ZZ` does not resolve in workspace");
  EXPECT_EQ(missing.error().tool_error_kind(), "engine_bad_request");
  EXPECT_EQ(store().count_workspace_nodes(ws_), 0u);
  // The request still names the absent claim, so the unknown workspace is seen to be reported
  // before the claim is looked up.
  EXPECT_EQ(record_finding(*engine_, *Ulid::parse("01HZY0A7K6C9W2N3P4Q5R6S7ZY"), f).error().message(),
            "workspace not found: 01HZY0A7K6C9W2N3P4Q5R6S7ZY");
}

TEST_F(CreateClaimTest, AttestationsAreIdentifiedByTheSetOfScopeNodes) {
  const NodeId a = add_node("test.thing", {{"n", 1}});
  const NodeId b = add_node("test.thing", {{"n", 2}});
  std::string lower_a = a.to_string();
  for (char& c : lower_a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  claims::RegisterNoFindingsRequest first{"scanner", "section 2", {lower_a, b.to_string(), b.to_string()}};
  auto one = record_no_findings(*engine_, ws_, first);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->edges_minted, 2u) << "a repeated scope id is one edge";
  // Both requests come down to the set of a and b: order, repeats and letter case do not count,
  // and neither does the summary, which differs here.
  claims::RegisterNoFindingsRequest second{"scanner", "other words", {b.to_string(), a.to_string(), b.to_string()}};
  auto two = record_no_findings(*engine_, ws_, second);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->attestation_id, one->attestation_id);
  EXPECT_EQ(two->edges_minted, 0u);
  auto node = *store().get_node(*NodeId::parse(one->attestation_id));
  // The first summary stays and the second is dropped without an error. A finding repeated with
  // other words is refused instead.
  EXPECT_EQ(node->attrs["scope_summary"], "section 2");
  EXPECT_EQ(no_findings_response_json(*two), R"({"attestation_id":")" + one->attestation_id + R"(","edges_minted":0})");

  claims::RegisterNoFindingsRequest empty{"scanner", "nothing", {}};
  auto none = record_no_findings(*engine_, ws_, empty);
  ASSERT_TRUE(none);
  // With no scope the id depends on the workspace and the agent alone, over an empty list. An
  // agent therefore has one such attestation per workspace, whatever summary it gives.
  EXPECT_EQ(none->attestation_id,
            hypergraph::derive_node_id("no_findings_attestation::" + ws_.to_string() + "::scanner", "[]").to_string());
  claims::RegisterNoFindingsRequest bad{"scanner", "x", {"zz"}};
  EXPECT_EQ(record_no_findings(*engine_, ws_, bad).error().message(),
            "bad request: bad scope_node_id `zz`: invalid ULID: invalid length");
}

}  // namespace
}  // namespace tamrow::daemon
