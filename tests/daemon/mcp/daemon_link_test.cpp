// The session's link to a daemon on its data root: a daemon found on the
// socket takes the calls; one that stops answering is waited for on the
// injected sleeper and found again when it comes back, and given up when it
// does not; its replies become the tools' outcomes.

#include "daemon/mcp/daemon_link.hpp"
#include "support/fake_unix_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tamrow::daemon::mcp {
namespace {

using testing::FakeResponse;
using testing::FakeUnixHttpServer;
using testing::TempDir;

// Counts the pauses and runs what the test says at a given one.
struct ScriptedSleeper : time::Sleeper {
  int slept = 0;
  std::function<void(int)> at;
  void sleep_for(std::chrono::nanoseconds) override {
    ++slept;
    if (at) at(slept);
  }
};

// A daemon serving `root` (the data root of the test's directory unless
// said otherwise), as its /healthz says.
std::unique_ptr<FakeUnixHttpServer> daemon_at(const std::filesystem::path& socket, const std::string& claim,
                                              std::optional<std::filesystem::path> root = std::nullopt) {
  auto server = std::make_unique<FakeUnixHttpServer>(socket);
  const nlohmann::json health =
      root ? nlohmann::json{{"ok", true}, {"data_root", root->string()}} : nlohmann::json{{"ok", true}};
  server->on("GET", "/healthz", {FakeResponse{.status = 200, .body = health.dump()}});
  server->on("POST", "/workspaces/W/claims",
             {FakeResponse{.status = 201, .body = "{\"claim_id\":\"" + claim + "\"}", .content_type = "application/json"}});
  return server;
}

TEST(DaemonLink, WaitsForARestartingDaemonAndLetsGoOfOneThatIsGone) {
  TempDir dir;
  const auto places = daemon_places(dir.path());
  ScriptedSleeper sleeper;
  // An engine without an index of its own: the session cannot write here.
  DaemonLink session(std::make_shared<Engine>(), places, sleeper, Reconnect{3, std::chrono::milliseconds(250)});
  EXPECT_EQ(session.route().where, Where::ReadOnlyHere) << "no daemon yet";

  auto daemon = daemon_at(places.socket, "A", dir.path());
  ASSERT_EQ(session.route().where, Where::Daemon);
  const DaemonRequest create{"/workspaces/W/claims", nlohmann::json{{"text", "Heat"}}};
  auto first = session.send(create);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->status, 201u);
  EXPECT_EQ((*first)->body, R"({"claim_id":"A"})");

  // Restarting: gone at the first try, back by the second pause.
  daemon.reset();
  sleeper.at = [&](int n) {
    if (n == 2) daemon = daemon_at(places.socket, "B", dir.path());
  };
  auto second = session.send(create);
  ASSERT_TRUE(second && *second) << (second ? "gave up" : second.error().message());
  EXPECT_EQ((*second)->body, R"({"claim_id":"B"})");
  EXPECT_EQ(sleeper.slept, 2);
  EXPECT_TRUE(session.forwarding());

  // Gone for good: given up after the attempts, and calls run here again.
  daemon.reset();
  sleeper.at = nullptr;
  sleeper.slept = 0;
  auto third = session.send(create);
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  EXPECT_EQ(sleeper.slept, 2) << "three attempts, two pauses";
  EXPECT_FALSE(session.forwarding());
  EXPECT_EQ(session.route().where, Where::ReadOnlyHere);
}

// Which of the places a daemon answers at is the root's daemon: where the
// daemon says it listens first, then the socket; only a daemon whose
// /healthz names this data root.
TEST(DaemonLink, FindsTheDaemonThatServesItsRootWhereverItListens) {
  TempDir dir;
  const auto places = daemon_places(dir.path() / "root");
  std::filesystem::create_directories(places.data_root);
  const auto elsewhere = dir.path() / "elsewhere.sock";
  const auto said = [&](const std::filesystem::path& socket) {
    dir.write("root/daemon.listen",
              daemon_client::listening_json({.pid = 4242, .where = std::filesystem::absolute(socket)}));
  };
  auto socket_of = [](const std::optional<daemon_client::DaemonTransport>& t) {
    return t && std::holds_alternative<daemon_client::UnixTransport>(*t)
               ? std::get<daemon_client::UnixTransport>(*t).socket_path
               : std::string("none");
  };
  struct Case {
    std::string name;
    bool record;                                      // daemon.listen names `elsewhere`
    std::optional<std::filesystem::path> at_elsewhere;  // the root a daemon there serves
    std::optional<std::filesystem::path> at_default;    // the root a daemon on <root>/daemon.sock serves
    bool root_unsaid = false;                          // that daemon's /healthz names no root
    std::string found;
  };
  const auto root = places.data_root;
  const auto other = dir.path() / "other-root";
  std::filesystem::create_directories(other);
  const std::vector<Case> cases = {
      {"the socket the daemon says it listens on", true, root, std::nullopt, false, elsewhere.string()},
      {"said before the default socket", true, root, root, false, elsewhere.string()},
      {"a record nobody answers at falls back to the socket", true, std::nullopt, root, false,
       places.socket.string()},
      {"a daemon of another root is not used", true, other, std::nullopt, false, "none"},
      {"nor one that names no root", false, std::nullopt, root, true, "none"},
      {"a symbolic link to the root is the root", false, std::nullopt, dir.path() / "link", false,
       places.socket.string()},
      {"no record, no daemon", false, std::nullopt, std::nullopt, false, "none"},
  };
  std::filesystem::create_directory_symlink(root, dir.path() / "link");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root / "daemon.listen");
    if (c.record) said(elsewhere);
    std::unique_ptr<FakeUnixHttpServer> there, here;
    if (c.at_elsewhere) there = daemon_at(elsewhere, "A", c.at_elsewhere);
    if (c.at_default) here = daemon_at(places.socket, "B", c.root_unsaid ? std::nullopt : c.at_default);
    EXPECT_EQ(socket_of(find_daemon(places)), c.found);
  }
}

TEST(DaemonLink, ARepliedFailureBecomesTheErrorTheEngineWouldHaveGiven) {
  struct Case {
    unsigned status;
    std::string body;
    int code;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {404, R"({"error":"workspace not found: W"})", kInvalidParams, "engine_not_found", "workspace not found: W"},
      {400, R"({"error":"bad request: text"})", kInvalidParams, "engine_bad_request", "bad request: text"},
      {503, R"({"error":"component missing: ml worker"})", kInternalError, "component_missing",
       "component missing: ml worker"},
      {503, R"({"error":"component missing: ml worker","kind":"component_missing"})", kInternalError,
       "component_missing", "component missing: ml worker"},
      {503, R"({"error":"the retrieval index is written by X","kind":"index_held"})", kInternalError, "index_held",
       "the retrieval index is written by X"},
      {500, "not json", kInternalError, "engine_internal", "daemon returned 500 Internal Server Error: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto outcome = daemon_reply_outcome({c.status, c.body});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ((*outcome.error().data)["kind"], c.kind);
  }
  auto ok = daemon_reply_outcome({201, R"({"claim_id":"A"})"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, R"({"claim_id":"A"})");
}

}  // namespace
}  // namespace tamrow::daemon::mcp
