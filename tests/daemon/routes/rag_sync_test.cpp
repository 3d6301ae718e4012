// `tamrow rag sync` handing the library sync to a running tamrow-daemon,
// whose progress it relays.
#include "daemon/daemon_child.hpp"
#include "support/library_fixture.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using namespace daemon_child;

TEST(DaemonRagSync, RunsInTheDaemonAndRelaysItsProgress) {
  Harness h;
  TempDir work;
  install_tiny_embedder(h, work.path() / "models");
  // The daemon's own library is elsewhere, so its start-up sync finds none.
  h.set_env("TAMROW_LIBRARY", (work.path() / "no-library").string());
  work.write("library/entries/heat.toml", fixture_entry_toml({"heat", "Heat kernel bounds"}));
  work.write("library/entries/waves.toml", fixture_entry_toml({"waves", "Wave equations"}));
  const sfs::path lib = work.path() / "library";

  auto env = healthy_env(work);
  env.emplace_back("NO_COLOR", "1");
  DaemonChild d(h, {}, env);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const sfs::path socket = h.root() / "daemon.sock";
  auto sync = [&](const sfs::path& library) {
    return h.run({.args = {"--socket", socket.string(), "--format", "human", "rag", "--rag-dir",
                           (work.path() / "cli-rag").string(), "--library", library.string(), "sync", "--shallow"}});
  };
  auto r = sync(lib);
  ASSERT_EQ(r.exit_code, 0) << r.err << d.log();
  EXPECT_TRUE(r.out.starts_with("library: +2 -0 =0 (unchanged) [daemon] in ")) << r.out;
  EXPECT_NE(r.err.find(R"({"phase":"scan","done":1,"total":2,"key":)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"({"phase":"done","added":2,"removed":0,"unchanged":0})"), std::string::npos) << r.err;
  EXPECT_FALSE(sfs::exists(work.path() / "cli-rag")) << "the daemon did the work in its own index";

  auto ready = nlohmann::json::parse(unix_get(socket, "/readyz").body);
  EXPECT_EQ(ready["subsystems"]["index"]["detail"], "2 vectors indexed");

  // The counts as the JSON envelope.
  r = h.run({.args = {"--socket", socket.string(), "--format", "json", "rag", "--rag-dir",
                      (work.path() / "cli-rag").string(), "--library", lib.string(), "sync", "--shallow"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto envelope = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << r.out;
  EXPECT_EQ(envelope["ok"], true) << r.out;
  EXPECT_EQ(envelope["data"]["added"], 0) << r.out;
  EXPECT_EQ(envelope["data"]["removed"], 0) << r.out;
  EXPECT_EQ(envelope["data"]["unchanged"], 2) << r.out;

  // A library that is not there is not an empty one, whose sync would
  // delete every unit; nor is a directory without entries a library. The
  // daemon refuses both and creates nothing at either place.
  sfs::create_directories(work.path() / "not-a-library");
  for (const auto& root : {work.path() / "gone", work.path() / "not-a-library"}) {
    r = sync(root);
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_NE(r.err.find("daemon library sync failed: bad request: the library root "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("it has no entries directory"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(sfs::exists(work.path() / "gone"));
  EXPECT_TRUE(sfs::is_empty(work.path() / "not-a-library"));
  ready = nlohmann::json::parse(unix_get(socket, "/readyz").body);
  EXPECT_EQ(ready["subsystems"]["index"]["detail"], "2 vectors indexed");

  // The same refusal without streaming is a 400.
  auto plain = curl({"--unix-socket", socket.string(), "-H", "content-type: application/json", "--data",
                     fmt::format(R"({{"root":"{}"}})", (work.path() / "not-a-library").string()),
                     "http://daemon/library/sync"});
  EXPECT_EQ(plain.status, 400) << plain.body;
  EXPECT_TRUE(plain.body.starts_with(R"({"error":"bad request: the library root )")) << plain.body;

  // The stream over curl: progress lines, then the result.
  auto raw = curl({"-N", "--unix-socket", socket.string(), "-H", "content-type: application/json", "--data",
                   fmt::format(R"({{"deep":false,"progress":true,"root":"{}"}})", lib.string()),
                   "http://daemon/library/sync"});
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body,
            "{\"phase\":\"scan\",\"done\":1,\"total\":2,\"key\":\"heat\"}\n"
            "{\"phase\":\"scan\",\"done\":2,\"total\":2,\"key\":\"waves\"}\n"
            "{\"phase\":\"persist\"}\n"
            "{\"phase\":\"done\",\"added\":0,\"removed\":0,\"unchanged\":2}\n"
            "{\"entries\":2,\"units\":2,\"added\":0,\"removed\":0,\"unchanged\":2}\n");
  EXPECT_NE(raw.body.find("{\"phase\":\"persist\"}\n"), std::string::npos) << raw.body;
  EXPECT_NE(raw.body.find("{\"entries\":2,\"units\":2,\"added\":0,\"removed\":0,\"unchanged\":2}"),
            std::string::npos)
      << raw.body;
  // The same stream over HTTP/2.
  raw = curl({"--http2-prior-knowledge", "--unix-socket", socket.string(), "-H", "content-type: application/json",
              "--data", fmt::format(R"({{"deep":false,"progress":true,"root":"{}"}})", lib.string()),
              "http://daemon/library/sync"});
  EXPECT_EQ(raw.status, 200);
  EXPECT_NE(raw.body.find("{\"phase\":\"persist\"}\n"), std::string::npos) << raw.body;
  EXPECT_NE(raw.body.find("{\"entries\":2,\"units\":2,\"added\":0,\"removed\":0,\"unchanged\":2}"),
            std::string::npos)
      << raw.body;

  // One entry that no longer parses is skipped; the other is synced, and
  // the skipped one keeps its vector.
  work.write("library/entries/waves.toml", "title = [unclosed");
  raw = curl({"--unix-socket", socket.string(), "-H", "content-type: application/json", "--data",
              fmt::format(R"({{"deep":false,"progress":true,"root":"{}"}})", lib.string()), "http://daemon/library/sync"});
  EXPECT_EQ(raw.status, 200);
  EXPECT_NE(raw.body.find(R"({"phase":"scan","done":2,"total":2,"key":"waves"})"), std::string::npos) << raw.body;
  EXPECT_NE(raw.body.find("{\"entries\":2,\"units\":1,\"added\":0,\"removed\":0,\"unchanged\":1}"),
            std::string::npos)
      << raw.body;
  ready = nlohmann::json::parse(unix_get(socket, "/readyz").body);
  EXPECT_EQ(ready["subsystems"]["index"]["detail"], "2 vectors indexed");
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
  const std::string log = d.log();
  EXPECT_NE(log.find("WARN tamrow_daemon::engine: library unit build failed; skipping key=waves error="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO tamrow_daemon::engine: no citation library to sync"), std::string::npos) << log;
}

// The sync is the daemon's, not the connection's: a client that hangs up
// after the first line loses the lines, and the sync still reconciles and
// saves the index (the daemon finishes it before it stops).
TEST(DaemonRagSync, AClientThatHangsUpMidStreamDoesNotStopTheSync) {
  Harness h;
  TempDir work;
  install_tiny_embedder(h, work.path() / "models");
  h.set_env("TAMROW_LIBRARY", (work.path() / "no-library").string());
  constexpr int kEntries = 300;
  for (int i = 0; i < kEntries; ++i) {
    const auto key = fmt::format("key{:04}", i);
    work.write("library/entries/" + key + ".toml", fixture_entry_toml({key, "Heat kernel bounds " + key}));
  }
  const sfs::path socket = h.root() / "daemon.sock";
  {
    DaemonChild d(h, {}, healthy_env(work));
    ASSERT_TRUE(d.wait_listening()) << d.log();
    const std::string body =
        fmt::format(R"({{"deep":false,"progress":true,"root":"{}"}})", (work.path() / "library").string());
    const std::string request = fmt::format(
        "POST /library/sync HTTP/1.1\r\nHost: d\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string got;
    char buf[512];
    while (got.find("{\"phase\":\"scan\"") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << got;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.log();
  }
  // A new daemon over the same data root finds what the sync saved.
  DaemonChild d(h, {}, healthy_env(work));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  auto ready = nlohmann::json::parse(unix_get(socket, "/readyz").body);
  EXPECT_EQ(ready["subsystems"]["index"]["detail"], fmt::format("{} vectors indexed", kEntries)) << ready.dump();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

}  // namespace
}  // namespace tamrow::testing
