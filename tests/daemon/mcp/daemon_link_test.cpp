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

std::unique_ptr<FakeUnixHttpServer> daemon_at(const std::filesystem::path& socket, const std::string& claim) {
  auto server = std::make_unique<FakeUnixHttpServer>(socket);
  server->on("GET", "/healthz", {FakeResponse{.status = 200, .body = "{}"}});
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

  auto daemon = daemon_at(places.socket, "A");
  ASSERT_EQ(session.route().where, Where::Daemon);
  const DaemonRequest create{"/workspaces/W/claims", nlohmann::json{{"text", "Heat"}}};
  auto first = session.send(create);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->status, 201u);
  EXPECT_EQ((*first)->body, R"({"claim_id":"A"})");

  // Restarting: gone at the first try, back by the second pause.
  daemon.reset();
  sleeper.at = [&](int n) {
    if (n == 2) daemon = daemon_at(places.socket, "B");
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
