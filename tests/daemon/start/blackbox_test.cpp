// The built tamrow-daemon as a real child process on a temporary data root,
// spoken to by curl, by raw sockets and by `tamrow rag sync`.
#include "base/time.hpp"
#include "daemon/daemon_child.hpp"
#include "daemon/h2_frames.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using namespace daemon_child;

mode_t mode_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool is_unix_socket(const sfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A raw connection to the daemon's socket.
int connect_unix(const sfs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  return fd;
}

// Everything the daemon sends until it closes the connection (bounded by a
// generous poll so that a daemon that never closes fails the test).
std::string read_until_closed(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) {
      ADD_FAILURE() << "the daemon kept the connection open";
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(DaemonBlackbox, UnixSocketHealthSingleInstanceAndCleanShutdown) {
  Harness h;
  TempDir t;
  DaemonChild d(h, {}, healthy_env(t));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const sfs::path socket = h.root() / "daemon.sock";

  auto live = unix_get(socket, "/healthz");
  ASSERT_EQ(live.status, 200) << live.body;
  auto j = nlohmann::json::parse(live.body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["subsystems"]["index"]["detail"], "0 vectors indexed");
  EXPECT_EQ(j["subsystems"]["pdf_worker"]["detail"], "present at " + (t.path() / "workers/tamrow-pdf-worker").string());
  EXPECT_EQ(unix_get(socket, "/readyz").status, 200);
  EXPECT_EQ(unix_get(socket, "/no/such/route").status, 404);
  EXPECT_EQ(mode_of(socket), 0600u);

  // A second daemon on the same data root refuses to start and leaves the
  // first one's socket in place; the refusal is on its own standard error
  // only, not in the running daemon's log.
  auto second = h.run_daemon({.args = {(t.path() / "other.sock").string()}});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("another tamrow-daemon is already running"), std::string::npos) << second.err;
  EXPECT_EQ(unix_get(socket, "/healthz").status, 200);
  std::string logged;
  for (const auto& file : sfs::directory_iterator(h.root() / "logs")) {
    std::ifstream in(file.path());
    logged.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(logged.find("tamrow-daemon serving requests"), std::string::npos) << "the running daemon's log";
  EXPECT_EQ(logged.find("already running"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("start-up failed"), std::string::npos) << logged;

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(socket))) << "the socket goes with the daemon";
}

TEST(DaemonBlackbox, MissingRequiredWorkerIs503WithTheWholeReport) {
  Harness h;
  TempDir t;
  auto env = healthy_env(t);
  env[0].second = (t.path() / "nowhere/tamrow-pdf-worker").string();
  DaemonChild d(h, {}, env);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  auto r = unix_get(h.root() / "daemon.sock", "/readyz");
  EXPECT_EQ(r.status, 503);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["subsystems"]["pdf_worker"]["detail"], "missing at " + env[0].second);
  EXPECT_EQ(j["subsystems"]["ocr_worker"]["ok"], true);
}

