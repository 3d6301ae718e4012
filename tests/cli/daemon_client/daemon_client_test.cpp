/*
 * Exercises the client side of the daemon's HTTP interface against fake servers on a Unix socket
 * and on TCP loopback. A transport, made from a socket path or from the port and token files, is
 * handed to the request functions, which connect, send, and return either a response whose body is
 * still to be read or the whole body as JSON. For the sync stream the body is cut into lines, and
 * a line becomes a progress event, becomes the final value or is dropped. Errors keep apart a
 * daemon that could not be reached and one that failed after accepting.
 */
#include "cli/daemon_client/daemon_client.hpp"

#include "base/json_value.hpp"
#include "support/fake_http.hpp"
#include "support/fake_unix_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include <cstdlib>
#include <string>
#include <vector>

namespace tamrow::cli::daemon_client {
namespace {

using testing::FakeResponse;
using testing::FakeUnixHttpServer;
using testing::TempDir;

// Members are built in this order and destroyed in reverse: the server needs the directory for its
// socket and is gone before the directory is removed. GoogleTest makes a new fixture for each
// test, so routes and recorded requests do not carry over.
class DaemonSocket : public ::testing::Test {
 protected:
  TempDir dir;
  FakeUnixHttpServer server{dir / "d.sock"};
  DaemonTransport transport = UnixTransport{(dir / "d.sock").string()};
};

TEST_F(DaemonSocket, HealthzIsTrueForAnyAnswerAndFalseWithoutASocket) {
  // A 404 is still an answer and proves that something serves the socket: this check tells whether
  // the daemon is alive, not whether it is well.
  server.on("GET", "/other", {FakeResponse::text(200, "x")});  // /healthz itself answers 404
  EXPECT_TRUE(daemon_healthz(transport));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/healthz");

  EXPECT_FALSE(daemon_healthz(UnixTransport{(dir / "missing.sock").string()}));
  const auto plain_file = dir.write("not-a-socket", "");
  EXPECT_FALSE(daemon_healthz(UnixTransport{plain_file.string()}));
}

TEST_F(DaemonSocket, JsonRepliesByStatusAndBody) {
  struct Case {
    FakeResponse reply;
    std::string want;  // the value as compact JSON, or the error text
    bool ok;
  };
  // With a success status, a body that is empty, not JSON or followed by stray text gives null and
  // no error, so a caller cannot tell it from a real null. An error status puts the body into the
  // message, again as null where it is not JSON. Keys come out sorted, a before b, because the
  // JSON library stores objects that way.
  const std::vector<Case> cases = {
      {FakeResponse::json(200, R"( {"b":1,"a":[true]} )"), R"({"a":[true],"b":1})", true},
      {FakeResponse::json(200, ""), "null", true},
      {FakeResponse::text(201, "not json"), "null", true},
      {FakeResponse::json(200, R"({"a":1} x)"), "null", true},
      {FakeResponse::text(500, "boom"), "daemon returned 500 Internal Server Error: null", false},
      {FakeResponse::json(404, R"({"error":"no such workspace"})"),
       R"(daemon returned 404 Not Found: {"error":"no such workspace"})", false},
  };
  for (const auto& c : cases) {
    server.on("GET", "/gpu", {c.reply});
    auto got = daemon_get_json(transport, "/gpu");
    ASSERT_EQ(got.has_value(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? json::write(*got) : got.error().message(), c.want);
  }
}

TEST_F(DaemonSocket, PostSendsCompactJsonWithoutAuthentication) {
  server.on("POST", "/workspaces/w1/claims", {FakeResponse::json(200, R"({"id":"c1"})")});
  nlohmann::json body = {{"text", "a claim"}, {"evidence", nlohmann::json::array({1.5, "x"})}};
  auto got = daemon_post_json(transport, "/workspaces/w1/claims", body);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)["id"], "c1");

