// Writers of <data root>/rag in other processes while tamrow-daemon runs:
// the daemon holds the index's writer lock for its whole life, so an
// in-process `tamrow rag sync` on the same index is refused instead of
// writing files under the daemon's loaded copy.
#include "daemon/daemon_child.hpp"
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

}  // namespace
}  // namespace tamrow::testing