TEST(DaemonBlackbox, SocketPathsStaleSocketsAndForeignFiles) {
  Harness h;
  TempDir t;
  // A socket left by a daemon that died: nobody answers, so it is replaced.
  const sfs::path shared = t.path() / "shared";
  sfs::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  const sfs::path stale = shared / "d.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  {
    DaemonChild d(h, {stale.string()});
    ASSERT_TRUE(d.wait_listening()) << d.log();
    EXPECT_NE(unix_get(stale, "/healthz").status, 0);
    EXPECT_EQ(mode_of(shared), 0755u) << "an existing directory keeps its mode";

    // A daemon on another data root cannot take a socket a live daemon answers on.
    TempDir other_root;
    auto r = h.run_daemon({.args = {stale.string()}, .env = {{"TAMROW_ROOT", other_root.path().string()}}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("a daemon is already listening on"), std::string::npos) << r.err;
    EXPECT_NE(unix_get(stale, "/healthz").status, 0);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
  }

  // A file that is not a socket is never removed.
  const sfs::path file = t.write("notes.sock", "mine");
  auto r = h.run_daemon({.args = {file.string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("is not a socket"), std::string::npos) << r.err;
  EXPECT_EQ(t.read("notes.sock"), "mine");

  // "~/..." is the home directory; the directory the daemon creates is 0700
  // and no directory named "~" appears in the working directory.
  {
    DaemonChild d(h, {"~/run/tamrow/d.sock"});
    ASSERT_TRUE(d.wait_listening()) << d.log();
    EXPECT_TRUE(is_unix_socket(h.home() / "run/tamrow/d.sock"));
    EXPECT_EQ(mode_of(h.home() / "run/tamrow"), 0700u);
    EXPECT_FALSE(sfs::exists(sfs::current_path() / "~"));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
  }
}

// The data root, the socket's folder and logs/ are the user's alone: one
// of the user's own that others may write to is restricted (0700 in the
// data root) before the daemon writes there, a log file that is a link is never written through,
// and a data root or socket folder of another account's is refused.
TEST(DaemonBlackbox, FoldersOthersMayChangeAreRestrictedOrRefused) {
  Harness h;
  TempDir t;
  const sfs::path logs = h.root() / "logs";
  sfs::create_directories(logs);
  const sfs::path sockets = t.path() / "sockets";
  sfs::create_directories(sockets);
  for (const auto& dir : {h.root(), logs, sockets}) ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const sfs::path victim = t.write("victim", "untouched\n");
  const sfs::path day_file = logs / ("daemon.log." + time::utc_date(time::utc_now()));
  sfs::create_symlink(victim, day_file);
  auto linked = h.run_daemon({.args = {(sockets / "d.sock").string()}});
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_NE(linked.err.find(day_file.string() + " is a symbolic link"), std::string::npos) << linked.err;
  EXPECT_EQ(t.read("victim"), "untouched\n");
  // Folders of the data root are the user's alone; the socket's folder
  // (which may be any of the user's) only loses what let others write.
  for (const auto& dir : {h.root(), logs}) EXPECT_EQ(mode_of(dir), 0700u) << dir;

  sfs::remove(day_file);
  {
    DaemonChild d(h, {(sockets / "d.sock").string()});
    ASSERT_TRUE(d.wait_listening()) << d.log();
    EXPECT_EQ(mode_of(sockets), 0755u);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
  }
  EXPECT_FALSE(sfs::is_symlink(day_file));
  EXPECT_EQ(t.read("victim"), "untouched\n");

  // Another account's folders: only the superuser can make them here.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(sockets.c_str(), 4242, 4242), 0);
  auto foreign_sockets = h.run_daemon({.args = {(sockets / "d.sock").string()}});
  EXPECT_EQ(foreign_sockets.exit_code, 1);
  EXPECT_NE(foreign_sockets.err.find(sockets.string() + " belongs to another account (uid 4242)"), std::string::npos)
      << foreign_sockets.err;
  ASSERT_EQ(::chown(h.root().c_str(), 4242, 4242), 0);
  auto foreign_root = h.run_daemon({});
  EXPECT_EQ(foreign_root.exit_code, 1);
  EXPECT_NE(foreign_root.err.find(h.root().string() + " belongs to another account (uid 4242)"), std::string::npos)
      << foreign_root.err;
  ASSERT_EQ(::chown(h.root().c_str(), 0, 0), 0);
}

TEST(DaemonBlackbox, TcpNeedsTheBearerTokenEverywhere) {
  Harness h;
  TempDir t;
  DaemonChild d(h, {"--tcp"}, healthy_env(t));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const sfs::path token_file = h.root() / "daemon.token";
  EXPECT_EQ(mode_of(token_file), 0600u);
  const std::string token = t.read((token_file).string());
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string port = t.read((h.root() / "daemon.port").string());
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
  EXPECT_FALSE(sfs::exists(h.root() / "daemon.sock"));

  const std::string base = "http://127.0.0.1:" + port;
  for (const char* path : {"/healthz", "/readyz", "/no/such/route"}) {
    auto r = curl({base + path});
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, "unauthorized");
  }
  EXPECT_EQ(curl({"-H", "Authorization: Bearer " + token + "0", base + "/healthz"}).status, 401);
  // The scheme's name in any case (RFC 9110), the token exact.
  EXPECT_EQ(curl({"-H", "Authorization: bearer " + token, base + "/healthz"}).status, 200);
  EXPECT_EQ(curl({"-H", "Authorization: Basic " + token, base + "/healthz"}).status, 401);
  EXPECT_EQ(curl({"-H", "authorization: Bearer " + token, base + "/healthz"}).status, 200);
  EXPECT_EQ(curl({"-H", "Authorization: Bearer " + token, base + "/no/such/route"}).status, 404);

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
  // The port and token go with the daemon: a client finding them would
  // send the token to whatever listens on that port next.
  EXPECT_FALSE(sfs::exists(token_file));
  EXPECT_FALSE(sfs::exists(h.root() / "daemon.port"));
  std::string logs = d.log();
  for (const auto& e : sfs::directory_iterator(h.root() / "logs")) logs += t.read(e.path().string());
  EXPECT_NE(logs.find("REST over loopback TCP"), std::string::npos);
  EXPECT_EQ(logs.find(token), std::string::npos) << "the token is never logged";
}

// HTTP/2 chosen by the client's first bytes, over both listeners, with the
// same routes, token check and replies as HTTP/1.1.
TEST(DaemonBlackbox, Http2OverCleartextOnTcpAndTheUnixSocket) {
  Harness h;
  TempDir t;
  const auto env = healthy_env(t);
  {
    DaemonChild d(h, {"--tcp"}, env);
    ASSERT_TRUE(d.wait_listening()) << d.log();
    const std::string token = t.read((h.root() / "daemon.token").string());
    const std::string base = "http://127.0.0.1:" + t.read((h.root() / "daemon.port").string());
    const std::string auth = "Authorization: Bearer " + token;
    const std::vector<std::string> h2 = {"--http2-prior-knowledge", "-w", "\n%{http_version}\n%{http_code}"};
    auto with = [&](std::vector<std::string> more) {
      std::vector<std::string> args = h2;
      args.insert(args.end(), more.begin(), more.end());
      return curl(args);
    };
    // curl prints the body, then the HTTP version and the status on lines
    // of their own.
    auto r = with({"-H", auth, base + "/healthz"});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with("\n2")) << r.body;
    EXPECT_NE(r.body.find("\"pdf_worker\":{\"ok\":true"), std::string::npos) << r.body;
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{}, {"-H", auth + "0"}, {"-H", "Authorization: Basic " + token}}) {
      std::vector<std::string> args = bad;
      args.push_back(base + "/no/such/route");
      r = with(args);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "unauthorized\n2");
    }
    // Several requests in flight on one connection (curl 7.88 cannot reuse
    // a prior-knowledge connection, so nghttp sends them): a reply made at
    // once, one made on the blocking pool, and a 404.
    auto multi = proc::run(proc::RunOptions{
        .argv = {"nghttp", "-v", "-H", "authorization: Bearer " + token, base + "/healthz", base + "/readyz",
                 base + "/no/such/route"},
        .timeout = std::chrono::milliseconds(60000)});
    ASSERT_TRUE(multi) << multi.error().message();
    auto count = [&](const std::string& what) {
      std::size_t n = 0;
      for (auto at = multi->out.find(what); at != std::string::npos; at = multi->out.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(":status: 200"), 2u) << multi->out;
    EXPECT_EQ(count(":status: 404"), 1u) << multi->out;
    EXPECT_EQ(multi->out.find("RST_STREAM"), std::string::npos) << multi->out;
    // HTTP/1.1 on the same daemon.
    r = curl({"-H", auth, "-w", "\n%{http_version}\n%{http_code}", base + "/healthz"});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with("\n1.1")) << r.body;
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
    EXPECT_EQ(d.log().find("connection terminated"), std::string::npos) << d.log();
  }

  const sfs::path socket = h.root() / "daemon.sock";
  DaemonChild d(h, {}, env);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  auto r = curl({"--http2-prior-knowledge", "-w", "\n%{http_version}\n%{http_code}", "--unix-socket", socket.string(),
                 "http://daemon/healthz"});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with("\n2")) << r.body;
  // A streamed reply with a request body: the sync refuses a relative root
  // on its stream.
  r = curl({"--http2-prior-knowledge", "--unix-socket", socket.string(), "-H", "content-type: application/json",
            "--data", R"({"root":"relative/lib","progress":true})", "http://daemon/library/sync"});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("{\"error\":"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("relative"), std::string::npos) << r.body;
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