  const auto req = server.requests().at(0);
  EXPECT_EQ(req.body, R"({"evidence":[1.5,"x"],"text":"a claim"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Host"), "localhost");
  EXPECT_FALSE(req.header("Authorization").has_value());
}

TEST_F(DaemonSocket, RequestsThatCannotBeBuiltSendNothing) {
  // A path without a leading slash, one with a space, one with a line break and an empty one. They
  // must be refused before anything is sent; otherwise the third would add a header line of its
  // own to the request.
  for (const char* path : {"healthz", "/a b", "/x\r\nEvil: 1", ""}) {
    auto got = daemon_get(transport, path);
    EXPECT_FALSE(got.has_value()) << path;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DaemonSocket, HungDaemonHitsTheReadTimeout) {
  // The fake holds its answer far longer than the client waits; stopping the
  // server at the end of the test cuts its wait short.
  server.on("GET", "/healthz", {FakeResponse::text(200, "ok").with_delay(std::chrono::minutes(5))});
  DaemonClientOptions opts;
  // Bounds a single wait, and the message below names this figure. With the same options the
  // health check returns false, so a daemon that accepts and stays silent does not count as alive.
  opts.read_timeout = std::chrono::milliseconds(100);
  auto got = daemon_get(transport, "/healthz", opts);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "the daemon sent nothing for 100 ms");
  EXPECT_FALSE(daemon_healthz(transport, opts));
}

// The per-wait bound cannot catch a daemon that sends its head and part of
// its body and then goes quiet for less than the bound each time; the bound
// on the whole exchange ends it, on both transports, while reading the body.
TEST_F(DaemonSocket, WholeExchangeDeadlineEndsADaemonThatStallsMidBody) {
  testing::FakeHttpServer tcp_server;
  server.on("GET", "/healthz", {FakeResponse::stall_mid_body(R"({"ok":)")});
  tcp_server.on("GET", "/healthz", {FakeResponse::stall_mid_body(R"({"ok":)")});
  DaemonClientOptions opts;
  // Far longer than the total, so that only the 150 ms bound on the whole exchange can end the
  // wait.
  opts.read_timeout = std::chrono::minutes(10);
  opts.total_timeout = std::chrono::milliseconds(150);
  for (const DaemonTransport& t :
       {transport, DaemonTransport{TcpTransport{"tok", static_cast<std::uint16_t>(tcp_server.port())}}}) {
    auto got = daemon_get(t, "/healthz", opts);
    // The head arrives in time, so the request succeeds with status 200 and the failure comes out
    // of read_body. A caller has to check both.
    ASSERT_TRUE(got.has_value()) << debug_string(t) << ": " << got.error().message();
    EXPECT_EQ(got->status(), 200u);
    auto body = got->read_body();
    ASSERT_FALSE(body.has_value()) << debug_string(t);
    EXPECT_EQ(body.error().message(), "the daemon did not finish answering within 150 ms") << debug_string(t);
    EXPECT_FALSE(is_unreachable(body.error()));
  }

  // A reply that comes in time is read whole under the same bound.
  server.on("GET", "/gpu", {FakeResponse::json(200, R"({"held":false})")});
  auto fine = daemon_get_json(transport, "/gpu", opts);
  ASSERT_TRUE(fine.has_value()) << fine.error().message();
  EXPECT_EQ(*fine, nlohmann::json::parse(R"({"held":false})"));
}

