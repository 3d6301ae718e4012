// A restart of the built tamrow-daemon over a workspace it indexed before:
// its embedder is a stand-in ML worker that counts the texts it is sent.
#include "daemon/daemon_child.hpp"
#include "daemon/mcp/mcp_child.hpp"
#include "support/fake_exe.hpp"
#include "support/ml_worker_stand_in.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using namespace daemon_child;
using nlohmann::json;

class DaemonRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.set_env("TAMROW_LIBRARY", (work_.path() / "no-library").string());
    // Assigned before the additions below, since it replaces the whole list.
    env_ = healthy_env(work_);
    env_.emplace_back("TAMROW_UV_BIN", bin_.add("uv", kCountingMlWorker).string());
    env_.emplace_back("TAMROW_EMBEDDER", "none");  // not loadable: the ML worker embeds
    env_.emplace_back("EMBED_LOG", embed_log().string());
  }

  sfs::path embed_log() const { return work_.path() / "embed.log"; }
  // The texts embedded since the log was last cleared.
  int texts_embedded() const {
    // A missing log cannot be opened, so the sum stays 0; deleting the file is therefore a reset.
    // Entries of 2, 1 and 3 give 6.
    std::ifstream in(embed_log());
    int total = 0;
    for (int n; in >> n;) total += n;
    return total;
  }

  Reply post(const std::string& path, const std::string& body) {
    return curl({"--unix-socket", (h_.root() / "daemon.sock").string(), "-X", "POST", "-H",
                 "content-type: application/json", "--data-binary", body, "http://daemon" + path});
  }
  // The hits of a retrieval, without the per-request timings.
  json hits(const std::string& ws, const std::string& query) {
    auto r = post("/workspaces/" + ws + "/retrieve", json{{"query", query}, {"nli_top_n", 0}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // Parsing without exceptions turns a malformed body into a non-object, which is reported here
    // and returned as an empty array.
    auto answer = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.contains("hits")) << r.body;
    return answer.is_object() ? answer.value("hits", json::array()) : json::array();
  }

  Harness h_;
  TempDir work_;
  FakeBin bin_;
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(DaemonRestart, EmbedsNothingTheIndexHoldsAndAnswersAsBefore) {
  const std::vector<std::string> claims = {"Heat kernels decay exponentially", "Waves travel at finite speed",
                                           "The spectrum of the Laplacian is discrete", "Heat flow smooths data"};
  const std::vector<std::string> queries = {"heat kernel decay", "finite speed waves", "discrete spectrum"};
  std::string ws;
  std::vector<json> before;
  {
    // The inner scope ends this daemon's life before the second one is built.
    DaemonChild d(h_, {}, env_);
    ASSERT_TRUE(d.wait_listening()) << d.log();
    auto r = post("/workspaces", "");
    ASSERT_EQ(r.status, 201) << r.body;
    ws = json::parse(r.body).value("id", "");
    for (const auto& text : claims) {
      r = post("/workspaces/" + ws + "/claims", json{{"text", text}}.dump());
      ASSERT_EQ(r.status, 201) << r.body << d.log();
    }
    for (const auto& q : queries) before.push_back(hits(ws, q));
    ASSERT_FALSE(before[0].empty());
    EXPECT_EQ(before[0][0]["text"], claims[0]) << before[0].dump();
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait(), 0) << d.log();
  }
  ASSERT_GE(texts_embedded(), static_cast<int>(claims.size() + queries.size()));

  sfs::remove(embed_log());
  DaemonChild d(h_, {}, env_);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  // Read before any query is sent, because each query is itself embedded: 0 here, 3 after the
  // loop.
  EXPECT_EQ(texts_embedded(), 0) << d.log();
  EXPECT_NE(d.log().find("rehydrated workspaces from disk n=1"), std::string::npos) << d.log();
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(hits(ws, queries[i]), before[i]) << queries[i];
  EXPECT_EQ(texts_embedded(), static_cast<int>(queries.size())) << "the queries alone";
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();

  // MCP mode rehydrates the same way before it serves.
  sfs::remove(embed_log());
  // The second daemon has already exited. No query is sent in this session, so any text in the log
  // would come from rehydrating.
  mcp_child::McpChild mcp(h_, {"--workspace", ws}, env_);
  mcp.initialize();
  EXPECT_EQ(mcp.finish(), 0) << mcp.log();
  EXPECT_EQ(texts_embedded(), 0) << mcp.log();
}

}  // namespace
}  // namespace tamrow::testing
