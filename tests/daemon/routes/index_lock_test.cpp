// Writers of <data root>/rag in other processes while tamrow-daemon runs:
// one process writes the index at a time, so an in-process `tamrow rag sync`
// beside the daemon is refused instead of writing files under the daemon's
// loaded copy; a daemon that finds the index held reads it only, says who
// holds it, and takes it once the holder lets go; an MCP session on the same
// root sends its workspace calls to the daemon, in whichever order the two
// started.
#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "daemon/daemon_child.hpp"
#include "daemon/mcp/mcp_child.hpp"
#include "support/library_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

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

// The daemon's claim routes and the command line, as a person beside the
// agent uses them.
// A data root with the tiny embedding model and the library `library`
// names under the work folder.
struct Root {
  Harness h;
  TempDir work;
  explicit Root(const std::string& library = "no-library") {
    install_tiny_embedder(h, work.path() / "models");
    h.set_env("TAMROW_LIBRARY", (work.path() / library).string());
  }
  // Where the daemon of the test listens: its socket (the root's default
  // one unless set), or loopback TCP through the port and token files.
  std::optional<sfs::path> own_socket;
  bool tcp = false;
  sfs::path socket() const { return own_socket ? *own_socket : h.root() / "daemon.sock"; }
  // The daemon's command line for that place.
  std::vector<std::string> daemon_args() const {
    if (tcp) return {"--tcp"};
    if (own_socket) return {own_socket->string()};
    return {};
  }
  // curl's arguments that reach the daemon, then the request's URL.
  std::vector<std::string> to_daemon(std::vector<std::string> args, const std::string& path) const {
    std::vector<std::string> argv;
    std::string base = "http://daemon";
    if (tcp) {
      const auto port = fs::read_file(h.root() / "daemon.port", 64);
      const auto token = fs::read_file(h.root() / "daemon.token", 256);
      EXPECT_TRUE(port && token);
      base = "http://127.0.0.1:" + (port ? *port : std::string("1"));
      argv = {"-H", "Authorization: Bearer " + (token ? *token : std::string())};
    } else {
      argv = {"--unix-socket", socket().string()};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(base + path);
    return argv;
  }
  Reply get(const std::string& path) const { return curl(to_daemon({}, path)); }
  Reply post(const std::string& path, const nlohmann::json& body, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data", body.dump()};
    args.insert(args.begin(), extra.begin(), extra.end());
    return curl(to_daemon(args, path));
  }
  // POST of a claim, its id when the daemon stored it.
  std::string post_claim(const std::string& ws, const std::string& text) const {
    auto r = post("/workspaces/" + ws + "/claims", {{"text", text}});
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    return v.is_object() && v.contains("claim_id") ? v["claim_id"].get<std::string>() : std::string();
  }
  // The one workspace of the root, as its graph file names it.
  std::string only_workspace() const {
    std::vector<std::string> ids;
    for (const auto& entry : sfs::directory_iterator(h.root() / "workspaces"))
      if (entry.path().extension() == ".sqlite") ids.push_back(entry.path().stem().string());
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? std::string() : ids.front();
  }
  // `tamrow claim add` through the daemon; the claim's id.
  std::string claim_add(const std::string& ws, const std::string& text) const {
    auto r = h.run({.args = {"--socket", socket().string(), "--format", "json", "claim", "add", "--workspace", ws,
                             "--text", text}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto v = nlohmann::json::parse(r.out, nullptr, false);
    if (v.contains("data")) v = v["data"];
    return v.is_object() && v.contains("claim_id") ? v["claim_id"].get<std::string>() : std::string();
  }
  // The node ids the daemon's retrieval finds in the workspace.
  std::vector<std::string> retrieve(const std::string& ws, const std::string& query) const {
    auto r = post("/workspaces/" + ws + "/retrieve", {{"query", query}, {"nli_top_n", 0}, {"top_k", 20}});
    EXPECT_EQ(r.status, 200) << r.body;
    return hit_ids(nlohmann::json::parse(r.body, nullptr, false));
  }
  static std::vector<std::string> hit_ids(const nlohmann::json& answer) {
    std::vector<std::string> ids;
    if (answer.is_object() && answer.contains("hits"))
      for (const auto& hit : answer["hits"]) ids.push_back(hit["node_id"]);
    return ids;
  }
};

bool has(const std::vector<std::string>& ids, const std::string& id) {
  return !id.empty() && std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string author(mcp_child::McpChild& session, int id, const std::string& text) {
  const auto answer = mcp_child::McpChild::tool_json(session.call(id, "tamrow_author_claim", nlohmann::json{{"text", text}}));
  return answer.is_object() && answer.contains("claim_id") ? answer["claim_id"].get<std::string>() : std::string();
}

std::vector<std::string> session_retrieve(mcp_child::McpChild& session, int id, const std::string& query) {
  return Root::hit_ids(mcp_child::McpChild::tool_json(
      session.call(id, "tamrow_retrieve", nlohmann::json{{"query", query}, {"nli_top_n", 0}, {"top_k", 20}})));
}

// A daemon that starts while another process holds the index reads it only:
// /healthz, `status` and `doctor` name the holder, and writes fail. Once the
// holder lets go, the next health check takes the index, writes go through
// and the library is synced, without a restart.
TEST(DaemonIndexLock, ADaemonBesideAnotherWriterIsDegradedUntilTheWriterLetsGo) {
  Root root("library");
  auto& h = root.h;
  auto& work = root.work;
  work.write("library/entries/heat.toml", fixture_entry_toml({"heat", "Heat kernel bounds"}));
  sfs::create_directories(h.root() / "rag");
  auto held = fs::try_lock_exclusive(h.root() / "rag" / "writer.lock");
  ASSERT_TRUE(held && *held);

  DaemonChild d(h, {}, healthy_env(work));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const std::string holder = fmt::format("(pid {})", ::getpid());
  auto health = unix_get(root.socket(), "/healthz");
  EXPECT_EQ(health.status, 503) << health.body;
  const auto index = nlohmann::json::parse(health.body)["subsystems"]["index"];
  EXPECT_EQ(index["ok"], false);
  const std::string detail = index["detail"];
  EXPECT_TRUE(detail.starts_with("read only: the retrieval index is written by ")) << detail;
  EXPECT_NE(detail.find(holder), std::string::npos) << detail;
  auto status = h.run({.args = {"--format", "human", "status"}});
  EXPECT_NE((status.out + status.err).find("daemon subsystem `index` is unhealthy"), std::string::npos)
      << status.out << status.err;
  auto doctor = h.run({.args = {"--format", "human", "doctor"}});
  EXPECT_NE((doctor.out + doctor.err).find(holder), std::string::npos) << doctor.out << doctor.err;
  // A restart would find the index held again: both name the step that frees it.
  for (const auto& said : {status.out + status.err, doctor.out + doctor.err}) {
    EXPECT_NE(said.find("it is taken over by itself once that process ends"), std::string::npos) << said;
    EXPECT_EQ(said.find("opens it afresh"), std::string::npos) << said;
  }
  auto created = root.post("/workspaces", nlohmann::json::object());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string ws = nlohmann::json::parse(created.body)["id"];
  auto refused = root.post("/workspaces/" + ws + "/claims", {{"text", "Heat kernels decay"}});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false).value("kind", ""), "index_held") << refused.body;

  held->value().release();
  // /readyz runs the health check now rather than at the next tick.
  auto ready = unix_get(root.socket(), "/readyz");
  EXPECT_EQ(nlohmann::json::parse(ready.body)["subsystems"]["index"]["ok"], true) << ready.body;
  const std::string claim = root.claim_add(ws, "Heat kernels decay");
  EXPECT_TRUE(has(root.retrieve(ws, "heat kernels"), claim));
  EXPECT_TRUE(d.wait_log("synced citation library")) << d.log();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
}

// The daemon first, the agent's session next: the session makes its
// workspace at the daemon and sends its claims and retrievals there, so a
// claim written through either is found by the other's retrieval.
TEST(DaemonIndexLock, ASessionBesideARunningDaemonWorksThroughIt) {
  Root root;
  auto& h = root.h;
  auto& work = root.work;
  DaemonChild d(h, {}, healthy_env(work));
  ASSERT_TRUE(d.wait_listening()) << d.log();

  mcp_child::McpChild session(h);
  session.initialize();
  const std::string by_agent = author(session, 1, "Heat kernels decay exponentially");
  ASSERT_FALSE(by_agent.empty()) << session.log();
  const std::string ws = root.only_workspace();
  const std::string by_person = root.claim_add(ws, "Cold plates warm slowly");
  ASSERT_FALSE(by_person.empty());

  EXPECT_TRUE(has(session_retrieve(session, 2, "cold plates warm"), by_person));
  EXPECT_TRUE(has(root.retrieve(ws, "heat kernels decay"), by_agent));
  const auto chain = session.call(3, "tamrow_get_provenance", nlohmann::json{{"claim_id", by_person}});
  EXPECT_EQ(mcp_child::McpChild::tool_json(chain)["claim"]["node_id"], by_person) << chain.dump();
  EXPECT_EQ(session.finish(), 0) << session.log();
  EXPECT_EQ(session.log().find("workspace_read_only"), std::string::npos) << session.log();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
  // The session's look at the daemon reads the reply it asked for.
  EXPECT_EQ(d.log().find("connection terminated"), std::string::npos) << d.log();
}

// The agent's session first, holding the root; a daemon started next reads
// only until the session ends, and then writes without a restart; a new
// session then works through the daemon, and each finds the other's claims.
TEST(DaemonIndexLock, ADaemonStartedAfterASessionTakesTheRootWhenTheSessionEnds) {
  Root root;
  auto& h = root.h;
  auto& work = root.work;

  auto first = std::make_unique<mcp_child::McpChild>(h);
  first->initialize();
  const std::string by_first = author(*first, 1, "Heat kernels decay exponentially");
  ASSERT_FALSE(by_first.empty()) << first->log();
  const std::string ws = root.only_workspace();

  DaemonChild d(h, {}, healthy_env(work));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  EXPECT_EQ(first->finish(), 0) << first->log();
  first.reset();

  const std::string by_person = root.claim_add(ws, "Cold plates warm slowly");
  ASSERT_FALSE(by_person.empty()) << d.log();
  EXPECT_TRUE(has(root.retrieve(ws, "heat kernels decay"), by_first));

  mcp_child::McpChild second(h);
  second.initialize();
  const std::string by_second = author(second, 1, "Thin films buckle under load");
  ASSERT_FALSE(by_second.empty()) << second.log();
  const auto found = session_retrieve(second, 2, "cold plates warm heat kernels");
  EXPECT_TRUE(has(found, by_person));
  EXPECT_TRUE(has(found, by_first));
  EXPECT_TRUE(has(root.retrieve(ws, "thin films buckle"), by_second));
  EXPECT_EQ(root.only_workspace(), ws) << "the second session bound the one workspace";
  EXPECT_EQ(second.finish(), 0) << second.log();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
}

// A session that holds the root hands it to a daemon that appears without
// waiting for a call of its own: the daemon writes while the session still
// runs, and the session then works through it.
TEST(DaemonIndexLock, AnIdleSessionHandsTheRootToADaemonThatAppears) {
  Root root;
  auto& h = root.h;
  auto& work = root.work;
  mcp_child::McpChild session(h);
  session.initialize();
  const std::string by_agent = author(session, 1, "Heat kernels decay exponentially");
  ASSERT_FALSE(by_agent.empty()) << session.log();
  const std::string ws = root.only_workspace();

  DaemonChild d(h, {}, healthy_env(work));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  // Well within the daemon's own health tick (20 s), which would take the
  // root only after the session let go.
  ASSERT_TRUE(d.wait_log("this process now writes it", std::chrono::seconds(10))) << d.log();
  const std::string by_person = root.claim_add(ws, "Cold plates warm slowly");
  ASSERT_FALSE(by_person.empty()) << d.log();
  EXPECT_TRUE(has(root.retrieve(ws, "heat kernels decay"), by_agent));
  EXPECT_TRUE(has(session_retrieve(session, 2, "cold plates warm"), by_person));
  EXPECT_EQ(session.finish(), 0) << session.log();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
}

// A session forwarding to a daemon on loopback TCP goes on when the daemon
// restarts on another port, and stores nothing of its own meanwhile.
TEST(DaemonIndexLock, AForwardingSessionFollowsTheDaemonThroughARestart) {
  Root root;
  auto& h = root.h;
  auto& work = root.work;
  auto d = std::make_unique<DaemonChild>(h, std::vector<std::string>{"--tcp"}, healthy_env(work));
  ASSERT_TRUE(d->wait_listening()) << d->log();

  mcp_child::McpChild session(h);
  session.initialize();
  const std::string before = author(session, 1, "Heat kernels decay exponentially");
  ASSERT_FALSE(before.empty()) << session.log();
  d->signal(SIGTERM);
  ASSERT_EQ(d->wait(), 0) << d->log();
  d = std::make_unique<DaemonChild>(h, std::vector<std::string>{"--tcp"}, healthy_env(work));
  ASSERT_TRUE(d->wait_listening()) << d->log();

  const std::string after = author(session, 2, "Cold plates warm slowly");
  ASSERT_FALSE(after.empty()) << session.log();
  const auto found = session_retrieve(session, 3, "heat kernels cold plates");
  EXPECT_TRUE(has(found, before));
  EXPECT_TRUE(has(found, after));
  EXPECT_EQ(session.finish(), 0) << session.log();
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0) << d->log();
}

// The daemon on a socket of its own or on loopback TCP, then the agent's
// session with no workspace: the session finds the daemon where the daemon
// says it listens, makes its workspace at the daemon (which knows it at
// once) and sends its claims and retrievals there.
TEST(DaemonIndexLock, ASessionFindsTheDaemonWhereverItListens) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "loopback TCP" : "a socket of its own");
    Root root;
    auto& h = root.h;
    auto& work = root.work;
    root.tcp = tcp;
    if (!tcp) root.own_socket = work.path() / "d.sock";
    DaemonChild d(h, root.daemon_args(), healthy_env(work));
    ASSERT_TRUE(d.wait_listening()) << d.log();
    const auto said = nlohmann::json::parse(fs::read_file(h.root() / "daemon.listen").value_or("null"), nullptr, false);
    EXPECT_EQ(said.value("pid", 0), d.pid()) << said;
    if (tcp) EXPECT_EQ(std::to_string(said.value("port", 0)), fs::read_file(h.root() / "daemon.port").value_or(""));
    else EXPECT_EQ(said.value("socket", ""), root.socket().string()) << said;
    const auto health = nlohmann::json::parse(root.get("/healthz").body, nullptr, false);
    EXPECT_EQ(health.value("data_root", ""), h.root().string()) << health;

    mcp_child::McpChild session(h);
    session.initialize();
    const std::string by_agent = author(session, 1, "Heat kernels decay exponentially");
    ASSERT_FALSE(by_agent.empty()) << session.log();
    const std::string ws = root.only_workspace();
    const std::string by_person = root.post_claim(ws, "Cold plates warm slowly");
    ASSERT_FALSE(by_person.empty()) << d.log();
    EXPECT_TRUE(has(session_retrieve(session, 2, "cold plates warm"), by_person));
    auto found = root.post("/workspaces/" + ws + "/retrieve", {{"query", "heat kernels decay"}, {"nli_top_n", 0}});
    EXPECT_TRUE(has(Root::hit_ids(nlohmann::json::parse(found.body, nullptr, false)), by_agent)) << found.body;
    EXPECT_EQ(session.finish(), 0) << session.log();
    EXPECT_EQ(session.log().find("workspace_read_only"), std::string::npos) << session.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.log();
    EXPECT_FALSE(fs::path_exists(h.root() / "daemon.listen")) << "the record goes with the daemon";
  }
}

