/*
 * Exercises HypergraphStore against a real SQLite file in a temporary directory: round trips,
 * append-only rules, list filters, batches, unreadable rows, locking and write-ahead logging. The
 * fixture makes records through the hashing functions and hands them to the store, then tests read
 * them back through the store or through a second connection to the same file. That second
 * connection also plants rows and triggers the store would not write itself. Migration must run
 * before any record is stored, so both SetUp methods end with it. WalStoreTest repeats the setup
 * with the log switched on and adds tests of log copying, concurrent reads and open inserts.
 */
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>

namespace tamrow::hypergraph {
namespace {

using nlohmann::json;

const Ulid kWs1 = *Ulid::parse("01HZX0000000000000000000W1");
const Ulid kWs2 = *Ulid::parse("01HZX0000000000000000000W2");
const Ulid kAgent = *Ulid::parse("01HZX0000000000000000000A1");
// Fixed ids let edges name nodes that a test never stores, since the store does not require either
// end of an edge to exist.
const NodeId kN1 = *NodeId::parse("01HZX0000000000000000000N1");
const NodeId kN2 = *NodeId::parse("01HZX0000000000000000000N2");
const NodeId kN3 = *NodeId::parse("01HZX0000000000000000000N3");

// Gives each test a fresh database file, an open-world registry and a migrated store. GoogleTest
// builds a new fixture object per test, so no rows carry over.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store takes over this connection; other connections to the file come from further
    // open_db calls.
    store_ = std::make_unique<HypergraphStore>(open_db());
    ASSERT_TRUE(migrate_hypergraph_schema(*store_));
  }

  // Opens a new connection to the same file on each call. The create mode matters for the first
  // call, when the file does not exist yet.
  sqlite::Db open_db() {
    auto db = sqlite::Db::open(dir_ / "graph.db", sqlite::OpenMode::ReadWriteCreate);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(db);
    return std::move(*db);
  }

  // Builds a hashed record without storing it. With no id given, hashing makes a fresh one, so
  // repeated calls do not collide; created_at is fixed at 100.
  Node node(const char* kind, json attrs, Ulid ws = kWs1, std::optional<NodeId> id = std::nullopt) {
    auto made = hash_node_content(NodeDraft{id, ws, *SchemaKind::make(kind), {0, 1}, std::move(attrs), {}, kAgent, 100},
                                  registry_);
    EXPECT_TRUE(made);
    return *made;
  }

  // The id is always fresh, so a test that wants a clash must overwrite it afterwards. The
  // attributes and the time 200 are fixed, and tests compare against them.
  Edge edge(const char* kind, NodeId source, std::vector<NodeId> targets, Ulid ws = kWs1) {
    auto made = hash_edge_content(
        EdgeDraft{std::nullopt, ws, *SchemaKind::make(kind), {0, 1}, source, std::move(targets),
                  json::parse(R"({"w":1.5})"), kAgent, 200},
        registry_);
    EXPECT_TRUE(made);
    return *made;
  }

  // Runs raw SQL on a second connection, as any other program could.
  sqlite::SqlStatus exec_raw(const std::string& sql) {
    auto db = open_db();
    return db.exec(sql);
  }

  // Declared before store_ and therefore destroyed after it, so the store lets go of its
  // connection while the directory still exists.
  testing::TempDir dir_;
  // Open-world, so tests may use any well-formed kind without registering it.
  SchemaRegistry registry_{true};
  std::unique_ptr<HypergraphStore> store_;
};

TEST_F(StoreTest, MigrationIsIdempotent) {
  // SetUp has already migrated once; a second run must succeed and add no duplicate objects.
  ASSERT_TRUE(migrate_hypergraph_schema(*store_));
  auto db = open_db();
  // Names starting with sqlite_ are left out because SQLite creates those itself, such as
  // automatic indexes for unique keys. The six triggers are an update and a delete guard for each
  // of the three tables.
  auto st = db.prepare("SELECT type, count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' GROUP BY type ORDER BY type");
  ASSERT_TRUE(st);
  std::vector<std::pair<std::string, int64_t>> counts;
  while (*st->step() == sqlite::StepResult::Row) counts.emplace_back(st->column_text(0), st->column_int64(1));
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, int64_t>>{{"index", 8}, {"table", 3}, {"trigger", 6}}));
}