// Only a failure to connect is "unreachable"; a daemon that accepted and
// then failed the exchange is another failure, which callers must not take
// for an absent daemon.
TEST_F(DaemonSocket, CouldNotConnectIsToldApartFromABadExchange) {
  const auto plain_file = dir.write("not-a-socket", "");
  for (const auto& path : {(dir / "missing.sock").string(), plain_file.string()}) {
    auto got = daemon_post_json(UnixTransport{path}, "/x", nlohmann::json::object());
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_TRUE(is_unreachable(got.error())) << got.error().message();
    EXPECT_EQ(got.error().message().rfind("could not connect to the daemon: ", 0), 0u) << got.error().message();
    // Adding context to a copy of the error must not lose the distinction, since a command may
    // wrap an error before anyone asks what kind it is.
    EXPECT_TRUE(is_unreachable(Error(got.error()).context("claim add")));
  }
  // Nothing listens on a port just freed.
  std::uint16_t free_port = 0;
  {
    testing::FakeHttpServer probe;
    free_port = static_cast<std::uint16_t>(probe.port());
  }
  auto tcp = daemon_get(TcpTransport{"t", free_port}, "/healthz");
  ASSERT_FALSE(tcp.has_value());
  EXPECT_TRUE(is_unreachable(tcp.error())) << tcp.error().message();

  server.on("GET", "/healthz", {FakeResponse::close_mid_body("{")});
  auto cut = daemon_get(transport, "/healthz");
  // The cut may be noticed during the request or while reading the body. Either is accepted, as
  // long as it does not look like an absent daemon.
  if (cut) {
    auto body = cut->read_body();
    ASSERT_FALSE(body.has_value());
    EXPECT_FALSE(is_unreachable(body.error()));
  } else {
    EXPECT_FALSE(is_unreachable(cut.error())) << cut.error().message();
  }
}

TEST_F(DaemonSocket, BodyCutShortIsAReadError) {
  server.on("POST", "/library/sync", {FakeResponse::close_mid_body("{\"phase\":\"persist\"}\n")});
  std::vector<std::string> events;
  std::optional<nlohmann::json> final_value;
  // The line that came before the cut has already gone to the callback when the error is returned,
  // so a caller may have shown progress for a sync that then fails.
  auto st = stream_library_sync(
      transport, "/library/sync", nlohmann::json::object(),
      [&](const records::SyncProgress& p) { events.push_back(json::to_text(p)); }, final_value);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("reading daemon response: ", 0), 0u) << st.error().message();
  EXPECT_EQ(events, std::vector<std::string>{R"({"phase":"persist"})"});
}

TEST_F(DaemonSocket, SyncStreamDeliversWholeLinesAcrossFrames) {
  // The pieces break in the middle of words: total is split between the first two and result
  // between the last two. The blank line and the text that is not JSON are passed over,
  // {"result":2} replaces {"result":1} as the final value, and the last line counts although no
  // newline ends it.
  server.on("POST", "/library/sync",
            {FakeResponse::chunked(
                {"{\"phase\":\"scan\",\"done\":1,\"to", "tal\":2,\"key\":\"a\"}\n\n",
                 "not json\n{\"result\":1}\n{\"phase\":\"embed\",\"done\":2,\"total\":2}\n{\"resu",
                 "lt\":2}\n{\"phase\":\"done\",\"added\":1,\"removed\":0,\"unchanged\":3}"},
                "application/x-ndjson")});
  std::vector<std::string> events;
  std::optional<nlohmann::json> final_value;
  nlohmann::json body = {{"force", false}, {"progress", true}};
  auto st = stream_library_sync(
      transport, "/library/sync", body,
      [&](const records::SyncProgress& p) { events.push_back(json::to_text(p)); }, final_value);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"phase":"scan","done":1,"total":2,"key":"a"})",
                        R"({"phase":"embed","done":2,"total":2})",
                        R"({"phase":"done","added":1,"removed":0,"unchanged":3})",
                    }));
  ASSERT_TRUE(final_value.has_value());
  EXPECT_EQ(json::write(*final_value), R"({"result":2})");
  EXPECT_EQ(server.requests().at(0).body, R"({"force":false,"progress":true})");
}

TEST_F(DaemonSocket, SyncStreamFailsOnAnErrorStatus) {
  server.on("POST", "/library/sync", {FakeResponse::json(409, R"({"error":"sync already running"})")});
  std::optional<nlohmann::json> final_value;
  auto st = stream_library_sync(transport, "/library/sync", nlohmann::json::object(), nullptr, final_value);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(daemon returned 409 Conflict: {"error":"sync already running"})");
  EXPECT_FALSE(final_value.has_value());
}

