// The built tamrow-daemon's update and telemetry tasks, against fake
// services on 127.0.0.1, spoken to with curl over its Unix socket or with
// JSON-RPC lines in MCP mode.
#include "daemon/daemon_child.hpp"
#include "daemon/mcp/mcp_child.hpp"
#include "support/fake_http.hpp"
#include "support/release_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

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

std::vector<RecordedRequest> requests_to(const FakeHttpServer& server, const std::string& path) {
  std::vector<RecordedRequest> out;
  for (const auto& r : server.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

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
  const auto reply = unix_get(h.root() / "daemon.sock", "/api/update/status");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"current_version":"0.3.7","latest_version":"0.3.8","update_available":true,"mode":"check",)"
            R"("target_triple":"x86_64-unknown-linux-gnu"})");
  EXPECT_NE(d.log().find("auto-update loop started (mode=Check, every 3600s)"), std::string::npos) << d.log();
}

// MCP mode checks in and reports that it is online as server mode does,
// while its standard output carries nothing but the protocol's replies.
// It starts no auto-update loop.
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
  ASSERT_TRUE(child.wait_log("heartbeat accepted")) << child.log();
  ASSERT_TRUE(child.wait_log("telemetry event accepted")) << child.log();
  EXPECT_EQ(child.request(1, "ping")["result"], json::object());
  EXPECT_EQ(child.finish(), 0) << child.log();
  EXPECT_EQ(child.log().find("auto-update"), std::string::npos) << child.log();

  ASSERT_EQ(child.raw_lines().size(), 2u) << "the replies to initialize and ping, nothing else";
  for (const auto& line : child.raw_lines()) EXPECT_EQ(json::parse(line)["jsonrpc"], "2.0") << line;

  // The base ends in "/": the events still reach /api/…, not //api/….
  const auto events = requests_to(api, "/api/telemetry/event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].header("Authorization"), "Bearer k-1");
  const auto event = json::parse(events[0].body);
  EXPECT_EQ(event["kind"], "online");
  EXPECT_EQ(event["to_version"], "0.3.7");
  EXPECT_TRUE(event["from_version"].is_null());
  const auto beats = requests_to(api, "/api/heartbeat");
  ASSERT_EQ(beats.size(), 1u) << "one beat at start; the next is ten minutes away";
  EXPECT_EQ(beats[0].header("Authorization"), "Bearer k-1");
  const auto beat = json::parse(beats[0].body);
  EXPECT_EQ(beat["hostname"], "bench-7");
  EXPECT_EQ(beat["auto_update_mode"], "off");
  EXPECT_TRUE(beat["started_at"].is_number_integer()) << beats[0].body;
  EXPECT_EQ(beat["machine_id"], event["machine_id"]);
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
  zotero.on("GET", "/users/42/items", {page(0, 100), page(100, 100), page(200, 50)});
  auto env = healthy_env(t);
  env.emplace_back("TAMROW_AUTO_UPDATE", "off");
  env.emplace_back("TAMROW_LIBRARY", (t.path() / "library").string());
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
  EXPECT_EQ(t.read("library/zotero_sync_state.json"), "{\n  \"last_pull_version\": 777\n}");
}