TEST_F(StoreTest, NodesRoundTripExactly) {
  Node stored = node("tamrow.claim", json::parse(R"({"z":[1,2.0,{"b":null,"a":"é"}],"a":-3})"));
  // Set after hashing, so content_hash does not cover it. The store must keep the hash it was
  // given alongside the changed i18n.
  stored.i18n["fr"] = "affirmation";
  ASSERT_TRUE(store_->insert_node(stored));
  auto back = store_->get_node(stored.id);
  ASSERT_TRUE(back);
  // Two layers: the outer result says whether the read worked, the inner optional whether the node
  // exists.
  ASSERT_TRUE(back->has_value());
  const Node& n = **back;
  EXPECT_EQ(n.id, stored.id);
  EXPECT_EQ(n.workspace_id, kWs1);
  EXPECT_EQ(n.kind, stored.kind);
  EXPECT_EQ(n.schema_version, (SchemaVersion{0, 1}));
  EXPECT_EQ(n.attrs, stored.attrs);
  EXPECT_EQ(n.i18n, stored.i18n);
  EXPECT_EQ(n.content_hash, stored.content_hash);
  EXPECT_EQ(n.created_at, 100);
  EXPECT_EQ(n.created_by, kAgent);

  auto missing = store_->get_node(kN3);
  // An absent node is a successful read with an empty optional, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(StoreTest, TriggersRefuseUpdateAndDelete) {
  // SQLite triggers fire per row, so all three tables need a row first; on empty tables the
  // statements below would succeed and prove nothing. The edge with one target fills both edges
  // and edge_targets.
  ASSERT_TRUE(store_->insert_node(node("a.b", json::object(), kWs1, kN1)));
  ASSERT_TRUE(store_->insert_edge(edge("a.e", kN1, {kN2})));
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"UPDATE nodes SET kind = 'x.y'", "append-only: nodes cannot be updated"},
      {"DELETE FROM nodes", "append-only: nodes cannot be deleted"},
      {"UPDATE edges SET kind = 'x.y'", "append-only: edges cannot be updated"},
      {"DELETE FROM edges", "append-only: edges cannot be deleted"},
      {"UPDATE edge_targets SET target_index = 5", "append-only: edge_targets cannot be updated"},
      {"DELETE FROM edge_targets", "append-only: edge_targets cannot be deleted"},
  };
  for (const auto& c : cases) {
    auto result = exec_raw(c.sql);
    ASSERT_FALSE(result) << c.sql;
    // A trigger that aborts is reported by SQLite as a constraint failure, with the trigger's own
    // text as the message.
    EXPECT_TRUE(result.error().is_constraint()) << c.sql;
    EXPECT_EQ(result.error().message, c.message);
  }
  // The refused statements must also have left the rows as they were.
  auto back = store_->get_node(kN1);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->kind.text(), "a.b");
  auto edges = store_->list_edges_from(kN1);
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), 1u);
  EXPECT_EQ((*edges)[0].targets, std::vector<NodeId>{kN2});
}

TEST_F(StoreTest, DuplicateIdIsAnAppendOnlyViolation) {
  ASSERT_TRUE(store_->insert_node(node("a.b", json::parse(R"({"v":1})"), kWs1, kN1)));
  // Same id but other attributes, so the final read can tell which of the two was kept.
  auto again = store_->insert_node(node("a.b", json::parse(R"({"v":2})"), kWs1, kN1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HypergraphError::Kind::AppendOnlyViolation);
  EXPECT_EQ(again.error().text(), "append-only invariant violated: UNIQUE constraint failed: nodes.id");
  auto back = store_->get_node(kN1);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->attrs, json::parse(R"({"v":1})"));

  // A duplicate edge is rolled back whole: no extra target rows appear.
  Edge first = edge("a.e", kN1, {kN2});
  ASSERT_TRUE(store_->insert_edge(first));
  Edge clash = edge("a.e", kN3, {kN2, kN3});
  // Reusing the stored id makes the edge row collide, while the targets differ from those of the
  // first edge.
  clash.id = first.id;
  auto refused = store_->insert_edge(clash);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HypergraphError::Kind::AppendOnlyViolation);
  // Only the refused edge names kN3 as a target, so a hit here would mean its target rows outlived
  // the failed insert.
  auto to_n3 = store_->list_edges_to(kN3);
  ASSERT_TRUE(to_n3);
  EXPECT_TRUE(to_n3->empty());
}