TEST(LineSplitter, CarriesPartialLinesOver) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    std::optional<std::string> rest;
  };
  // push returns the lines completed by a piece and holds the rest: the first piece gives a and
  // keeps b, and the second completes it to bc. An empty piece changes nothing, an empty line is
  // still a line, and a carriage return stays part of its line. finish hands out the remainder
  // once and then has nothing.
  const std::vector<Case> cases = {
      {{"a\nb", "c\n"}, {"a", "bc"}, std::nullopt},
      {{"ab", "", "c"}, {}, "abc"},
      {{"\n\n", "x\ny"}, {"", "", "x"}, "y"},
      {{"one\r\n"}, {"one\r"}, std::nullopt},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    std::vector<std::string> lines;
    for (const auto& p : c.pieces)
      for (auto& l : s.push(p)) lines.push_back(std::move(l));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(s.finish(), c.rest);
    EXPECT_EQ(s.finish(), std::nullopt);
  }
}

TEST(DispatchSyncLine, ProgressFinalOrIgnored) {
  struct Case {
    std::string line;
    std::string event;  // empty when none
    std::string final_value;  // empty when untouched
  };
  // A known phase makes an event, with absent counts written as 0 and the absent key of a scan as
  // empty. Other valid JSON, be it an array or an object with an unknown phase, becomes the final
  // value. Text that does not parse as a whole is dropped without an error.
  const std::vector<Case> cases = {
      {R"({"phase":"persist"})", R"({"phase":"persist"})", ""},
      {R"({"done":4,"phase":"embed"})", R"({"phase":"embed","done":4,"total":0})", ""},
      {R"( {"phase":"scan"} )", R"({"phase":"scan","done":0,"total":0,"key":""})", ""},
      {R"({"phase":"nope","x":1})", "", R"({"phase":"nope","x":1})"},
      {"[1,2]", "", "[1,2]"},
      {"{\"added\":1} trailing", "", ""},
      {"", "", ""},
      {"\xff", "", ""},
  };
  for (const auto& c : cases) {
    std::string event;
    std::optional<nlohmann::json> final_value;
    dispatch_sync_line(c.line, [&](const records::SyncProgress& p) { event = json::to_text(p); }, final_value);
    EXPECT_EQ(event, c.event) << c.line;
    EXPECT_EQ(final_value ? json::write(*final_value) : "", c.final_value) << c.line;
  }
}

