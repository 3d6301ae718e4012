// Writers of <data root>/rag in other processes while tamrow-daemon runs:
// the daemon holds the index's writer lock for its whole life, so an
// in-process `tamrow rag sync` on the same index is refused instead of
// writing files under the daemon's loaded copy, and an MCP session on the
// same data root refuses its write tools.
#include "base/sqlite.hpp"
#include "daemon/daemon_child.hpp"
#include "daemon/mcp/mcp_child.hpp"
#include "support/library_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using namespace daemon_child;

TEST(DaemonIndexLock, AnotherProcessCannotWriteTheIndexTheDaemonHolds) {
  Harness h;
  TempDir work;
  install_tiny_embedder(h, work.path() / "models");
  h.set_env("TAMROW_LIBRARY", (work.path() / "no-library").string());
  work.write("library/entries/heat.toml", fixture_entry_toml({"heat", "Heat kernel bounds"}));

  DaemonChild d(h, {}, healthy_env(work));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  // No daemon answers on this socket, so the command syncs in its own process.
  auto r = h.run({.args = {"--socket", (work.path() / "nobody.sock").string(), "--format", "human", "rag",
                           "--rag-dir", (h.root() / "rag").string(), "--library", (work.path() / "library").string(),
                           "sync", "--shallow"}});
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_NE(r.err.find("is open for writing in another process"), std::string::npos) << r.err;
  auto ready = nlohmann::json::parse(unix_get(h.root() / "daemon.sock", "/readyz").body);
  EXPECT_EQ(ready["subsystems"]["index"]["detail"], "0 vectors indexed");

  d.signal(SIGTERM);
  ASSERT_EQ(d.wait(), 0) << d.log();
  // Once the daemon is gone the same command runs.
  r = h.run({.args = {"--socket", (work.path() / "nobody.sock").string(), "--format", "human", "rag", "--rag-dir",
                      (h.root() / "rag").string(), "--library", (work.path() / "library").string(), "sync",
                      "--shallow"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A session that cannot write the index refuses every write tool before it
// stores anything, and names the daemon that writes it so that the agent
// knows where to go; reads go on.
TEST(DaemonIndexLock, AnMcpSessionBesideTheDaemonRefusesWritesAndNamesIt) {
  Harness h;
  TempDir work;
  install_tiny_embedder(h, work.path() / "models");
  DaemonChild d(h, {}, healthy_env(work));
  ASSERT_TRUE(d.wait_listening()) << d.log();

  mcp_child::McpChild session(h);
  session.initialize();
  const std::string who = fmt::format("tamrow-daemon (pid {}, socket {})", d.pid(), (h.root() / "daemon.sock").string());
  const std::vector<std::pair<std::string, nlohmann::json>> writes = {
      {"tamrow_author_claim", {{"text", "Heat kernels decay"}}},
      {"tamrow_commit_claim", {{"claim_id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}}},
      {"tamrow_register_no_findings", {{"agent", "a"}, {"scope_summary", "section 2"}}},
  };
  int id = 1;
  for (const auto& [tool, args] : writes) {
    SCOPED_TRACE(tool);
    const auto reply = session.call(id++, tool, args);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], -32603);
    EXPECT_EQ(reply["error"]["data"]["kind"], "workspace_read_only");
    const std::string message = reply["error"]["message"];
    EXPECT_NE(message.find(who), std::string::npos) << message;
    EXPECT_TRUE(message.starts_with("this MCP session cannot write")) << message;
  }
  const auto read = session.call(id++, "tamrow_retrieve", nlohmann::json{{"query", "heat"}, {"nli_top_n", 0}});
  EXPECT_TRUE(read.contains("result")) << read.dump();
  EXPECT_EQ(session.finish(), 0) << session.log();

  // Not one node or edge in any workspace graph of the data root.
  std::size_t graphs = 0;
  for (const auto& entry : sfs::directory_iterator(h.root() / "workspaces")) {
    if (entry.path().extension() != ".sqlite") continue;
    ++graphs;
    auto db = sqlite::Db::open(entry.path(), sqlite::OpenMode::ReadOnly);
    ASSERT_TRUE(db);
    for (const char* table : {"nodes", "edges"}) {
      auto st = db->prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
      ASSERT_TRUE(st && st->step());
      EXPECT_EQ(st->column_int64(0), 0) << entry.path() << " " << table;
    }
  }
  EXPECT_GE(graphs, 1u) << "the session's workspace";
}

}  // namespace
}  // namespace tamrow::testing