TEST_F(StoreTest, EdgeTargetsKeepTheirOrder) {
  // Source and targets need not exist as nodes.
  Edge three = edge("a.e", kN1, {kN3, kN1, kN2});
  // An edge without targets has no rows in edge_targets; a listing built on an inner join with
  // that table would lose it.
  Edge none = edge("a.e", kN1, {});
  ASSERT_TRUE(store_->insert_edge(three));
  ASSERT_TRUE(store_->insert_edge(none));
  auto db = open_db();
  // Read directly from the table to pin the stored form: target_index starts at 0 and follows the
  // position in the vector, not the order of the ids.
  auto st = db.prepare("SELECT target_id, target_index FROM edge_targets WHERE edge_id = ?1 ORDER BY target_index");
  ASSERT_TRUE(st && st->bind_text(1, three.id.to_string()));
  std::vector<std::pair<std::string, int64_t>> rows;
  while (*st->step() == sqlite::StepResult::Row) rows.emplace_back(st->column_text(0), st->column_int64(1));
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, int64_t>>{
                      {kN3.to_string(), 0}, {kN1.to_string(), 1}, {kN2.to_string(), 2}}));

  auto from = store_->list_edges_from(kN1);
  ASSERT_TRUE(from);
  ASSERT_EQ(from->size(), 2u);
  // The test does not assume which of the two edges comes first, so it tells them apart by id.
  for (const auto& e : *from) {
    if (e.id == three.id) {
      EXPECT_EQ(e.targets, three.targets);
      EXPECT_EQ(e.attrs, json::parse(R"({"w":1.5})"));
      EXPECT_EQ(e.content_hash, three.content_hash);
      EXPECT_EQ(e.created_at, 200);
    } else {
      EXPECT_EQ(e.id, none.id);
      EXPECT_TRUE(e.targets.empty());
    }
  }
}

TEST_F(StoreTest, ListsFilterAsDocumented) {
  // Each of the other two nodes misses in one respect: b has the right kind in the wrong
  // workspace, c the wrong kind in the right workspace.
  Node a = node("a.b", json::object(), kWs1);
  Node b = node("a.b", json::object(), kWs2);
  Node c = node("a.c", json::object(), kWs1);
  for (const auto* n : {&a, &b, &c}) ASSERT_TRUE(store_->insert_node(*n));
  auto by_kind = store_->list_nodes_by_kind(kWs1, *SchemaKind::make("a.b"));
  ASSERT_TRUE(by_kind);
  ASSERT_EQ(by_kind->size(), 1u);
  EXPECT_EQ((*by_kind)[0].id, a.id);
  // Lookup by id takes no workspace, so a node of kWs2 is found as well.
  auto other_ws = store_->get_node(b.id);
  ASSERT_TRUE(other_ws && other_ws->has_value());

  // An edge naming a node twice among its targets is listed once.
  Edge twice = edge("a.e", kN1, {kN2, kN2});
  Edge elsewhere = edge("a.e", kN3, {kN2}, kWs2);
  ASSERT_TRUE(store_->insert_edge(twice));
  ASSERT_TRUE(store_->insert_edge(elsewhere));
  // This listing crosses workspaces, so both edges count. Joining on target rows without removing
  // repeats would give 3, because the first edge has two rows for kN2.
  auto to = store_->list_edges_to(kN2);
  ASSERT_TRUE(to);
  EXPECT_EQ(to->size(), 2u);
  auto edges_ws1 = store_->list_edges_by_kind(kWs1, *SchemaKind::make("a.e"));
  ASSERT_TRUE(edges_ws1);
  ASSERT_EQ(edges_ws1->size(), 1u);
  // Listing the edge once must not shorten its target list: both mentions of kN2 come back.
  EXPECT_EQ((*edges_ws1)[0].targets, (std::vector<NodeId>{kN2, kN2}));
}

