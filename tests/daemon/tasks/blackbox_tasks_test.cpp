// The built tamrow-daemon's update and telemetry tasks, against fake
// services on 127.0.0.1, spoken to with curl over its Unix socket or with
// JSON-RPC lines in MCP mode.
#include "daemon/daemon_child.hpp"
#include "daemon/mcp/mcp_child.hpp"
#include "support/fake_http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using namespace daemon_child;
using mcp_child::McpChild;
using nlohmann::json;
using namespace std::chrono_literals;

// The account service's stand-in: it takes every event and every beat.
void serve_product(FakeHttpServer& api) {
  api.on("POST", "/api/telemetry/event", {FakeResponse::text(202, "")});
  api.on("POST", "/api/heartbeat", {FakeResponse::text(204, "")});
}

// The comparison is exact: a request that arrived as //api/heartbeat is left out when
// /api/heartbeat is asked for, so the size checks on the result also test how the daemon joined
// base and path.
std::vector<RecordedRequest> requests_to(const FakeHttpServer& server, const std::string& path) {
  std::vector<RecordedRequest> out;
  for (const auto& r : server.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

// The version goes in as written, so the caller decides whether it has a leading v. The only
// target offered is the triple that the status test expects the daemon to report.
std::string newer_manifest(const std::string& version) {
  return R"({"version":")" + version +
         R"(","git_sha":"abc","targets":{"x86_64-unknown-linux-gnu":{"tarball":"r.tgz","sig":"r.sig","sha256":"ab","size":1}}})";
}

TEST(DaemonTasksBlackbox, UpdateStatusRouteAnswersTheStatusRecord) {
  Harness h;
  TempDir t;
  FakeHttpServer releases;
  releases.on("GET", "/releases/latest.json", {FakeResponse::json(200, newer_manifest("v0.3.8"))});
  auto env = healthy_env(t);
  env.emplace_back("TAMROW_UPDATE_URL", releases.url("/releases/"));
  env.emplace_back("TAMROW_AUTO_UPDATE", "check");
  DaemonChild d(h, {}, env);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  // The body is compared as one string, which fixes the order of the keys and rules out extra
  // ones. The manifest announces v0.3.8 and the record must say 0.3.8, without the v.
  const auto reply = unix_get(h.root() / "daemon.sock", "/api/update/status");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"current_version":"0.3.7","latest_version":"0.3.8","update_available":true,"mode":"check",)"
            R"("target_triple":"x86_64-unknown-linux-gnu"})");
}