TEST(TcpTransport, SendsTheBearerTokenToLoopback) {
  testing::FakeHttpServer server;
  server.on("GET", "/healthz", {FakeResponse::json(200, R"({"version":"0.3.7"})")});
  DaemonTransport t = TcpTransport{"s3cret", static_cast<std::uint16_t>(server.port())};
  auto got = daemon_get_json(t, "/healthz");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(req.header("Host"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(debug_string(t).find("s3cret"), std::string::npos);
}

TEST(TcpTransport, TokenThatIsNoHeaderValueFailsWithoutShowingIt) {
  testing::FakeHttpServer server;
  // The line break would end the Authorization header and begin another one, so the request must
  // fail while it is being built, before the server sees anything.
  DaemonTransport t = TcpTransport{"abc\r\nX-Evil: 1", static_cast<std::uint16_t>(server.port())};
  auto got = daemon_get(t, "/healthz");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().find("abc"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(DiscoverTcpTransport, ReadsPortAndToken) {
  TempDir dir;
  const auto port_file = dir / "daemon.port";
  const auto token_file = dir.write("daemon.token", "tok-123\n");
  struct Case {
    std::string port_text;
    std::string want;  // the port, or the parser's message
  };
  // The port has to fit in 16 bits, so 65535 is accepted and 70000 overflows. White space around
  // it and a plus sign are allowed; a minus sign or a space inside is not. As want holds either
  // the port or the message, a case that lands in the wrong branch fails its comparison.
  const std::vector<Case> cases = {
      {"8080\n", "8080"},
      {"+8080", "8080"},
      {"  65535 ", "65535"},
      {"70000", "number too large to fit in target type"},
      {"-1", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"80 80", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    dir.write("daemon.port", c.port_text);
    auto got = discover_tcp_transport(port_file, token_file);
    if (got) {
      EXPECT_EQ(std::to_string(got->port), c.want);
      EXPECT_EQ(got->token, "tok-123");
    } else {
      EXPECT_EQ(got.error().message(),
                fmt::format("daemon.port at {} is not a valid port: {}", port_file.string(), c.want));
    }
  }

  dir.write("daemon.port", "1");
  auto no_token = discover_tcp_transport(port_file, dir / "absent.token");
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().message(),
            fmt::format("daemon token not found at {} (No such file or directory); restart tamrow-daemon",
                        (dir / "absent.token").string()));

  auto no_port = discover_tcp_transport(dir / "absent.port", token_file);
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().message(),
            fmt::format("daemon not running (no daemon.port at {}): No such file or directory; start tamrow-daemon",
                        (dir / "absent.port").string()));

  // A link in place of either file (placed by whoever could write there)
  // could send the token elsewhere: it is not followed.
  const auto elsewhere = dir.write("elsewhere", "9999\n");
  // Both links lead to files with valid contents, a port and a token, so following them would
  // succeed and the failure can come from the link alone.
  std::filesystem::create_symlink(elsewhere, dir / "linked.port");
  std::filesystem::create_symlink(token_file, dir / "linked.token");
  for (const auto& [port, token, linked] :
       {std::tuple{dir / "linked.port", token_file, dir / "linked.port"},
        std::tuple{port_file, dir / "linked.token", dir / "linked.token"}}) {
    auto got = discover_tcp_transport(port, token);
    ASSERT_FALSE(got.has_value()) << linked;
    EXPECT_EQ(got.error().message(),
              fmt::format("{} is a symbolic link; it is not followed (remove it and restart tamrow-daemon)",
                          linked.string()));
  }
}

TEST(ConnectDaemonSocket, RefusesAddressesTheKernelCannotTake) {
  struct Case {
    std::string path;
    std::string error;
  };
  // On Linux the address holds 108 bytes. A path needs one of them for the closing null, so 108
  // characters are one too many; the abstract name, with its leading null, comes to 109. The
  // second string is given its length of 8, without which it would end at the inner null.
  const std::vector<Case> cases = {
      {std::string(108, 'a'), "path must be shorter than SUN_LEN"},
      {std::string("/tmp/a\0b", 8), "paths must not contain interior null bytes"},
      {std::string(1, '\0') + std::string(108, 'n'), "abstract socket name must be shorter than SUN_LEN"},
  };
  for (const auto& c : cases) {
    auto got = connect_daemon_socket(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(ResolveDaemonSocketPath, AbsoluteAsIsRelativeUnderTheDataRoot) {
  TempDir dir;
  const char* old = std::getenv("TAMROW_ROOT");
  // Copied before setenv runs, which may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TAMROW_ROOT", dir.path().c_str(), 1);
  auto abs = resolve_daemon_socket_path("/run/x.sock");
  auto rel = resolve_daemon_socket_path("sub/x.sock");
  // The variable is put back before the checks, because a failing ASSERT returns at once and would
  // leave the changed root to later tests in this process.
  if (saved)
    ::setenv("TAMROW_ROOT", saved->c_str(), 1);
  else
    ::unsetenv("TAMROW_ROOT");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, "/run/x.sock");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(*rel, dir.path() / "sub/x.sock");
}

}  // namespace
}  // namespace tamrow::cli::daemon_client