TEST_F(StoreTest, UnreadableRowsAreErrors) {
  struct Case {
    const char* id;
    const char* i18n;
    const char* version;
    const char* kind;
    // Empty means the message is not pinned, and only the error kind Json is checked; that text
    // comes from the JSON parser.
    std::string error;
  };
  const Case cases[] = {
      {"01HZX0000000000000000000R1", "[]", "0.1", "a.b", "serde error: invalid type: sequence, expected a map"},
      {"01HZX0000000000000000000R2", "{}", "1", "a.b", "storage error: invalid schema_version: 1"},
      {"01HZX0000000000000000000R3", "{}", "0.1", "ab", "schema kind 'ab' is malformed; expected 'namespace.local-name'"},
      {"01HZX0000000000000000000R4", "{x", "0.1", "a.b", ""},
  };
  for (const auto& c : cases) {
    // Written past the store, since its own records always carry a parsed kind and version.
    // Doubled braces give a literal empty object for attrs. The kind, version and i18n columns
    // take the case's values, so each row has one broken column.
    ASSERT_TRUE(exec_raw(fmt::format(
        "INSERT INTO nodes VALUES ('{}', '{}', '{}', '{}', '{{}}', '{}', 'h', 1, '{}')", c.id,
        kWs1.to_string(), c.kind, c.version, c.i18n, kAgent.to_string())));
    auto read = store_->get_node(*NodeId::parse(c.id));
    ASSERT_FALSE(read) << c.id;
    if (!c.error.empty()) EXPECT_EQ(read.error().text(), c.error);
    else EXPECT_EQ(read.error().kind, HypergraphError::Kind::Json) << read.error().text();
  }
  // Three of the planted rows have kind a.b. An unreadable row fails the whole list instead of
  // being silently skipped.
  auto list = store_->list_nodes_by_kind(kWs1, *SchemaKind::make("a.b"));
  EXPECT_FALSE(list);
}

TEST_F(StoreTest, StoredHashIsNotRecomputed) {
  // The hash column holds text that cannot be a digest, beside readable attributes. Reading must
  // return it as stored, so a caller who wants the hash verified has to compute it separately.
  ASSERT_TRUE(exec_raw(fmt::format(
      "INSERT INTO nodes VALUES ('{}', '{}', 'a.b', '0.1', '{{\"x\":1}}', '{{}}', 'not-a-hash', 7, '{}')",
      kN1.to_string(), kWs1.to_string(), kAgent.to_string())));
  auto read = store_->get_node(kN1);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->content_hash, "not-a-hash");
}

TEST_F(StoreTest, NodeWithEdgesReadsTheNodeAndItsOutgoingEdgesOnly) {
  const Node claim = node("a.b", json::parse(R"({"text":"x"})"), kWs1, kN1);
  ASSERT_TRUE(store_->insert_node(claim));
  // Names its own source among the targets, which must not make it appear twice in the result.
  Edge ordered = edge("a.e", kN1, {kN3, kN1, kN2});
  Edge empty = edge("a.f", kN1, {});
  // Points at kN1 but starts from kN2, so it must stay out of the result.
  Edge incoming = edge("a.e", kN2, {kN1});
  for (const auto& e : {ordered, empty, incoming}) ASSERT_TRUE(store_->insert_edge(e));

  auto read = store_->get_node_with_edges(kN1);
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->node.id, claim.id);
  EXPECT_EQ((*read)->node.attrs, claim.attrs);
  EXPECT_EQ((*read)->node.content_hash, claim.content_hash);
  auto listed = store_->list_edges_from(kN1);
  ASSERT_TRUE(listed);
  ASSERT_EQ((*read)->edges.size(), 2u);
  ASSERT_EQ(listed->size(), 2u);
  // Compared position by position: both reads must return the edges in the same order, not merely
  // the same set.
  for (std::size_t i = 0; i < listed->size(); ++i) {
    EXPECT_EQ((*read)->edges[i].id, (*listed)[i].id);
    EXPECT_EQ((*read)->edges[i].targets, (*listed)[i].targets);
    EXPECT_EQ((*read)->edges[i].attrs, (*listed)[i].attrs);
  }

  // An edge's source need not be a stored node: without the node there is
  // nothing to read, edges or not.
  auto absent = store_->get_node_with_edges(kN2);
  // kN2 is the source of the incoming edge above but was never stored as a node, so the read
  // succeeds and is empty.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // The read leaves nothing open: a later edge is seen by the next read.
  ASSERT_TRUE(store_->insert_edge(edge("a.g", kN1, {kN2})));
  auto again = store_->get_node_with_edges(kN1);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->edges.size(), 3u);
}