// MCP mode starts the same background tasks as server mode: it checks in
// and reports that it is online, while its standard output carries
// nothing but the protocol's replies.
TEST(DaemonTasksBlackbox, McpModeChecksInAndReportsOnlineOffTheProtocolStream) {
  Harness h;
  FakeHttpServer api;
  serve_product(api);
  McpChild child(h, {},
                 {{"TAMROW_API_URL", api.url("/")},
                  {"TAMROW_API_KEY", "k-1"},
                  {"TAMROW_NO_KEYCHAIN", "1"},
                  {"HOSTNAME", "bench-7"},
                  {"TAMROW_LOG", "info,tamrow_daemon::telemetry=debug,tamrow_daemon::heartbeat=debug"}});
  child.initialize();
  // Both posts are made in the background, so the test waits for their log lines before it counts
  // requests; counting sooner would race with the daemon. TAMROW_LOG above sets these two modules
  // to debug for the same lines.
  ASSERT_TRUE(child.wait_log("heartbeat accepted")) << child.log();
  ASSERT_TRUE(child.wait_log("telemetry event accepted")) << child.log();
  EXPECT_EQ(child.request(1, "ping")["result"], json::object());
  // The child has to end before its output lines are judged, so that anything it prints on the way
  // out is counted as well.
  EXPECT_EQ(child.finish(), 0) << child.log();

  ASSERT_EQ(child.raw_lines().size(), 2u) << "the replies to initialize and ping, nothing else";
  for (const auto& line : child.raw_lines()) EXPECT_EQ(json::parse(line)["jsonrpc"], "2.0") << line;

  // The base ends in "/": the events still reach /api/…, not //api/….
  const auto events = requests_to(api, "/api/telemetry/event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].header("Authorization"), "Bearer k-1");
  const auto event = json::parse(events[0].body);
  EXPECT_EQ(event["kind"], "online");
  EXPECT_EQ(event["to_version"], "0.3.7");
  // An online event reports no change of version, so only to_version has a value.
  EXPECT_TRUE(event["from_version"].is_null());
  const auto beats = requests_to(api, "/api/heartbeat");
  ASSERT_EQ(beats.size(), 1u) << "one beat at start; the next is ten minutes away";
  EXPECT_EQ(beats[0].header("Authorization"), "Bearer k-1");
  const auto beat = json::parse(beats[0].body);
  EXPECT_EQ(beat["hostname"], "bench-7");
  EXPECT_EQ(beat["auto_update_mode"], "off");
  EXPECT_TRUE(beat["started_at"].is_number_integer()) << beats[0].body;
  EXPECT_EQ(beat["machine_id"], event["machine_id"]);
  // The server's total must equal the two paths added together, here 1 + 1 = 2, so a request to
  // any other path makes this fail.
  EXPECT_EQ(requests_to(api, "/api/telemetry/event").size() + requests_to(api, "/api/heartbeat").size(),
            api.request_count())
      << "nothing else was asked of the service";
}

// A server-mode daemon with TAMROW_ZOTERO_POLL_SECS set pulls the change at
// once, every page of it, and files it in the library.
TEST(DaemonTasksBlackbox, TheZoteroPollFilesAChangeOfThreePagesAtItsFirstTick) {
  Harness h;
  TempDir t;
  FakeHttpServer zotero;
  // Builds one page of n items numbered from first. Three letters derived from the number keep the
  // titles apart: item 27 is K0027, version 28, titled "abb Primer", and item 249 is "ajp Primer".
  // Equal titles could make the import count an item as existing and spoil the 250 below.
  auto page = [](int first, int n) {
    std::string body = "[";
    for (int i = first; i < first + n; ++i) {
      if (i > first) body += ",";
      body += fmt::format(
          R"({{"key":"K{:04}","version":{},"data":{{"itemType":"book","title":"{}{}{} Primer","date":"2019",)"
          R"("creators":[{{"creatorType":"author","firstName":"Bo","lastName":"Lund"}}]}}}})",
          i, i + 1, char('a' + i / 676), char('a' + (i / 26) % 26), char('a' + i % 26));
    }
    return FakeResponse::json(200, body + "]")
        .with_header("Total-Results", "250")
        .with_header("Last-Modified-Version", "777");
  };
  // The pages are answered in list order and hold 100 + 100 + 50 = 250 items, the number
  // Total-Results gives, so the pull has to stop after the third request.
  zotero.on("GET", "/users/42/items", {page(0, 100), page(100, 100), page(200, 50)});
  auto env = healthy_env(t);
  env.emplace_back("TAMROW_AUTO_UPDATE", "off");
  env.emplace_back("TAMROW_LIBRARY", (t.path() / "library").string());
  // The plus sign is part of the test: the log must show secs=3600. An hour between ticks also
  // keeps a second pull from adding to the request count.
  env.emplace_back("TAMROW_ZOTERO_POLL_SECS", "+3600");
  env.emplace_back("ZOTERO_BASE_URL", zotero.base_url());
  env.emplace_back("ZOTERO_USER_ID", "42");
  env.emplace_back("ZOTERO_API_KEY", "zk");
  DaemonChild d(h, {}, env);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  ASSERT_TRUE(d.wait_log("zotero incremental sync")) << d.log();
  const std::string log = d.log();
  EXPECT_NE(log.find("starting background Zotero sync loop"), std::string::npos) << log;
  EXPECT_NE(log.find("secs=3600"), std::string::npos) << log;
  EXPECT_NE(log.find("imported=250 existing=0 skipped=0 version=777"), std::string::npos) << log;
  EXPECT_EQ(zotero.request_count(), 3u);
  std::size_t entries = 0;
  for (const auto& e : sfs::directory_iterator(t.path() / "library" / "entries"))
    entries += e.path().extension() == ".toml";
  EXPECT_EQ(entries, 250u);
  // The saved number comes from the Last-Modified-Version header, 777, and not from the items,
  // whose highest version is 250. The text is compared byte for byte, so the indent and the lack
  // of a final newline count.
  EXPECT_EQ(t.read("library/zotero_sync_state.json"), "{\n  \"last_pull_version\": 777\n}");
}

}  // namespace
}  // namespace tamrow::testing