std::string slurp(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> event_kinds(const FakeHttpServer& api) {
  std::vector<std::string> kinds;
  for (const auto& r : requests_to(api, "/api/telemetry/event")) kinds.push_back(json::parse(r.body)["kind"]);
  return kinds;
}

// The descriptor numbers of a record of lines "<number> <target>".
std::vector<int> descriptor_numbers(const std::string& record) {
  std::vector<int> out;
  std::istringstream in(record);
  for (std::string line; std::getline(in, line);) out.push_back(std::atoi(line.c_str()));
  return out;
}

// A link of the daemon that trusts the test release key, alone in an
// installation of the test's own, applies a signed patch release and
// replaces itself with the release's program: same process, same
// arguments, and nothing it opened (its socket, log, databases) reaches the
// new image.
TEST(DaemonTasksBlackbox, AppliesAPatchReleaseAndReexecutesIntoIt) {
  Harness h;
  // No other copy of the program on PATH for the installer to replace.
  h.set_path("/usr/bin:/bin");
  TempDir t;
  const sfs::path bin = t.path() / "install";
  sfs::create_directories(bin);
  const sfs::path daemon = bin / "tamrow-daemon";
  // A hard link where the file system allows: the installer renames the
  // program, it never writes into it.
  std::error_code ec;
  sfs::create_hard_link(TAMROW_TEST_KEYS_DAEMON, daemon, ec);
  if (ec) sfs::copy_file(TAMROW_TEST_KEYS_DAEMON, daemon);
  const sfs::path record = t.path() / "record";
  sfs::create_directories(record);

  const std::string recorder = slurp(TAMROW_RELEASE_RECORDER);
  const auto release =
      build_release(release_test_key(), "0.3.8", {TarEntry::file("tamrow-daemon", recorder, 0755)}, "0.3.8");
  FakeHttpServer releases;
  serve_release(releases, release);
  // The check at start finds no release; the next, one period later, finds
  // it, by which time the daemon serves.
  releases.on("GET", "/releases/latest.json",
              {FakeResponse::text(503, "not yet"), FakeResponse::json(200, release.manifest)});
  FakeHttpServer api;
  serve_product(api);
  auto env = healthy_env(t);
  env.insert(env.end(), {{"TAMROW_AUTO_UPDATE", "apply"},
                         {"TAMROW_AUTOUPDATE_SECS", "1"},
                         {"TAMROW_UPDATE_URL", releases.url("/releases")},
                         {"TAMROW_API_URL", api.url("")},
                         {"TAMROW_API_KEY", "k-1"},
                         {"TAMROW_NO_KEYCHAIN", "1"},
                         {"RECORD_DIR", record.string()}});
  const sfs::path socket = t.path() / "d.sock";
  DaemonChild d(h, {socket.string()}, env, daemon);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  ASSERT_TRUE(d.wait_log("release recorder done", 120s)) << d.log();
  EXPECT_EQ(d.wait(), 0) << d.log();

  EXPECT_EQ(slurp(record / "pid"), std::to_string(d.pid()));
  EXPECT_EQ(slurp(record / "args"), daemon.string() + "\n" + socket.string() + "\n");
  // The daemon was started with the standard streams alone.
  EXPECT_EQ(descriptor_numbers(slurp(record / "fds")), (std::vector<int>{0, 1, 2})) << slurp(record / "fds");

  EXPECT_EQ(slurp(daemon), recorder);
  EXPECT_EQ(sfs::file_size(bin / "tamrow-daemon.bak"), sfs::file_size(TAMROW_TEST_KEYS_DAEMON));
  const std::string marker = slurp(h.root() / "update-state.json");
  EXPECT_TRUE(marker.starts_with(R"({"from":"0.3.7","to":"0.3.8","ts":)")) << marker;
  EXPECT_TRUE(json::parse(marker)["ts"].is_number_unsigned()) << marker;
  const auto log = d.log();
  EXPECT_NE(log.find("auto-update applied; restarting daemon to load the new binary"), std::string::npos) << log;
  auto kinds = event_kinds(api);
  std::erase(kinds, "online");  // sent at start, beside the first check
  EXPECT_EQ(kinds, (std::vector<std::string>{"update_detected", "apply_start"}));
}

// Started over a marker naming its own version, the daemon reports the
// update as applied, removes the marker, then reports that it is online.
TEST(DaemonTasksBlackbox, StartedOverAMarkerReportsTheAppliedUpdateThenOnline) {
  Harness h;
  TempDir t;
  FakeHttpServer api;
  serve_product(api);
  sfs::create_directories(h.root());
  const sfs::path marker = h.root() / "update-state.json";
  std::ofstream(marker) << R"({"from":"0.3.6","to":"0.3.7","ts":1765000000})";
  auto env = healthy_env(t);
  env.insert(env.end(), {{"TAMROW_API_URL", api.url("/")},
                         {"TAMROW_API_KEY", "k-1"},
                         {"TAMROW_NO_KEYCHAIN", "1"},
                         {"TAMROW_LOG", "info,tamrow_daemon::telemetry=debug"}});
  DaemonChild d(h, {}, env);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  ASSERT_TRUE(d.wait_log("telemetry event accepted kind=online")) << d.log();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();

  std::string machine = slurp(h.root() / "machine-id");
  if (!machine.empty() && machine.back() == '\n') machine.pop_back();
  ASSERT_FALSE(machine.empty());
  const auto events = requests_to(api, "/api/telemetry/event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].body, R"({"error":null,"from_version":"0.3.6","kind":"apply_success","machine_id":")" + machine +
                                R"(","target_triple":"x86_64-unknown-linux-gnu","to_version":"0.3.7"})");
  EXPECT_EQ(events[1].body, R"({"error":null,"from_version":null,"kind":"online","machine_id":")" + machine +
                                R"(","target_triple":"x86_64-unknown-linux-gnu","to_version":"0.3.7"})");
  for (const auto& e : events) {
    EXPECT_EQ(e.header("Authorization"), "Bearer k-1");
    EXPECT_EQ(e.header("Content-Type"), "application/json");
  }
  EXPECT_FALSE(sfs::exists(marker)) << "reported once, then removed";
}

}  // namespace
}  // namespace tamrow::testing