// The session first, holding the root; a daemon started next on a socket
// of its own is found there and handed the root while the session runs.
TEST(DaemonIndexLock, AnIdleSessionHandsTheRootToADaemonOnASocketOfItsOwn) {
  Root root;
  auto& h = root.h;
  auto& work = root.work;
  root.own_socket = work.path() / "d.sock";
  mcp_child::McpChild session(h);
  session.initialize();
  const std::string by_agent = author(session, 1, "Heat kernels decay exponentially");
  ASSERT_FALSE(by_agent.empty()) << session.log();
  const std::string ws = root.only_workspace();

  DaemonChild d(h, root.daemon_args(), healthy_env(work));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  ASSERT_TRUE(d.wait_log("this process now writes it", std::chrono::seconds(10))) << d.log();
  const std::string by_person = root.claim_add(ws, "Cold plates warm slowly");
  ASSERT_FALSE(by_person.empty()) << d.log();
  EXPECT_TRUE(has(root.retrieve(ws, "heat kernels decay"), by_agent));
  EXPECT_TRUE(has(session_retrieve(session, 2, "cold plates warm"), by_person));
  const std::string by_agent_after = author(session, 3, "Thin films buckle under load");
  EXPECT_TRUE(has(root.retrieve(ws, "thin films buckle"), by_agent_after));
  EXPECT_EQ(session.finish(), 0) << session.log();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
  // The session reads the replies of its hand-over to the end.
  EXPECT_EQ(d.log().find("connection terminated"), std::string::npos) << d.log();
}