TEST_F(StoreTest, DatabaseFailureInGetNodeIsNotAbsence) {
  // A busy or broken database must never make a stored node read as absent.
  ASSERT_TRUE(store_->insert_node(node("a.b", json::object(), kWs1, kN1)));
  auto db = open_db();
  // Holds the lock on a connection of its own until the rollback below, so the second store meets
  // a locked file.
  ASSERT_TRUE(db.exec("BEGIN EXCLUSIVE"));
  // Needs no migration, because SetUp has already created the tables in this file.
  auto busy_store = HypergraphStore(open_db());
  auto busy = busy_store.get_node(kN1);
  // Without WAL an exclusive writer blocks readers; with no busy timeout the
  // read fails at once.
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, HypergraphError::Kind::Storage);
  // The combined read must report the lock in the same way, not return an empty optional.
  auto busy_with_edges = busy_store.get_node_with_edges(kN1);
  ASSERT_FALSE(busy_with_edges);
  EXPECT_EQ(busy_with_edges.error().kind, HypergraphError::Kind::Storage);
  ASSERT_TRUE(db.exec("ROLLBACK"));

  // A database that was never migrated: the missing table must surface as a storage error, since
  // an empty optional would claim that the node does not exist.
  auto empty_db = sqlite::Db::open(dir_ / "empty.db", sqlite::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(empty_db);
  HypergraphStore no_tables(std::move(*empty_db));
  auto missing_table = no_tables.get_node(kN1);
  ASSERT_FALSE(missing_table);
  EXPECT_EQ(missing_table.error().text(), "storage error: no such table: nodes");
}

// In write-ahead-log mode the commits leave copying the log back to the
// store's own thread, and copy it back themselves only once it has grown
// past the in-commit limit: the log file then never grows much beyond it.
class WalStoreTest : public StoreTest {
 protected:
  // Replaces the base SetUp rather than calling it, so that the log is on before the store gets
  // the connection and migrates.
  void SetUp() override {
    auto db = open_db();
    // The journal mode is stored in the database file, so connections opened later use the log
    // too. The synchronous setting belongs to this connection alone, which is the one the store
    // receives.
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
    store_ = std::make_unique<HypergraphStore>(std::move(db));
    ASSERT_TRUE(migrate_hypergraph_schema(*store_));
  }

  // One insert_node call per node, so each is a separate commit. The 600 characters of text make
  // the log and the tables grow quickly.
  void write_nodes(int count) {
    for (int i = 0; i < count; ++i) {
      const Node n = node("test.thing", {{"n", i}, {"text", std::string(600, 'x')}});
      ASSERT_TRUE(store_->insert_node(n));
    }
  }

  std::uintmax_t log_bytes() { return std::filesystem::file_size(dir_ / "graph.db-wal"); }
};

TEST_F(WalStoreTest, ACommitCopiesBackOnlyALogPastTheInCommitLimit) {
  // The first number is the log size in pages that starts a background copy, here out of reach;
  // the second is the size past which a commit copies the log back itself.
  store_->set_checkpoint_pages(1 << 30, 20);  // no background copy
  // A commit adds at least one page to the log, so without copying back 120 commits would need at
  // least 120 * 4120 = 494400 bytes. The bound below is 40 * 4120 = 164800, counting a 24-byte
  // header with each 4096-byte page.
  write_nodes(120);
  // A log copied back is written again from its start: its file holds at
  // most the limit and the pages of one more commit.
  EXPECT_LT(log_bytes(), 40u * (4096 + 24));
  EXPECT_EQ(store_->count_workspace_nodes(kWs1), 120u);
}

TEST_F(WalStoreTest, BackgroundCopiesLeaveEveryRowToReadersOfTheFile) {
  // The reverse setting: background copies start early and the in-commit limit is out of reach, so
  // copying during the writes is left to the store's thread.
  store_->set_checkpoint_pages(4, 1 << 30);
  write_nodes(300);
  EXPECT_EQ(store_->count_workspace_nodes(kWs1), 300u);
  store_.reset();  // stops the copying thread
  // A new connection, opened once the store is gone, shows that the rows are in the database
  // itself and do not depend on the store's state.
  auto db = open_db();
  auto st = db.prepare("SELECT COUNT(*) FROM nodes");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_int64(0), 300);
}

