// POST /workspaces through the router, in process: the optional body, a
// client-chosen graph file and the files it must never take.
#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/workspaces.hpp"
#include "daemon/route_call.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "paths/workspace.hpp"
#include "rag/fake_models.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace tamrow::daemon {
namespace {

namespace sfs = std::filesystem;
using hypergraph::Ulid;
using route_test::Answer;
using route_test::post_json;
using tamrow::testing::TempDir;

// Gives each test its own temporary directory, an engine whose data lies in `data` below it, and
// the router built on that engine. Tests put client-chosen files beside `data`, so a graph at the
// default place and one at a chosen place cannot be confused.
class WorkspaceRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = new_engine(root_.path() / "data", root_.path() / "no-pdf-worker", std::nullopt);
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null engine
    // or router.
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    // The embedder is put in place and marked as resolved before any request is routed, so the
    // tests work with the fake model.
    engine_->embedder = std::make_shared<tamrow::testing::BagEmbedder>("bag-model", 384);
    engine_->embedder_resolved = true;
    router_ = build_router(engine_);
  }

  std::size_t registered() {
    // The store map is shared with the route handlers, so it is read under the same mutex; a
    // shared lock is enough for a look at its size.
    std::shared_lock lock(engine_->workspace_stores_mutex);
    return engine_->workspace_stores.size();
  }

  // The id of a 201 reply, checked to be registered.
  Ulid created(const Answer& a) {
    EXPECT_EQ(a.status, 201u) << a.body;
    // With exceptions turned off, a malformed body parses to a discarded value, which is no
    // object. The test then records a failure and gets a default id instead of ending in an
    // exception.
    auto body = nlohmann::json::parse(a.body, nullptr, false);
    // The size is compared before `id` is looked up, because `operator[]` on a non-const object
    // inserts a null member when the key is absent and would change the count.
    EXPECT_TRUE(body.is_object() && body.size() == 1 && body["id"].is_string()) << a.body;
    if (!body.is_object() || !body["id"].is_string()) return Ulid{};
    const auto text = body["id"].get<std::string>();
    EXPECT_EQ(text.size(), 26u);
    // A ULID is 26 characters of Crockford's base 32, which leaves out I, L, O and U. Replies use
    // upper case only, so a lower-case letter fails here too.
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << text;
    auto id = Ulid::parse(text);
    EXPECT_TRUE(id && workspace_exists(*engine_, *id)) << text;
    return id ? *id : Ulid{};
  }

  sfs::path data() const { return root_.path() / "data"; }

  TempDir root_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<const RouteTable> router_;
};