// A daemon that starts while a session holds the root, and the session
// cannot hand it over (stopped, then killed): a write is answered 503
// index_held naming the session, with Retry-After. Sent right after the
// session is gone, a write takes the index itself and is stored; no health
// check comes in between.
TEST(DaemonIndexLock, AWriteRightAfterTheHolderExitsTakesTheIndex) {
  Root root;
  auto& h = root.h;
  auto& work = root.work;
  mcp_child::McpChild session(h);
  session.initialize();
  const std::string by_agent = author(session, 1, "Heat kernels decay exponentially");
  ASSERT_FALSE(by_agent.empty()) << session.log();
  const std::string ws = root.only_workspace();
  ASSERT_EQ(::kill(session.pid(), SIGSTOP), 0);

  DaemonChild d(h, {}, healthy_env(work));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  auto refused = root.post("/workspaces/" + ws + "/claims", {{"text", "Cold plates warm slowly"}}, {"-i"});
  EXPECT_EQ(refused.status, 503) << refused.body;
  const auto head_end = refused.body.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << refused.body;
  std::string head = refused.body.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(head.find("\r\nretry-after: 1"), std::string::npos) << head;
  const auto body = nlohmann::json::parse(refused.body.substr(head_end + 4), nullptr, false);
  EXPECT_EQ(body.value("kind", ""), "index_held") << refused.body;
  EXPECT_NE(body.value("error", "").find(fmt::format("tamrow-daemon --mcp (pid {})", session.pid())), std::string::npos)
      << refused.body;

  session.kill_now();
  const std::string by_person = root.post_claim(ws, "Cold plates warm slowly");
  ASSERT_FALSE(by_person.empty()) << d.log();
  const auto found = root.retrieve(ws, "cold plates warm heat kernels");
  EXPECT_TRUE(has(found, by_person));
  EXPECT_TRUE(d.wait_log("this process now writes it", std::chrono::seconds(10))) << d.log();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
}