// Reads beside a log run on read connections of their own: each still sees
// every commit made before it, from any thread, while others write.
TEST_F(WalStoreTest, ReadsOnTheirOwnConnectionsSeeEveryEarlierCommit) {
  constexpr int kThreads = 6, kEach = 40;
  // The threads count failures here instead of asserting, and the total is checked once after they
  // have joined. One round can add up to three.
  std::atomic<int> unseen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // No id is passed, so each node gets a fresh one and the threads never write the same
        // record.
        const Node n = node("test.thing", {{"t", t}, {"i", i}});
        // The edge runs from the node to itself, so the node has exactly one outgoing edge
        // whatever the other threads do.
        const auto edge_made = edge("test.link", n.id, {n.id});
        if (!store_->insert_node(n) || !store_->insert_edge(edge_made)) ++unseen;
        // Read straight after the write in the same thread; a read connection still looking at an
        // older snapshot would miss the node.
        auto found = store_->get_node(n.id);
        auto edges = store_->list_edges_from(n.id);
        if (!found || !*found || (*found)->attrs != n.attrs || !edges || edges->size() != 1) ++unseen;
        // Node and edge must also be visible together through the combined read, and the edge must
        // be the one just made.
        auto both = store_->get_node_with_edges(n.id);
        if (!both || !*both || (*both)->node.attrs != n.attrs || (*both)->edges.size() != 1 ||
            (*both)->edges[0].id != edge_made.id)
          ++unseen;
      }
    });
  // The threads use this fixture and the counter by reference, so they must finish before either
  // is read or destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(unseen.load(), 0);
  // 6 threads with 40 rounds each leave 240 nodes, and the same number of edges.
  EXPECT_EQ(store_->count_workspace_nodes(kWs1), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(store_->count_workspace_edges(kWs1), static_cast<std::uint64_t>(kThreads * kEach));
}