// An HTTP/2 client is held to the same limits: one that sends the preface
// and then nothing, or opens a request and never finishes it, is closed.
TEST(DaemonBlackbox, Http2ClientsThatStallAreClosed) {
  Harness h;
  const sfs::path socket = h.root() / "daemon.sock";
  DaemonChild d(h, {}, {{"TAMROW_DAEMON_HEADER_TIMEOUT_MS", "300"}, {"TAMROW_DAEMON_IDLE_TIMEOUT_MS", "300"},
                        {"TAMROW_DAEMON_BODY_TIMEOUT_MS", "300"}});
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // Half the preface: still undecided, cut off by the head limit.
  int half = connect_unix(socket);
  ASSERT_EQ(::write(half, preface.data(), 10), 10);
  EXPECT_EQ(read_until_closed(half), "");
  ::close(half);
  // The preface and an empty SETTINGS frame, then silence: the daemon's
  // own SETTINGS (frame type 4) come back, then the connection closes.
  int idle = connect_unix(socket);
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  ASSERT_EQ(::write(idle, (preface + settings).data(), preface.size() + 9), static_cast<ssize_t>(preface.size() + 9));
  const std::string got = read_until_closed(idle);
  ASSERT_GE(got.size(), 9u);
  EXPECT_EQ(got[3], '\x04') << "the first frame is the server's SETTINGS";
  ::close(idle);
  EXPECT_NE(d.log().find("overran its time limit"), std::string::npos) << d.log();
  // A request head beyond the header limit is refused; the connection's
  // other requests and the daemon go on.
  auto big = curl({"--http2-prior-knowledge", "--unix-socket", socket.string(), "-H",
                   "x-big: " + std::string(20000, 'a'), "http://daemon/healthz"});
  EXPECT_EQ(big.status, 431) << big.body;
  EXPECT_EQ(big.body, R"({"error":"request header fields too large"})");
  EXPECT_EQ(curl({"--http2-prior-knowledge", "--unix-socket", socket.string(), "http://daemon/healthz"}).status, 503)
      << "still serving (503: no workers in this test)";
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);

  // HTTP/2 connections count against the connection cap, and give their
  // place back when they end.
  DaemonChild capped(h, {}, {{"TAMROW_DAEMON_MAX_CONNECTIONS", "2"}});
  ASSERT_TRUE(capped.wait_listening()) << capped.log();
  int a = connect_unix(socket);
  int b = connect_unix(socket);
  // GET /healthz, whole in one HEADERS frame: a request that passed, so
  // the connection is not one that gives way to a newcomer.
  const std::string get = h2_frame(1, 0x5, 1, std::string("\x82\x86\x04\x08/healthz\x01\x01" "d", 15));
  for (int fd : {a, b}) {
    const std::string opening = preface + settings + get;
    ASSERT_EQ(::write(fd, opening.data(), opening.size()), static_cast<ssize_t>(opening.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the daemon's SETTINGS arrive once it has taken the connection";
  }
  int c = connect_unix(socket);
  EXPECT_TRUE(read_until_closed(c).starts_with("HTTP/1.1 503 "));
  ::close(c);
  ::close(a);
  ::close(b);
  int tries = 0;
  Reply r;
  do {
    r = curl({"--http2-prior-knowledge", "--unix-socket", socket.string(), "http://daemon/healthz"});
  } while (r.body.find("\"subsystems\"") == std::string::npos && ++tries < 100);
  EXPECT_NE(r.body.find("\"subsystems\""), std::string::npos) << r.body;
  capped.signal(SIGTERM);
  EXPECT_EQ(capped.wait(), 0);
}

// Every request the parser refuses gets its status and a JSON error before
// the connection closes, never silence; the daemon goes on serving.
TEST(DaemonBlackbox, MalformedRequestsAreAnsweredThenClosed) {
  Harness h;
  const sfs::path socket = h.root() / "daemon.sock";
  DaemonChild d(h, {});
  ASSERT_TRUE(d.wait_listening()) << d.log();
  std::string many_headers;
  for (int i = 0; i < 10000; ++i) many_headers += fmt::format("x-h{}: v\r\n", i);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // A route that takes a POST: one that does not is answered from the head
  // (405) before any body is read.
  const std::string post = "POST /workspaces HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases{
      {"64 KB header", "GET /healthz HTTP/1.1\r\nHost: x\r\nx-big: " + std::string(64 << 10, 'a') + "\r\n\r\n", 431},
      {"10,000 headers", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", 431},
      {"Content-Length 10^20", post + "Content-Length: 100000000000000000000\r\n\r\nabc", 400},
      {"Content-Length -5", post + "Content-Length: -5\r\n\r\nabc", 400},
      {"broken chunked body", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"Content-Length with Transfer-Encoding", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 400},
      {"100 MB body", post + "Content-Length: 104857600\r\n\r\n" + std::string(1 << 20, 'b'), 413},
      {"NUL in the target", std::string("GET /heal\0thz HTTP/1.1\r\nHost: x\r\n\r\n", 35), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_unix(socket);
    std::size_t sent = 0;
    while (sent < c.request.size()) {
      const ssize_t n = ::send(fd, c.request.data() + sent, c.request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the daemon stopped reading: its answer is waiting
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);  // as a client does once it has read "connection: close"
    const std::string got = read_until_closed(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << got.substr(0, 200);
    EXPECT_NE(got.find("connection: close\r\n"), std::string::npos) << got.substr(0, 200);
    EXPECT_NE(got.find("content-type: application/json\r\n"), std::string::npos) << got.substr(0, 200);
    const auto body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << got.substr(0, 200);
    const auto parsed = nlohmann::json::parse(got.substr(body + 4), nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << got;
    EXPECT_TRUE(parsed.contains("error") && parsed["error"].is_string()) << got;
  }
  // On HTTP/2 a body beyond the limit is answered as soon as it passes it.
  const sfs::path upload = h.root() / "upload.bin";
  {
    std::ofstream out(upload, std::ios::binary);
    out << std::string((16 << 20) + 1, 'x');
  }
  auto huge = curl({"--http2-prior-knowledge", "--unix-socket", socket.string(), "--data-binary",
                    "@" + upload.string(), "http://daemon/workspaces"});
  EXPECT_EQ(huge.status, 413) << huge.body;
  EXPECT_EQ(huge.body, R"({"error":"request body too large"})");
  EXPECT_NE(unix_get(socket, "/healthz").body.find("\"subsystems\""), std::string::npos) << "still serving";
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

TEST(DaemonBlackbox, SlowIdleAndSurplusConnectionsCannotHoldTheDaemon) {
  Harness h;
  const sfs::path socket = h.root() / "daemon.sock";
  {
    DaemonChild d(h, {}, {{"TAMROW_DAEMON_HEADER_TIMEOUT_MS", "300"}, {"TAMROW_DAEMON_IDLE_TIMEOUT_MS", "300"}});
    ASSERT_TRUE(d.wait_listening()) << d.log();
    // A client that stops half way through its request head is cut off.
    int slow = connect_unix(socket);
    ASSERT_EQ(::write(slow, "GET /healthz HTTP/1.1\r\nHost: x\r\n", 32), 32);
    EXPECT_EQ(read_until_closed(slow), "");
    ::close(slow);
    // So is one that never says anything.
    int idle = connect_unix(socket);
    EXPECT_EQ(read_until_closed(idle), "");
    ::close(idle);
    EXPECT_NE(unix_get(socket, "/healthz").status, 0);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
  }

  DaemonChild d(h, {}, {{"TAMROW_DAEMON_MAX_CONNECTIONS", "2"}});
  ASSERT_TRUE(d.wait_listening()) << d.log();
  // Above the cap, with every place held by a connection whose request
  // passed, a connection is answered 503 and closed at once.
  int a = connect_unix(socket);
  int b = connect_unix(socket);
  for (int fd : {a, b}) {
    const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the answer to the request";
  }
  int c = connect_unix(socket);
  const std::string refused = read_until_closed(c);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find("too many connections"), std::string::npos) << refused;
  ::close(c);
  ::close(a);
  ::close(b);
  // With the idle ones gone the daemon serves again, once it has seen them
  // close.
  int tries = 0;
  Reply r;
  do {
    r = unix_get(socket, "/healthz");
  } while (r.body.find("too many connections") != std::string::npos && ++tries < 100);
  EXPECT_NE(r.body.find("\"subsystems\""), std::string::npos) << r.body;
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

// Console lines go to standard output when serving REST, the same lines to
// the day's file; one filter for both; a fatal stop leaves its report.
TEST(DaemonBlackbox, LogsGoToStandardOutputAndTheDailyFileAndACrashLeavesItsReport) {
  Harness h;
  TempDir t;
  DaemonChild first(h, {}, healthy_env(t));
  ASSERT_TRUE(first.wait_listening()) << first.log();

  // A daemon that cannot start (on a data root of its own, whose
  // `workspaces` is a file): its log lines on standard output, the error
  // itself on standard error.
  const sfs::path broken = t.path() / "broken-root";
  t.write("broken-root/workspaces", "not a directory");
  auto second = h.run_daemon({.env = {{"NO_COLOR", "1"}, {"TAMROW_ROOT", broken.string()}}});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.out.find(" ERROR tamrow_daemon: start-up failed error="), std::string::npos) << second.out;
  EXPECT_EQ(second.err.find("start-up failed"), std::string::npos) << second.err;
  EXPECT_TRUE(second.err.starts_with("Error: ")) << second.err;

  const std::string today = time::utc_date(time::utc_now());
  const sfs::path day_file = broken / "logs" / ("daemon.log." + today);
  ASSERT_TRUE(sfs::exists(day_file)) << today;
  EXPECT_NE(t.read(day_file.string()).find(" ERROR tamrow_daemon: start-up failed"), std::string::npos);
  EXPECT_EQ(t.read(day_file.string()).find("\x1b["), std::string::npos) << "no colour codes in the file";

  // An empty filter silences both outputs; a bad one falls back to info.
  // The failure lines are counted, not the file's size.
  auto failures = [&] {
    const std::string text = t.read(day_file.string());
    std::size_t n = 0;
    for (auto at = text.find("start-up failed"); at != std::string::npos; at = text.find("start-up failed", at + 1)) ++n;
    return n;
  };
  const auto before = failures();
  second = h.run_daemon({.env = {{"TAMROW_LOG", ""}, {"TAMROW_ROOT", broken.string()}}});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(failures(), before);
  second = h.run_daemon({.env = {{"TAMROW_LOG", "error,foo=bogus"}, {"TAMROW_ROOT", broken.string()}}});
  EXPECT_NE(second.out.find("ERROR"), std::string::npos) << second.out;

  // A fatal signal: the crash hook writes panic-<pid>.log under logs.
  const pid_t pid = first.pid();
  first.signal(SIGSEGV);
  EXPECT_NE(first.wait(), 0);
  const sfs::path report = h.root() / "logs" / fmt::format("panic-{}.log", pid);
  ASSERT_TRUE(sfs::exists(report)) << first.log();
  EXPECT_NE(t.read(report.string()).find("0.3.7"), std::string::npos) << t.read(report.string());
}

TEST(DaemonBlackbox, AFailedStartPrintsTheErrorWithItsCauses) {
  Harness h;
  sfs::create_directories(h.root() / "daemon.token" / "in-the-way");
  auto r = h.run_daemon({.args = {"--tcp"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: write " + (h.root() / "daemon.token").string() + "\n\nCaused by:\n    "))
      << r.err;
  EXPECT_FALSE(sfs::exists(h.root() / "daemon.port")) << "nothing was bound";
}

TEST(DaemonBlackbox, McpModeWithoutAClientAndAMistypedSubcommandFail) {
  Harness h;
  auto r = h.run_daemon({.args = {"--mcp"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: mcp serve init: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  r = h.run_daemon({.args = {"serve"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("`serve` is not a socket path"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tamrow::testing