// Two sessions and no daemon: the second only reads. Its write tools refuse
// and name the first, and its retrieval gives library passages with their
// text but stores them as evidence nowhere.
TEST(DaemonIndexLock, ASessionThatOnlyReadsStoresNothingWhenItRetrieves) {
  Root root("library");
  auto& h = root.h;
  auto& work = root.work;
  work.write("library/entries/heat.toml", fixture_entry_toml({"heat", "Heat kernel bounds"}));
  auto synced = h.run({.args = {"--socket", (work.path() / "nobody.sock").string(), "rag", "--rag-dir",
                                (h.root() / "rag").string(), "--library", (work.path() / "library").string(), "sync",
                                "--shallow"}});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;

  mcp_child::McpChild writer(h);
  writer.initialize();
  mcp_child::McpChild reader(h);
  reader.initialize();
  const auto refused = reader.call(1, "tamrow_author_claim", nlohmann::json{{"text", "Heat kernels decay"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["data"]["kind"], "workspace_read_only");
  const std::string message = refused["error"]["message"];
  EXPECT_TRUE(message.starts_with("this MCP session cannot write")) << message;
  EXPECT_NE(message.find("tamrow-daemon --mcp (pid "), std::string::npos) << message;

  const auto answer = mcp_child::McpChild::tool_json(
      reader.call(2, "tamrow_retrieve", nlohmann::json{{"query", "heat kernel bounds"}, {"nli_top_n", 0}}));
  ASSERT_FALSE(answer["hits"].empty()) << answer.dump();
  EXPECT_EQ(answer["hits"][0]["kind"], "tamrow.evidence.library_chunk");
  EXPECT_NE(answer["hits"][0]["text"].get<std::string>().find("Heat kernel bounds"), std::string::npos) << answer.dump();
  EXPECT_EQ(reader.finish(), 0) << reader.log();
  EXPECT_EQ(writer.finish(), 0) << writer.log();

  std::size_t graphs = 0;
  for (const auto& entry : sfs::directory_iterator(h.root() / "workspaces")) {
    if (entry.path().extension() != ".sqlite") continue;
    ++graphs;
    auto db = sqlite::Db::open(entry.path(), sqlite::OpenMode::ReadOnly);
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT COUNT(*) FROM nodes");
    ASSERT_TRUE(st && st->step());
    EXPECT_EQ(st->column_int64(0), 0) << entry.path();
  }
  EXPECT_EQ(graphs, 1u) << "the two sessions share the one workspace";
}

}  // namespace
}  // namespace tamrow::testing