// An insert left open is seen by no other connection; dropped, it leaves
// nothing and the store takes the next write; committed, it is all there.
TEST_F(WalStoreTest, AnOpenInsertIsSeenOnlyOnceCommittedAndDroppedLeavesNothing) {
  const std::vector<Node> nodes = {node("test.a", json{{"n", 1}}, kWs1, kN1), node("test.a", json{{"n", 2}}, kWs1, kN2)};
  const std::vector<Edge> edges = {edge("test.e", kN1, {kN2})};
  // Opens a new connection on each call, so it sees only committed rows. If the statement cannot
  // be prepared it returns -1, which matches neither expected count.
  auto rows_seen_elsewhere = [&] {
    auto db = open_db();
    auto st = db.prepare("SELECT (SELECT COUNT(*) FROM nodes) + (SELECT COUNT(*) FROM edges)");
    EXPECT_TRUE(st && st->step());
    return st ? st->column_int64(0) : -1;
  };
  // The dropped round has to come first: it must leave the ids unused and the store writable for
  // the committed round, which inserts the same records.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    {
      // The handle lives only in this inner block. Leaving the block without a commit discards the
      // insert, and the counts after it see the final state.
      auto open = store_->begin_insert_ignoring_existing(nodes, edges);
      ASSERT_TRUE(open) << open.error().text();
      EXPECT_EQ(rows_seen_elsewhere(), 0);
      if (commit) ASSERT_TRUE(open->commit());
    }
    // After the commit the sum is 3: two nodes and one edge.
    EXPECT_EQ(rows_seen_elsewhere(), commit ? 3 : 0);
    EXPECT_EQ(store_->count_workspace_nodes(kWs1), commit ? 2u : 0u);
    EXPECT_EQ(store_->count_workspace_edges(kWs1), commit ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tamrow::hypergraph

namespace tamrow::hypergraph {
namespace {

TEST_F(StoreTest, CountsSeeOnlyTheirWorkspace) {
  EXPECT_EQ(store_->count_workspace_nodes(kWs1), 0u);
  EXPECT_EQ(store_->count_workspace_edges(kWs1), 0u);
  ASSERT_TRUE(store_->insert_node(node("test.a", json{{"n", 1}}, kWs1, kN1)));
  ASSERT_TRUE(store_->insert_node(node("test.a", json{{"n", 2}}, kWs1, kN2)));
  ASSERT_TRUE(store_->insert_node(node("test.a", json{{"n", 3}}, kWs2, kN3)));
  // The edge belongs to kWs2 although its source and target were stored in kWs1. It is counted by
  // its own workspace, not by that of its ends.
  ASSERT_TRUE(store_->insert_edge(edge("test.e", kN1, {kN2}, kWs2)));
  EXPECT_EQ(store_->count_workspace_nodes(kWs1), 2u);
  EXPECT_EQ(store_->count_workspace_nodes(kWs2), 1u);
  EXPECT_EQ(store_->count_workspace_edges(kWs1), 0u);
  EXPECT_EQ(store_->count_workspace_edges(kWs2), 1u);
}

TEST_F(StoreTest, BatchesSkipStoredRecordsAndKeepTheirContent) {
  // An empty batch is a success that writes nothing.
  EXPECT_TRUE(store_->insert_nodes_ignoring_existing({}));
  EXPECT_TRUE(store_->insert_edges_ignoring_existing({}));
  EXPECT_EQ(store_->count_workspace_nodes(kWs1), 0u);

  const std::vector<Node> nodes = {node("test.a", json{{"n", 1}}, kWs1, kN1), node("test.a", json{{"n", 2}}, kWs1, kN2)};
  // The ids are made once, before the loop, so the second round sends the very same records. The
  // edge without targets checks that skipping does not rely on target rows.
  const std::vector<Edge> edges = {edge("test.e", kN1, {kN2}), edge("test.none", kN2, {})};
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(store_->insert_nodes_ignoring_existing(nodes)) << round;
    ASSERT_TRUE(store_->insert_edges_ignoring_existing(edges)) << round;
    EXPECT_EQ(store_->count_workspace_nodes(kWs1), 2u);
    EXPECT_EQ(store_->count_workspace_edges(kWs1), 2u);
  }

  // Another content under a stored id changes nothing, and no error.
  ASSERT_TRUE(store_->insert_nodes_ignoring_existing(std::vector<Node>{node("test.a", json{{"n", 9}}, kWs1, kN1)}));
  // The first content wins: n is still 1, not 9.
  EXPECT_EQ((*store_->get_node(kN1))->attrs, json({{"n", 1}}));

  // A stored edge sent again with more targets keeps its stored targets.
  Edge grown = edges[0];
  // Starts with the stored target and adds two more. Skipping only the edge row while still
  // writing target rows would append kN3 and kN1 at indexes 1 and 2.
  grown.targets = {kN2, kN3, kN1};
  ASSERT_TRUE(store_->insert_edges_ignoring_existing(std::vector<Edge>{grown}));
  auto out = store_->list_edges_from(kN1);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().targets, std::vector<NodeId>{kN2});
  auto none = store_->list_edges_from(kN2);
  ASSERT_TRUE(none);
  // Sent twice but stored once, still without targets.
  ASSERT_EQ(none->size(), 1u);
  EXPECT_TRUE(none->front().targets.empty());
}

TEST_F(StoreTest, AFailingRecordRollsTheWholeBatchBack) {
  // The triggers refuse a single kind, which lets a test make a chosen record of a batch fail for
  // a reason other than a duplicate id.
  ASSERT_TRUE(exec_raw("CREATE TRIGGER refuse_node BEFORE INSERT ON nodes WHEN NEW.kind = 'test.bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused node'); END;"
                       "CREATE TRIGGER refuse_edge BEFORE INSERT ON edges WHEN NEW.kind = 'test.bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused edge'); END;"));
  // The good node stands before the bad one. ABORT undoes only the failing statement in SQLite, so
  // the good node disappears only if the store rolls back the whole transaction.
  const std::vector<Node> nodes = {node("test.a", json{{"n", 1}}, kWs1, kN1), node("test.bad", json{{"n", 2}}, kWs1, kN2)};
  auto failed = store_->insert_nodes_ignoring_existing(nodes);
  ASSERT_FALSE(failed);
  // Storage, not AppendOnlyViolation: ignoring existing records must not hide other failures or
  // report them as duplicates.
  EXPECT_EQ(failed.error().kind, HypergraphError::Kind::Storage);
  EXPECT_NE(failed.error().text().find("refused node"), std::string::npos) << failed.error().text();
  EXPECT_EQ(store_->count_workspace_nodes(kWs1), 0u);

  // The first edge has two targets, so a partial rollback could leave rows in edge_targets as well
  // as in edges.
  const std::vector<Edge> edges = {edge("test.e", kN1, {kN2, kN3}), edge("test.bad", kN2, {kN1})};
  ASSERT_FALSE(store_->insert_edges_ignoring_existing(edges));
  EXPECT_EQ(store_->count_workspace_edges(kWs1), 0u);
  auto db = open_db();
  // Counted directly in the table, because target rows left without their edge might not show up
  // in the store's own listings.
  auto st = db.prepare("SELECT COUNT(*) FROM edge_targets");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_int64(0), 0) << "no target row of the rolled-back edge stays";
}

}  // namespace
}  // namespace tamrow::hypergraph
