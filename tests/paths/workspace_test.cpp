/*
 * Covers reading workspace.json and opening a whole workspace around it. Opening finds the
 * project's workspace directory, taking over a legacy one, reads the metadata, then opens or
 * creates the graph database and last the objects directory. The tests check the result through
 * the returned object, the files on disk and a separate database connection, and check the kind
 * and exact text of each failure.
 */
#include "paths/workspace.hpp"

#include "base/sqlite.hpp"
#include "hypergraph-core/store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrow::paths {
namespace {

namespace fsys = std::filesystem;
using core::CoreError;
using testing::TempDir;

constexpr const char* kMeta =
    "{\n  \"id\": \"01HZY3V5Q9J8K7M6N5P4R3S2T1\",\n  \"name\": \"paper\",\n  \"created_at\": 1700000000\n}";

TEST(WorkspaceMetadataTest, ReadsTheObjectAndRefusesEverythingElse) {
  auto ok = read_workspace_metadata("  {\"name\":\"n\",\"extra\":[1,{}],\"created_at\":-5,\"id\":\"x\"} \n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The keys come in another order than the fields, and the unknown extra key is passed over. A
  // negative created_at is accepted.
  EXPECT_EQ(*ok, (WorkspaceMetadata{"x", "n", -5}));

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"id":"a","id":"b","name":"n","created_at":1})", "duplicate field `id`"},
      {R"({"name":"n","created_at":1})", "missing field `id`"},
      {R"({"id":"a","name":"n","created_at":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"a","name":"n","created_at":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"id":"a","name":"n","created_at":9223372036854775808})", "expected i64"},
      {"\n  [\"a\", \"n\", 1]", "invalid type: sequence, expected struct WorkspaceMetadata at line 2 column 3"},
      {R"({"id":"a","name":"n","created_at":1} {})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_workspace_metadata(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

TEST(WorkspaceTest, OpensAndCreatesTheGraphFileAndObjects) {
  TempDir project;
  project.write(".tamrow/workspace.json", kMeta);
  auto ws = open_workspace(project.path());
  ASSERT_TRUE(ws.has_value()) << ws.error().text();
  EXPECT_EQ(ws->project_root, project.path());
  EXPECT_EQ(ws->metadata.name, "paper");
  EXPECT_EQ(ws->metadata.created_at, 1700000000);
  EXPECT_EQ(ws->objects_dir, project.path() / ".tamrow/objects");
  EXPECT_TRUE(fsys::is_directory(ws->objects_dir));
  EXPECT_TRUE(ws->node_cache.empty() && ws->edge_cache.empty());
  // Opening must leave the metadata file byte for byte as it was.
  EXPECT_EQ(project.read(".tamrow/workspace.json"), kMeta);

  // Another connection sees the schema, its append-only triggers and WAL.
  auto db = sqlite::Db::open(project.path() / ".tamrow/tamrow.db", sqlite::OpenMode::ReadWrite);
  ASSERT_TRUE(db.has_value());
  auto st = db->prepare(
      "SELECT count(*) FROM sqlite_master WHERE name IN ('nodes','edges','edge_targets') AND type='table'");
  ASSERT_TRUE(st.has_value() && st->step().has_value());
  EXPECT_EQ(st->column_int64(0), 3);
  // WAL mode is stored in the database file, so a new connection reports it without setting it.
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value() && mode->step().has_value());
  EXPECT_EQ(mode->column_text(0), "wal");
  // SQLite triggers fire once per affected row, so a row has to exist before the delete; on an
  // empty table the delete would succeed and prove nothing.
  ASSERT_TRUE(db->exec("INSERT INTO edge_targets (edge_id, target_id, target_index) VALUES ('e','t',0)"));
  auto del = db->exec("DELETE FROM edge_targets");
  ASSERT_FALSE(del.has_value());
  EXPECT_NE(del.error().message.find("append-only"), std::string::npos) << del.error().message;

  // Opening again changes nothing and succeeds.
  ws = open_workspace(project.path());
  // The db connection above is still open here, so opening again also has to work beside another
  // user of the file.
  ASSERT_TRUE(ws.has_value()) << ws.error().text();
}

TEST(WorkspaceTest, LegacyWorkspaceIsTakenOver) {
  TempDir project;
  project.write(".vorlane/workspace.json", kMeta);
  auto ws = open_workspace(project.path());
  ASSERT_TRUE(ws.has_value()) << ws.error().text();
  EXPECT_EQ(ws->objects_dir, project.path() / ".tamrow/objects");
  EXPECT_FALSE(fsys::exists(project.path() / ".vorlane"));
}

TEST(WorkspaceTest, Failures) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // content null: a directory
    CoreError::Kind kind;
    std::string text;  // "{}" stands for the project directory
  };
  // A workspace.json that is absent, a directory or not UTF-8 is reported as not found; only
  // readable text that fails to parse is a serde error. Columns count from 1 and point at the last
  // character read: in the duplicate key case the second "name" spans columns 22 to 27.
  const Case cases[] = {
      {"no workspace directory", {}, CoreError::Kind::WorkspaceNotFound,
       "workspace not found: {}/.tamrow/workspace.json"},
      {"graph file but no workspace.json", {{".tamrow/tamrow.db", ""}}, CoreError::Kind::WorkspaceNotFound,
       "workspace not found: {}/.tamrow/workspace.json"},
      {"workspace.json is a directory", {{".tamrow/workspace.json", nullptr}}, CoreError::Kind::WorkspaceNotFound,
       "workspace not found: {}/.tamrow/workspace.json"},
      {"not UTF-8", {{".tamrow/workspace.json", "{\"id\":\"\xff\"}"}}, CoreError::Kind::WorkspaceNotFound,
       "workspace not found: {}/.tamrow/workspace.json"},
      {"duplicate key", {{".tamrow/workspace.json", R"({"id":"a","name":"n","name":"m","created_at":1})"}},
       CoreError::Kind::Serde, "serde error: duplicate field `name` at line 1 column 27"},
      {"bad created_at", {{".tamrow/workspace.json", R"({"id":"a","name":"n","created_at":"x"})"}},
       CoreError::Kind::Serde, "serde error: invalid type: string \"x\", expected i64 at line 1 column 37"},
      {"graph file is a directory", {{".tamrow/workspace.json", kMeta}, {".tamrow/tamrow.db", nullptr}},
       CoreError::Kind::Hypergraph, "hypergraph substrate error: storage error: unable to open database file"},
      {"objects is a plain file", {{".tamrow/workspace.json", kMeta}, {".tamrow/objects", "x"}},
       CoreError::Kind::Io, "io error: Not a directory"},
  };
  for (const auto& c : cases) {
    TempDir project;
    for (const auto& [rel, content] : c.files) {
      if (content)
        project.write(rel, content);
      else
        fsys::create_directories(project.path() / rel);
    }
    auto ws = open_workspace(project.path());
    ASSERT_FALSE(ws.has_value()) << c.name;
    EXPECT_EQ(ws.error().kind, c.kind) << c.name;
    std::string want = c.text;
    // The temporary directory's path is known only at run time, so it is filled in here. Only the
    // first pair of braces is replaced, which is enough as no text holds two.
    if (auto pos = want.find("{}"); pos != std::string::npos) want.replace(pos, 2, project.path().string());
    EXPECT_EQ(ws.error().text(), want) << c.name;
  }
  // A missing workspace is not created by looking for it.
  TempDir empty;
  ASSERT_FALSE(open_workspace(empty.path()).has_value());
  EXPECT_TRUE(fsys::is_empty(empty.path()));
}

// The database is opened before the objects directory is made, and a later failure does not undo
// it. A failed open can therefore leave a new tamrow.db behind.
TEST(WorkspaceTest, GraphFileStaysWhenObjectsFails) {
  TempDir project;
  project.write(".tamrow/workspace.json", kMeta);
  project.write(".tamrow/objects", "x");
  ASSERT_FALSE(open_workspace(project.path()).has_value());
  EXPECT_TRUE(fsys::exists(project.path() / ".tamrow/tamrow.db"));
}

}  // namespace
}  // namespace tamrow::paths