TEST_F(WorkspaceRouteTest, ABodyThatCannotBeReadIsNoBodyAndTheGraphGoesToItsDefaultPlace) {
  // The cases that carry a usable path all name this one file. If any of them were honoured, the
  // file would appear, and the check at the end of the loop would fail.
  const std::string elsewhere = (root_.path() / "elsewhere.sqlite").string();
  struct Case {
    const char* what;
    std::string body;
    HttpHeaders headers;
  };
  // Each of these must still answer 201. A wrong content type, broken JSON, a wrong type, a
  // repeated member or a second array element makes the reader drop the whole body, path included;
  // it does not make the request fail. The doubled braces are fmt's escape for single ones.
  const std::vector<Case> cases = {
      {"no body", "", {}},
      {"no JSON content type", fmt::format(R"({{"db_path":"{}"}})", elsewhere), {}},
      {"text content type", fmt::format(R"({{"db_path":"{}"}})", elsewhere), {{"content-type", "text/plain"}}},
      {"malformed JSON", R"({"db_path":)", route_test::kJsonType},
      {"db_path null", R"({"db_path":null})", route_test::kJsonType},
      {"empty object", "{}", route_test::kJsonType},
      {"db_path a number", R"({"db_path":5})", route_test::kJsonType},
      {"db_path twice", fmt::format(R"({{"db_path":"{0}","db_path":"{0}"}})", elsewhere), route_test::kJsonType},
      {"an array of two", fmt::format(R"(["{0}","{0}"])", elsewhere), route_test::kJsonType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = route_test::call(*router_, "POST", "/workspaces", c.body, c.headers);
    const auto id = created(a);
    // The default file is named after the id in the reply, so this also ties the id the client got
    // to the graph that was created.
    EXPECT_TRUE(sfs::is_regular_file(data() / "workspaces" / (id.to_string() + ".sqlite")));
    EXPECT_FALSE(sfs::exists(elsewhere));
  }
}

TEST_F(WorkspaceRouteTest, ADbPathInAnExistingDirectoryIsTheGraphFileOfTheNewWorkspace) {
  // A fresh file, named as an object or as a one-element array.
  const auto fresh = root_.path() / "graphs" / "a.sqlite";
  // The directory has to be there first, since the route creates the file but no directory.
  sfs::create_directories(fresh.parent_path());
  auto id = created(post_json(*router_, "/workspaces", fmt::format(R"({{"db_path":"{}"}})", fresh.string())));
  EXPECT_TRUE(sfs::is_regular_file(fresh));
  EXPECT_FALSE(sfs::exists(data() / "workspaces" / (id.to_string() + ".sqlite")));
  const auto listed = root_.path() / "graphs" / "b.sqlite";
  created(post_json(*router_, "/workspaces", fmt::format(R"(["{}"])", listed.string())));
  EXPECT_TRUE(sfs::is_regular_file(listed));

  // An existing graph file keeps its rows under the new id.
  const auto kept = root_.path() / "kept.sqlite";
  // The node is written under this id, which differs from the one the route will hand out. That is
  // how the test can tell that existing rows are kept as they are.
  const Ulid old_ws = *Ulid::parse("01HZY0A7K6C9W2N3P4Q5R6S7T8");
  {
    // The scope ends the test's own handle on the file before the route opens it.
    auto store = paths::open_workspace_db(kept);
    ASSERT_TRUE(store) << store.error().text();
    hypergraph::SchemaRegistry open_world(true);
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{std::nullopt, old_ws, *hypergraph::SchemaKind::make("tamrow.claim.assertion"),
                              {0, 1}, {{"text", "Heat kernels decay"}}, {}, old_ws, std::nullopt},
        open_world);
    ASSERT_TRUE(node);
    ASSERT_TRUE((*store)->insert_node(*node));
  }
  id = created(post_json(*router_, "/workspaces", fmt::format(R"({{"db_path":"{}"}})", kept.string())));
  {
    std::shared_lock lock(engine_->workspace_stores_mutex);
    // The store is found under the new id, but the rows are asked for under the old one: taking
    // over a file registers it for the new workspace without rewriting the workspace id in its
    // nodes. `at` throws if the new id was not registered, which also fails the test.
    auto nodes = engine_->workspace_stores.at(id)->list_nodes_by_kind(
        old_ws, *hypergraph::SchemaKind::make("tamrow.claim.assertion"));
    ASSERT_TRUE(nodes);
    EXPECT_EQ(nodes->size(), 1u);
  }

  // An empty file and an empty database are taken too.
  const auto empty_file = root_.path() / "empty-file.sqlite";
  ASSERT_TRUE(fs::write_file_atomic(empty_file, ""));
  created(post_json(*router_, "/workspaces", fmt::format(R"({{"db_path":"{}"}})", empty_file.string())));
  const auto empty_db = root_.path() / "empty-db.sqlite";
  {
    // Opening a database does not write anything yet. Setting `user_version` forces the header
    // page out, which gives a file that is a real database but holds no table.
    auto db = sqlite::Db::open(empty_db, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA user_version = 7;"));
  }
  // Shows that this case differs from the empty file above: here there are bytes to recognise as
  // SQLite.
  ASSERT_GT(sfs::file_size(empty_db), 0u);
  created(post_json(*router_, "/workspaces", fmt::format(R"({{"db_path":"{}"}})", empty_db.string())));
}

// What belongs to a workspace goes into its one graph file, also when the
// client chose where that is: a speaker's label is kept there, and no
// second file appears at the default place.
TEST_F(WorkspaceRouteTest, AClaimWithASpeakerLabelWritesToTheChosenFile) {
  const auto chosen = root_.path() / "chosen.sqlite";
  const auto id = created(post_json(*router_, "/workspaces", nlohmann::json{{"db_path", chosen.string()}}.dump()));
  auto a = post_json(*router_, fmt::format("/workspaces/{}/claims", id.to_string()),
                     R"({"text":"Heat kernels decay.","speaker_label":"ada"})");
  EXPECT_EQ(a.status, 201u) << a.body;
  // The engine has to report the chosen file as the workspace's database, since code that derived
  // the path from the id would end up at the default place.
  EXPECT_EQ(workspace_db_path(*engine_, id), chosen);
  EXPECT_FALSE(sfs::exists(data() / "workspaces" / (id.to_string() + ".sqlite")));
  auto db = sqlite::Db::open(chosen, sqlite::OpenMode::ReadOnly);
  ASSERT_TRUE(db);
  // Counts the tables other than the three of the graph. A result above 0 means that the label's
  // table lies in the chosen file; the name of that table is left open.
  auto stmt = db->prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT IN ('nodes', 'edges', 'edge_targets')");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step());
  EXPECT_GT(stmt->column_int64(0), 0) << "the speaker's label is kept beside the graph";
}

// What a client may not make the daemon write: each is 400 with its reason,
// nothing is registered, nothing is created, and a file that was there is
// left byte for byte as it was.
TEST_F(WorkspaceRouteTest, PlacesThatAreNotPlainlyAGraphFileAreRefused) {
  TempDir& t = root_;
  // A real database starts with `SQLite format 3` followed by a NUL byte. Here a space follows, so
  // a check of the visible words alone would wrongly take this text file for a database.
  t.write("notes.txt", "SQLite format 3 is not in this file\n");
  const auto foreign = t.path() / "foreign.sqlite";
  {
    auto db = sqlite::Db::open(foreign, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE accounts (name TEXT); INSERT INTO accounts VALUES ('ada');"));
  }
  // A table of the graph's name is not enough: its columns are someone else's.
  const auto lookalike = t.path() / "lookalike.sqlite";
  {
    auto db = sqlite::Db::open(lookalike, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE nodes (name TEXT);"));
  }
  // The link points at a file that does not exist. Following it would create `target.sqlite`, and
  // its absence is checked after the loop.
  sfs::create_symlink(t.path() / "target.sqlite", t.path() / "link.sqlite");
  // A FIFO exists under its name like any file, so a mere test for existence would let it pass; it
  // takes a look at the file type to refuse it.
  ASSERT_EQ(::mkfifo((t.path() / "fifo.sqlite").c_str(), 0600), 0);
  const auto owned = created(post_json(*router_, "/workspaces", "{}"));
  // This file was never named by a client. It shows that graphs at the default place are protected
  // from being claimed a second time as well.
  const auto owned_file = data() / "workspaces" / (owned.to_string() + ".sqlite");
  const auto shared = t.path() / "shared.sqlite";
  created(post_json(*router_, "/workspaces", fmt::format(R"({{"db_path":"{}"}})", shared.string())));
  // A hard link is a second name for the same file, with nothing in its path to tell so. Comparing
  // path strings would miss it, and two workspaces would then share one graph.
  sfs::create_hard_link(shared, t.path() / "shared-link.sqlite");

  struct Case {
    std::string path;
    std::string reason;
  };
  // The second and third rows both lack a parent directory: in one it is missing, in the other a
  // regular file stands in its place. The last two rows name the shared graph by another spelling
  // and by another name. Only the row for `owned_file` expects a full id, since the id of the
  // shared workspace was not kept.
  const std::vector<Case> cases = {
      {"relative/graph.sqlite", "not an absolute path"},
      {(t.path() / "missing" / "deeper" / "g.sqlite").string(), "does not exist; no directory is created"},
      {(t.path() / "notes.txt" / "g.sqlite").string(), "does not exist; no directory is created"},
      {(t.path() / "link.sqlite").string(), "a symbolic link is not followed"},
      {(t.path() / "fifo.sqlite").string(), "not a regular file"},
      {(t.path() / "notes.txt").string(), "the file is not a SQLite database"},
      {foreign.string(), "it holds tables that are no workspace graph's (accounts)"},
      {lookalike.string(), "it holds tables that are no workspace graph's (nodes)"},
      {owned_file.string(), "already the graph file of workspace " + owned.to_string()},
      {(t.path() / "." / "shared.sqlite").string(), "already the graph file of workspace"},
      {(t.path() / "shared-link.sqlite").string(), "already the graph file of workspace"},
  };
  const auto foreign_bytes = t.read("foreign.sqlite");
  const auto notes_bytes = t.read("notes.txt");
  // Two workspaces were registered during the preparation, so the count is compared with this
  // value and not with zero.
  const auto before = registered();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = post_json(*router_, "/workspaces", nlohmann::json{{"db_path", c.path}}.dump());
    EXPECT_EQ(a.status, 400u) << a.body;
    auto body = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body["error"].is_string()) << a.body;
    const auto error = body["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("bad request: db_path ")) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Checked after each case, so that the trace names the path that slipped through.
    EXPECT_EQ(registered(), before);
  }
  EXPECT_FALSE(sfs::exists(t.path() / "missing"));
  EXPECT_FALSE(sfs::exists(t.path() / "target.sqlite"));
  EXPECT_EQ(t.read("foreign.sqlite"), foreign_bytes);
  EXPECT_EQ(t.read("notes.txt"), notes_bytes);
  // A `-wal` file would be a trace of the refused database having been opened in write-ahead mode.
  EXPECT_FALSE(sfs::exists(t.path() / "foreign.sqlite-wal"));

  // A directory is no file to open: the database's own error.
  sfs::create_directories(t.path() / "a-dir");
  auto a = post_json(*router_, "/workspaces", nlohmann::json{{"db_path", (t.path() / "a-dir").string()}}.dump());
  EXPECT_EQ(a.status, 500u);
  EXPECT_TRUE(a.body.starts_with(R"({"error":"substrate error: storage error: )")) << a.body;
  // A NUL byte would cut the path short where the system reads it.
  a = post_json(*router_, "/workspaces", fmt::format(R"({{"db_path":"{}\u0000/x"}})", shared.string()));
  EXPECT_EQ(a.status, 500u);
  EXPECT_TRUE(a.body.starts_with(R"({"error":"substrate error: storage error: )")) << a.body;
  EXPECT_EQ(registered(), before);
}

TEST_F(WorkspaceRouteTest, IdsSortByCreationTime) {
  // A ULID starts with its time in milliseconds, written in ten characters, and random bits
  // follow. With the clock set by hand, the order of the ids rests on that time alone.
  time::ManualClock clock(time::UtcTime{1'700'000'000, 0});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = create_workspace(*engine_, std::nullopt, clock);
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(id->to_string());
    // One millisecond is the smallest step a ULID can show. Without it the ids would share their
    // time part, and their order would no longer follow from the clock.
    clock.advance(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // `is_sorted` also accepts equal neighbours, so the strict comparisons are what rules out a
  // repeated id.
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
}

// ---- kind schemas ----------------------------------------------------------------

class SchemaRouteTest : public WorkspaceRouteTest {
 protected:
  void SetUp() override {
    // The base has to run first, since it builds the router through which the workspace is
    // created.
    WorkspaceRouteTest::SetUp();
    ws_ = created(post_json(*router_, "/workspaces", "")).to_string();
  }
  // The kind is quoted and escaped as a JSON string, while the schema goes in as it stands and so
  // must be JSON text already. An empty `id` stands for the fixture's workspace, so an empty
  // workspace id cannot be tested through this helper.
  Answer register_schema(const std::string& kind, const std::string& schema, const std::string& id = "") {
    return post_json(*router_, fmt::format("/workspaces/{}/schemas", id.empty() ? ws_ : id),
                     fmt::format(R"({{"kind":{},"json_schema":{}}})", nlohmann::json(kind).dump(), schema));
  }
  Answer write_claim(const std::string& text, const std::optional<std::string>& kind = std::nullopt) {
    nlohmann::json body{{"text", text}};
    // Without a kind the member is left out altogether, and the route uses its default,
    // `tamrow.claim.assertion`.
    if (kind) body["kind"] = *kind;
    return post_json(*router_, fmt::format("/workspaces/{}/claims", ws_), body.dump());
  }
  std::string ws_;
};

TEST_F(SchemaRouteTest, ARegisteredSchemaIsWhatLaterClaimWritesObeyUntilTheNextOne) {
  const std::string kind = "lab.lemma";
  auto a = register_schema(kind, R"({"type":"object","required":["text"]})");
  EXPECT_EQ(a.status, 201u);
  EXPECT_EQ(a.body, R"({"kind":"lab.lemma"})");
  EXPECT_EQ(write_claim("Heat kernels decay.", kind).status, 201u);

  // The second registration of a kind is the one in force.
  EXPECT_EQ(register_schema(kind, R"({"required":["confidence"]})").status, 201u);
  // The claim carries a text but no `confidence`. It would pass under the first schema and fails
  // under the second, so the two registrations are not merged and the later one replaces the
  // earlier.
  a = write_claim("Waves travel.", kind);
  EXPECT_EQ(a.status, 400u);
  EXPECT_NE(a.body.find("schema validation failed for kind 'lab.lemma'"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("confidence"), std::string::npos) << a.body;
  EXPECT_EQ(write_claim("Waves travel.").status, 201u) << "another kind is not held to it";

  // The empty schema accepts anything; the array form of the body and an id
  // in lower case name the same registration.
  a = post_json(*router_, fmt::format("/workspaces/{}/schemas", text::ascii_lower(ws_)), fmt::format(R"(["{}",{{}}])", kind));
  EXPECT_EQ(a.status, 201u) << a.body;
  EXPECT_EQ(write_claim("Waves travel.", kind).status, 201u);
}

// The kinds tamrow writes itself take schemas too, and so constrain its own
// writes: a node a schema refuses is the client's error, in the
// validator's words, and `{}` lifts the constraint again.
TEST_F(SchemaRouteTest, BuiltInKindsTakeSchemasWhoseRefusalsAreTheClientsUntilLifted) {
  // The content of a claim node is an object, so a schema that demands a string refuses each such
  // claim whatever its text.
  auto a = register_schema("tamrow.claim.assertion", R"({"type":"string"})");
  EXPECT_EQ(a.status, 201u) << a.body;
  EXPECT_EQ(a.body, R"({"kind":"tamrow.claim.assertion"})");
  auto refused = write_claim("Heat kernels decay.");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  auto body = nlohmann::json::parse(refused.body, nullptr, false);
  ASSERT_TRUE(body.is_object() && body["error"].is_string()) << refused.body;
  EXPECT_TRUE(body["error"].get<std::string>().starts_with(
      "schema validation failed for kind 'tamrow.claim.assertion': "))
      << refused.body;
  EXPECT_EQ(register_schema("tamrow.claim.assertion", "{}").status, 201u);
  auto written = write_claim("Heat kernels decay.");
  ASSERT_EQ(written.status, 201u) << written.body;
  const std::string claim = nlohmann::json::parse(written.body)["claim_id"];

  // A node the daemon makes on its own, the anchor of a commit, is held to
  // its kind's schema the same way.
  const std::string commit = fmt::format("/workspaces/{}/claims/{}/commit", ws_, claim);
  // The claim itself is already written. Only the anchor node that the commit adds lacks
  // `signed_by`, so the refusal has to come from the daemon's own write.
  EXPECT_EQ(register_schema("tamrow.claim.verification_anchor", R"({"required":["signed_by"]})").status, 201u);
  a = post_json(*router_, commit, R"({"evidence":[]})");
  EXPECT_EQ(a.status, 400u) << a.body;
  EXPECT_NE(a.body.find("schema validation failed for kind 'tamrow.claim.verification_anchor'"), std::string::npos)
      << a.body;
  EXPECT_EQ(register_schema("tamrow.claim.verification_anchor", "{}").status, 201u);
  // The same commit of the same claim now succeeds, so the refused attempt left nothing behind
  // that bars a second one.
  a = post_json(*router_, commit, R"({"evidence":[]})");
  EXPECT_EQ(a.status, 200u) << a.body;
}

// A schema that cannot run is refused when it is registered, never at the
// next write, whatever its kind.
TEST_F(SchemaRouteTest, SchemasThatCannotRunAreRefusedWithWhy) {
  struct Case {
    std::string kind;
    std::string schema;
    std::string error;
  };
  // `{"$ref":"#"}` refers to the whole schema and so to itself: resolving it would never end. It
  // is tried on a built-in and on another kind to show that both are compiled at registration. In
  // the third schema, 5 is no type name, and the message gives the place of the fault as a JSON
  // pointer.
  const std::vector<Case> cases = {
      {"tamrow.claim.assertion", R"({"$ref":"#"})",
       R"(bad request: failed to compile JSON Schema for kind 'tamrow.claim.assertion': Schema error: keyword "$ref" at "/$ref" leads back)"},
      {"lab.lemma", R"({"$ref":"#"})",
       R"(bad request: failed to compile JSON Schema for kind 'lab.lemma': Schema error: keyword "$ref" at "/$ref" leads back)"},
      {"lab.lemma", R"({"properties":{"n":{"type":5}}})",
       R"(bad request: failed to compile JSON Schema for kind 'lab.lemma': Schema error: keyword "type" at "/properties/n/type")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.schema);
    auto a = register_schema(c.kind, c.schema);
    EXPECT_EQ(a.status, 400u) << a.body;
    auto body = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body["error"].is_string()) << a.body;
    // The expected text is only the start of the message, so what the compiler adds after the
    // place is left open.
    EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.error)) << a.body;
  }
  // Both kinds from the table accept a plain claim, so a refused schema does not stay in force for
  // either of them.
  EXPECT_EQ(write_claim("Heat kernels decay.").status, 201u);
  EXPECT_EQ(write_claim("Heat kernels decay.", "lab.lemma").status, 201u) << "nothing was registered";
}

// The route checks the workspace id, then the kind, then whether the workspace exists, and
// compiles the schema last. Rows with two faults prove this order: an unknown workspace with the
// schema `{"type":5}` answers 404, while the same schema in a known workspace answers 400.
TEST_F(SchemaRouteTest, RefusalsInTheOrderTheRequestIsExamined) {
  // Well formed, so it gets past parsing, but never registered here.
  const std::string unknown = "01HZY0A7K6C9W2N3P4Q5R6S7T8";
  struct Case {
    const char* what;
    std::string id;
    std::string kind;
    std::string schema;
    unsigned status;
    std::string error;  // the start of the `error` text
  };
  // A kind is split at its first dot, and neither side may be empty. `claim.` leaves nothing after
  // the dot and is refused; `lab.claim.` leaves `claim.` and `lab..claim` leaves `.claim`, so both
  // pass.
  const std::vector<Case> cases = {
      {"no dot", ws_, "claim", "{}", 400, "bad request: kind: schema kind 'claim' is malformed; expected 'namespace.local-name'"},
      {"leading dot", ws_, ".claim", "{}", 400, "bad request: kind: schema kind '.claim' is malformed"},
      {"only dot last", ws_, "claim.", "{}", 400, "bad request: kind: schema kind 'claim.' is malformed"},
      {"empty kind", ws_, "", "{}", 400, "bad request: kind: schema kind '' is malformed"},
      {"second dot last passes", ws_, "lab.claim.", "{}", 201, ""},
      {"two dots in a row pass", ws_, "lab..claim", "{}", 201, ""},
      {"type a number", ws_, "lab.note", R"({"type":5})", 400,
       "bad request: failed to compile JSON Schema for kind 'lab.note': "},
      {"unknown workspace", unknown, "lab.note", "{}", 404, "workspace not found: " + unknown},
      {"unknown workspace before compiling", unknown, "lab.note", R"({"type":5})", 404, "workspace not found: "},
      {"a built-in kind is looked up like any", unknown, "tamrow.note", "{}", 404, "workspace not found: " + unknown},
      {"malformed kind before the look-up", unknown, "claim", "{}", 400, "bad request: kind: "},
      {"id of 25 before the kind", ws_.substr(1), "claim", "{}", 400,
       "bad request: workspace id: invalid ULID: invalid length"},
      {"id with a letter outside the alphabet", "01HZY0A7K6C9W2N3P4Q5R6S7TU", "claim", "{}", 400,
       "bad request: workspace id: invalid ULID: invalid character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = register_schema(c.kind, c.schema, c.id);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An accepted registration has no `error` member, so the checks below apply to refusals only.
    if (c.status == 201) continue;
    auto body = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.size() == 1 && body["error"].is_string()) << a.body;
    EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.error)) << a.body;
  }
  // Bodies that do not read as the request never reach the engine.
  auto a = post_json(*router_, fmt::format("/workspaces/{}/schemas", ws_), R"({"kind":"a.b"})");
  EXPECT_EQ(a.status, 422u);
  EXPECT_NE(a.body.find("missing field `json_schema`"), std::string::npos) << a.body;
  a = post_json(*router_, fmt::format("/workspaces/{}/schemas", ws_), R"(["a.b"])");
  EXPECT_EQ(a.status, 422u);
  EXPECT_NE(a.body.find("struct RegisterSchemaRequest with 2 elements"), std::string::npos) << a.body;
}

// A schema is a client's program run on every later write: it may not
// reach out for a remote reference, and a pattern that backtracks without
// end gives up under the match limit instead of holding the workspace.
TEST_F(SchemaRouteTest, ASchemaCanNeitherFetchNorStallTheWorkspace) {
  tamrow::testing::FakeHttpServer server;
  // The server would answer with a perfectly good schema. A daemon that fetched it would register
  // the kind with 201, so the 400 and the request count of 0 together show that no attempt was
  // made.
  server.on("GET", "/schema.json", {tamrow::testing::FakeResponse::json(200, R"({"type":"object"})")});
  auto a = register_schema("lab.note", nlohmann::json{{"$ref", server.url("/schema.json")}}.dump());
  EXPECT_EQ(a.status, 400u);
  EXPECT_NE(a.body.find("only references within the schema document are supported"), std::string::npos) << a.body;
  EXPECT_EQ(server.request_count(), 0u);

  // The nested `+` lets a run of 64 letters be divided into groups in 2^63 ways. The final `b`
  // rules out a match, so a plain backtracking matcher would try them all before it gave up.
  a = register_schema("lab.note", R"({"properties":{"text":{"type":"string","pattern":"^(a+)+$"}}})");
  ASSERT_EQ(a.status, 201u) << a.body;
  a = write_claim(std::string(64, 'a') + "b", "lab.note");
  EXPECT_EQ(a.status, 400u) << a.body;
  EXPECT_NE(a.body.find("schema validation failed"), std::string::npos) << a.body;
  // A text that matches at once is still accepted, so the pattern is really applied, and the claim
  // before it did not block the workspace.
  EXPECT_EQ(write_claim("aaaa", "lab.note").status, 201u);
}

}  // namespace
}  // namespace tamrow::daemon
