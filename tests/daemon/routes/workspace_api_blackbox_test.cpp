// The running tamrow-daemon's workspace routes over curl, with the sqlite3
// shell as the judge of what happened to the files a client named.
#include "base/process.hpp"
#include "daemon/daemon_child.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using namespace daemon_child;

// Runs a tool to its end and hands back what it printed. A run without a result, or with a
// non-zero exit code, is recorded as a test failure together with the error text, but the test
// goes on: the caller then gets whatever output there was, or an empty string.
std::string run_out(std::vector<std::string> argv) {
  auto r = proc::run(proc::RunOptions{.argv = std::move(argv), .timeout = std::chrono::milliseconds(30000)});
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().message());
  return r ? r->out : std::string();
}

std::string sqlite_schema(const sfs::path& db) { return run_out({"sqlite3", db.string(), ".schema"}); }
std::string sha256(const sfs::path& file) { return run_out({"sha256sum", file.string()}); }

TEST(DaemonWorkspaceApi, ADbPathIsTakenInAnExistingDirectoryAndAForeignDatabaseIsLeftAlone) {
  Harness h;
  TempDir work;
  DaemonChild d(h, {}, healthy_env(work));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const sfs::path socket = h.root() / "daemon.sock";
  auto create = [&](const std::string& body) {
    return curl({"--unix-socket", socket.string(), "-X", "POST", "-H", "Content-Type: application/json", "--data",
                 body, "http://daemon/workspaces"});
  };

  const sfs::path graph = work.path() / "graph.sqlite";
  auto r = create(nlohmann::json{{"db_path", graph.string()}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  const auto id = nlohmann::json::parse(r.body)["id"].get<std::string>();
  EXPECT_NE(sqlite_schema(graph).find("CREATE TABLE nodes"), std::string::npos);
  // The write-ahead mode is stored in the database file itself, so a separate sqlite3 process sees
  // what the daemon set. The shell ends its answer with a newline.
  EXPECT_EQ(run_out({"sqlite3", graph.string(), "PRAGMA journal_mode;"}), "wal\n");

  // Another program's database: refused, its schema and bytes unchanged.
  const sfs::path foreign = work.path() / "app.db";
  run_out({"sqlite3", foreign.string(), "CREATE TABLE settings (k TEXT PRIMARY KEY, v TEXT); "
                                        "INSERT INTO settings VALUES ('theme', 'dark');"});
  const auto schema_before = sqlite_schema(foreign);
  // The schema alone would not show a changed row or header field, so a hash of the whole file is
  // kept beside it.
  const auto hash_before = sha256(foreign);
  r = create(nlohmann::json{{"db_path", foreign.string()}}.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("tables that are no workspace graph's (settings)"), std::string::npos) << r.body;
  EXPECT_EQ(sqlite_schema(foreign), schema_before);
  EXPECT_EQ(sha256(foreign), hash_before);

  // The other refusals over the wire: each 400, nothing created.
  for (const auto& path : {std::string("relative.sqlite"), (work.path() / "no-dir" / "g.sqlite").string(),
                           graph.string()}) {
    // The last of the three paths is the file the first workspace already holds, so it is a proper
    // graph that a second workspace may not have.
    r = create(nlohmann::json{{"db_path", path}}.dump());
    EXPECT_EQ(r.status, 400) << path << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"error":"bad request: db_path )")) << r.body;
  }
  EXPECT_FALSE(sfs::exists(work.path() / "no-dir"));

  // The id works on the workspace routes.
  r = curl({"--unix-socket", socket.string(), "-H", "Content-Type: application/json", "--data",
            R"({"kind":"lab.lemma","json_schema":{}})", fmt::format("http://daemon/workspaces/{}/schemas", id)});
  EXPECT_EQ(r.status, 201) << r.body;
  // SIGTERM has to lead to an orderly exit with code 0, not to death by the signal.
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

}  // namespace
}  // namespace tamrow::testing
