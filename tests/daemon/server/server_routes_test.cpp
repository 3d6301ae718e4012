// The server in process with a table of test routes, spoken to by curl and
// raw sockets over a Unix socket: body limits while reading, HEAD, handlers
// that fail, and the cancel flag of a client that went away.
#include "base/process.hpp"
#include "daemon/h2_frames.hpp"
#include "daemon/server/h2.hpp"
#include "daemon/server/router.hpp"
#include "daemon/server/server.hpp"
#include "support/descriptors.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tamrow::daemon {
namespace {

namespace asio = boost::asio;
using testing::TempDir;

struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

// How a test server runs its connections: on strands of the shared
// context, or on loops of their own.
struct ServerSetup {
  ServerLimits limits;
  std::size_t loops = 0;  // none: strands
};

class TestServer {
 public:
  explicit TestServer(std::vector<Route> routes, std::optional<std::string> token = std::nullopt,
                      std::size_t max_connections = ServerLimits{}.max_connections)
      : TestServer(std::move(routes), ServerSetup{}, std::move(token), max_connections) {}
  TestServer(std::vector<Route> routes, const ServerSetup& setup, std::optional<std::string> token = std::nullopt,
             std::size_t max_connections = ServerLimits{}.max_connections)
      : pool_(2) {
    socket_ = dir_.path() / "s.sock";
    state_ = std::make_shared<ServerState>(io_, pool_);
    state_->token = std::move(token);
    state_->limits = setup.limits;
    state_->limits.max_connections = max_connections;
    if (setup.loops > 0) {
      loops_.emplace(setup.loops);
      state_->loops = &*loops_;
    }
    mount(*state_, std::make_shared<const RouteTable>(std::move(routes)));
    auto& acceptor = listener_.emplace(std::in_place_type<asio::local::stream_protocol::acceptor>, io_);
    auto& unix_acceptor = std::get<asio::local::stream_protocol::acceptor>(acceptor);
    asio::local::stream_protocol::endpoint ep(socket_.string());
    unix_acceptor.open(ep.protocol());
    unix_acceptor.bind(ep);
    unix_acceptor.listen();
    serve(state_, *listener_, [](std::string why) { ADD_FAILURE() << why; });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
    if (loops_) loops_->stop();
    pool_.join();
  }

  // curl with the body written to a file when it is large.
  Reply curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "30", "-D", (dir_.path() / "h").string(),
                                     "-w", "\n%{http_code}", "--unix-socket", socket_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::run(proc::RunOptions{.argv = argv, .timeout = std::chrono::milliseconds(60000)});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    const auto nl = r->out.rfind('\n');
    return Reply{std::atoi(r->out.c_str() + nl + 1), dir_.read("h"), r->out.substr(0, nl)};
  }
  std::string file_of(std::size_t n, char c) {
    const auto p = dir_.path() / ("body" + std::to_string(n));
    std::ofstream(p, std::ios::binary) << std::string(n, c);
    return "@" + p.string();
  }
  int connect() { return connect(::socket(AF_UNIX, SOCK_STREAM, 0)); }
  int connect(int fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  asio::io_context io_;
  asio::thread_pool pool_;
  std::shared_ptr<ServerState> state_;
  std::optional<Listener> listener_;
  std::vector<std::thread> threads_;
  std::optional<ConnectionLoops> loops_;
};

RouteResult echo_size(const RouteRequest& req) {
  return HttpReply{200, "text/plain", std::to_string(req.http.body.size())};
}

TEST(DaemonServerRoutes, RouteLimitsHoldWhileReadingAndTheServerCapElsewhere) {
  TestServer server({
      {Method::Post, "/json", BodyForm::Json, echo_size},
      {Method::Post, "/none", BodyForm::None, echo_size},
      {Method::Post, "/release", BodyForm::Release, echo_size},
  });
  const std::vector<std::string> json = {"-H", "content-type: application/json", "-H", "Expect:"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = json;
    args.insert(args.end(), more.begin(), more.end());
    return server.curl(args);
  };
  const std::string at_limit = server.file_of(2097152, ' ');
  const std::string over = server.file_of(2097153, ' ');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"exactly 2 MiB", {"--data-binary", at_limit, "http://d/json"}, 200, "2097152"},
      {"one byte more", {"--data-binary", over, "http://d/json"}, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"one byte more, chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", over, "http://d/json"}, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"2 MiB, chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", at_limit, "http://d/json"}, 200,
       "2097152"},
      {"a route without a body form keeps the server cap", {"--data-binary", over, "http://d/none"}, 200, "2097153"},
      {"4096 bytes to the release route", {"--data-binary", server.file_of(4096, ' '), "http://d/release"}, 200,
       "4096"},
      {"4097 bytes to the release route", {"--data-binary", server.file_of(4097, ' '), "http://d/release"}, 400,
       R"({"error":"bad request: unreadable release body: length limit exceeded"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = with(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Over HTTP/2 the same limits and answers.
  auto h2 = with({"--http2-prior-knowledge", "--data-binary", over, "http://d/json"});
  EXPECT_EQ(h2.status, 413);
  EXPECT_EQ(h2.body, "Failed to buffer the request body: length limit exceeded");
  h2 = with({"--http2-prior-knowledge", "--data-binary", at_limit, "http://d/json"});
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.body, "2097152");
}

TEST(DaemonServerRoutes, HeadOmitsTheBodyAndFailingHandlersAnswer500) {
  std::atomic<int> calls{0};
  TestServer server({
      {Method::Get, "/text", BodyForm::None,
       [](const RouteRequest&) -> RouteResult { return HttpReply{200, "text/plain", "hello"}; }},
      {Method::Get, "/throws", BodyForm::None,
       [&](const RouteRequest&) -> RouteResult {
         ++calls;
         throw std::runtime_error("handler broke");
       }},
      {Method::Get, "/throws-later", BodyForm::None,
       [&](const RouteRequest&) -> RouteResult {
         return BlockingReply{[&]() -> HttpReply {
           ++calls;
           throw std::bad_alloc();
         }};
       }},
      // What Asio throws when the process has no descriptor left.
      {Method::Get, "/no-descriptors", BodyForm::None,
       [&](const RouteRequest&) -> RouteResult {
         ++calls;
         throw boost::system::system_error(boost::system::error_code(EMFILE, boost::system::system_category()));
       }},
      {Method::Get, "/no-descriptors-later", BodyForm::None,
       [&](const RouteRequest&) -> RouteResult {
         return BlockingReply{[&]() -> HttpReply {
           ++calls;
           throw std::system_error(ENFILE, std::system_category());
         }};
       }},
  });
  // curl -I prints the head where the body would be.
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    std::vector<std::string> args = {"-I", "http://d/text"};
    if (h2) args.insert(args.begin(), "--http2-prior-knowledge");
    auto head = server.curl(args);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.body.find("content-length: 5\r\n"), std::string::npos) << head.body;
    EXPECT_EQ(head.body.find("hello"), std::string::npos) << head.body;
  }

  for (const char* path : {"/throws", "/throws-later"}) {
    SCOPED_TRACE(path);
    // Two requests on one connection: the second is served after the
    // first one's failure.
    auto r = server.curl({std::string("http://d") + path, std::string("http://d") + "/text"});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with(R"({"error":"internal error: )")) << r.body;
    EXPECT_TRUE(r.body.ends_with("hello")) << r.body;
  }
  // A want of descriptors is a moment's: 503, come back in a second.
  for (const char* path : {"/no-descriptors", "/no-descriptors-later"}) {
    SCOPED_TRACE(path);
    auto r = server.curl({std::string("http://d") + path});
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(r.body.starts_with(R"({"error":"out of file descriptors: )")) << r.body;
    EXPECT_NE(r.headers.find("retry-after: 1\r\n"), std::string::npos) << r.headers;
  }
  EXPECT_EQ(calls.load(), 4);
}


// A blocking handler that waits for its cancel flag, so the test can see
// whether the server raised it.
struct WaitsForCancel {
  CancelFlag flag = new_cancel_flag();
  std::promise<void> started;
  std::promise<void> cancelled;

  RouteResult operator()() {
    return BlockingReply{[this]() -> HttpReply {
                           started.set_value();
                           flag->wait(false);
                           cancelled.set_value();
                           return HttpReply{200, "text/plain", "late"};
                         },
                         flag};
  }
};

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(DaemonServerRoutes, AClientGoneWhileABlockingHandlerRunsRaisesItsCancelFlag) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int how;  // shutdown(2) direction, or -1 to close the socket
  };
  for (const Case c : {Case{"closed", -1}, Case{"sending side shut", SHUT_WR}}) {
    SCOPED_TRACE(c.name);
    auto slow = std::make_shared<WaitsForCancel>();
    TestServer server({{Method::Get, "/slow", BodyForm::None, [slow](const RouteRequest&) { return (*slow)(); }}});
    const int fd = server.connect();
    const std::string request = "GET /slow HTTP/1.1\r\nHost: d\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    auto started = slow->started.get_future();
    auto cancelled = slow->cancelled.get_future();
    ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
    if (c.how < 0) {
      ::close(fd);
    } else {
      ::shutdown(fd, c.how);
    }
    // A bound on a hang, not a measure: the flag is raised by the server or
    // by nobody.
    const bool raised = cancelled.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(raised) << "the handler was never told its client went away";
    if (!raised) raise_cancel(slow->flag);
    if (c.how >= 0) {
      // Only its sending side is shut: the reply still reaches it.
      const std::string reply = read_all(fd);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
      EXPECT_TRUE(reply.ends_with("late")) << reply;
      ::close(fd);
    }
  }
}

// Requests sent together, the second before the first's blocking reply is
// made, are answered in order and neither is taken for a client gone.
TEST(DaemonServerRoutes, PipelinedRequestsAfterABlockingOneAreAnswered) {
  std::atomic<int> cancelled{0};
  TestServer server({{Method::Get, "/blocking", BodyForm::None, [&](const RouteRequest&) -> RouteResult {
                        auto flag = new_cancel_flag();
                        return BlockingReply{[&cancelled, flag] {
                                               if (flag->load()) ++cancelled;
                                               return HttpReply{200, "text/plain", "ok"};
                                             },
                                             flag};
                      }}});
  const int fd = server.connect();
  const std::string requests =
      "GET /blocking HTTP/1.1\r\nHost: d\r\n\r\n"
      "GET /blocking HTTP/1.1\r\nHost: d\r\n\r\n"
      "GET /blocking HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  const std::string replies = read_all(fd);
  ::close(fd);
  std::size_t answered = 0;
  for (auto at = replies.find("HTTP/1.1 200 OK"); at != std::string::npos; at = replies.find("HTTP/1.1 200 OK", at + 1))
    ++answered;
  EXPECT_EQ(answered, 3u) << replies;
  EXPECT_EQ(cancelled.load(), 0);
}

// Everything the server sends until it closes, or what came before a
// silence of 20 s (a server that waits for the body never closes).
std::string read_until_closed(int fd) {
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  if (n < 0) out += "\n<no end: " + std::string(std::strerror(errno)) + ">";
  return out;
}

void send_all(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

using testing::h2_frame;

// The DATA payloads of the frames in `bytes` (whole frames only).
std::string h2_data(std::string_view bytes) {
  std::string out;
  while (bytes.size() >= 9) {
    const std::size_t len = (std::size_t{static_cast<unsigned char>(bytes[0])} << 16) |
                            (std::size_t{static_cast<unsigned char>(bytes[1])} << 8) | static_cast<unsigned char>(bytes[2]);
    if (bytes.size() < 9 + len) break;
    if (bytes[3] == 0) out += bytes.substr(9, len);
    bytes.remove_prefix(9 + len);
  }
  return out;
}

// A request without the token is answered 401 from its head and the
// connection closed, without waiting for the rest of its announced body:
// many such clients hold neither memory nor connection places, and a client
// with the token is still served, its body read as before.
TEST(DaemonServerRoutes, WithoutTheTokenTheHeadIsAnsweredAndNoBodyIsAwaited) {
  const std::string token(64, 'c');
  constexpr std::size_t kPlaces = 4;
  TestServer server({{Method::Post, "/json", BodyForm::Json, echo_size}}, token, kPlaces);
  const std::string head =
      "POST /json HTTP/1.1\r\nHost: d\r\nContent-Type: application/json\r\nContent-Length: 15728640\r\n";
  // More of them than there are places, each still open on its side with
  // the first byte of its body sent.
  std::vector<int> tokenless;
  for (const char* auth : {"", "Authorization: Bearer wrong\r\n", "Authorization: Basic x\r\n"}) {
    for (std::size_t i = 0; i < kPlaces; ++i) {
      tokenless.push_back(server.connect());
      send_all(tokenless.back(), head + auth + "\r\n{");
      const std::string reply = read_until_closed(tokenless.back());
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << reply;
      EXPECT_TRUE(reply.ends_with("\r\n\r\nunauthorized")) << reply;
    }
  }

  // Over HTTP/2: the head of a POST whose body never comes.
  const std::string hpack = std::string("\x83\x86\x04\x05/json\x01\x01" "d", 12);
  const int h2 = server.connect();
  send_all(h2, std::string(kH2Preface) + h2_frame(4, 0, 0, "") + h2_frame(1, 4, 1, hpack));
  const std::string frames = read_until_closed(h2);
  EXPECT_EQ(h2_data(frames), "unauthorized");
  EXPECT_EQ(frames.find("<no end"), std::string::npos) << "the connection stayed open";
  ::close(h2);

  // With the token a body sent after its head is awaited and read.
  const int fd = server.connect();
  send_all(fd, "POST /json HTTP/1.1\r\nHost: d\r\nContent-Type: application/json\r\nContent-Length: 6\r\n"
               "Connection: close\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  send_all(fd, "[1, 2]");
  const std::string reply = read_until_closed(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n6")) << reply;
  ::close(fd);
  for (int t : tokenless) ::close(t);
  // A client that sends its body without waiting still gets the answer.
  const std::string upload = server.file_of(3 << 20, ' ');
  for (bool over_h2 : {false, true}) {
    std::vector<std::string> args = {"-H", "Expect:", "--data-binary", upload, "http://d/json"};
    if (over_h2) args.insert(args.begin(), "--http2-prior-knowledge");
    auto refused = server.curl(args);
    EXPECT_EQ(refused.status, 401) << (over_h2 ? "HTTP/2" : "HTTP/1.1");
    EXPECT_EQ(refused.body, "unauthorized");
  }
  auto h2_served = server.curl({"--http2-prior-knowledge", "-H", "content-type: application/json", "-H",
                                "Authorization: Bearer " + token, "--data-binary", "{}", "http://d/json"});
  EXPECT_EQ(h2_served.status, 200);
  EXPECT_EQ(h2_served.body, "2");
}

// One reply read off the connection: its head and a body of the length it
// declares; empty when the connection ends first.
std::string read_reply(int fd, std::string& pending) {
  char buf[4096];
  for (;;) {
    if (const auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
      std::size_t length = 0;
      if (const auto at = pending.find("content-length: "); at != std::string::npos && at < end)
        length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
      if (pending.size() >= end + 4 + length) {
        std::string reply = pending.substr(0, end + 4 + length);
        pending.erase(0, reply.size());
        return reply;
      }
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

RouteResult echo_query_and_body(const RouteRequest& req) {
  return HttpReply{200, "text/plain", std::string(req.query) + ":" + req.http.body};
}

// Many requests sent back to back, split at every kind of boundary (inside a
// head, inside a body, several in one write), come back one reply each, in
// the order sent, on strands and on connection loops alike.
TEST(DaemonServerRoutes, PipelinedRequestsAreAnsweredInOrderWhereverTheBytesSplit) {
  for (const std::size_t loops : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(loops == 0 ? "strands" : "loops");
    TestServer server({{Method::Post, "/echo", BodyForm::None, echo_query_and_body},
                       {Method::Get, "/echo", BodyForm::None, echo_query_and_body}},
                      ServerSetup{.loops = loops});
    constexpr int kRequests = 600;
    std::string all;
    std::vector<std::string> expected;
    for (int i = 0; i < kRequests; ++i) {
      const std::string body(static_cast<std::size_t>(i % 7) * 3, static_cast<char>('a' + i % 26));
      if (body.empty()) {
        all += fmt::format("GET /echo?{} HTTP/1.1\r\nHost: d\r\n\r\n", i);
      } else {
        all += fmt::format("POST /echo?{} HTTP/1.1\r\nHost: d\r\nContent-Length: {}\r\n\r\n{}", i, body.size(), body);
      }
      expected.push_back(fmt::format("{}:{}", i, body));
    }
    const int fd = server.connect();
    // Pieces of 1 to 97 bytes at first, then the rest at once.
    std::size_t at = 0;
    for (std::size_t piece = 1; at < all.size() / 2; piece = piece % 97 + 1) {
      const std::size_t n = std::min(piece, all.size() - at);
      send_all(fd, std::string_view(all).substr(at, n));
      at += n;
    }
    send_all(fd, std::string_view(all).substr(at));
    std::string pending;
    for (int i = 0; i < kRequests; ++i) {
      const std::string reply = read_reply(fd, pending);
      ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << "reply " << i << ": " << reply;
      ASSERT_TRUE(reply.ends_with("\r\n\r\n" + expected[static_cast<std::size_t>(i)])) << "reply " << i << ": " << reply;
    }
    ::close(fd);
  }
}

// A server with idle and head limits of 200 ms on two loops, answering
// GET /quick at once and GET /held once `gate` opens.
std::unique_ptr<TestServer> quick_and_held_server(std::shared_future<void> gate) {
  using namespace std::chrono_literals;
  ServerLimits limits;
  limits.idle_timeout = 200ms;
  limits.header_timeout = 200ms;
  return std::make_unique<TestServer>(
      std::vector<Route>{{Method::Get, "/quick", BodyForm::None,
                          [](const RouteRequest&) -> RouteResult { return HttpReply{200, "text/plain", "quick"}; }},
                         {Method::Get, "/held", BodyForm::None,
                          [gate](const RouteRequest&) -> RouteResult {
                            return BlockingReply{[gate] {
                              gate.wait();
                              return HttpReply{200, "text/plain", "held"};
                            }};
                          }}},
      ServerSetup{.limits = limits, .loops = 2});
}

// The idle limit closes a kept-alive connection once its last reply is out
// and nothing more comes, and never one whose request is still being
// answered, however long that takes.
TEST(DaemonServerRoutes, TheIdleLimitClosesQuietConnectionsAndSparesBusyOnes) {
  std::promise<void> open_gate;
  auto owned = quick_and_held_server(open_gate.get_future().share());
  TestServer& server = *owned;
  const int held = server.connect();
  send_all(held, "GET /held HTTP/1.1\r\nHost: d\r\n\r\n");

  // A connection that sends one request, takes its reply and then says
  // nothing is closed: the reply, then the end.
  const int quiet = server.connect();
  send_all(quiet, "GET /quick HTTP/1.1\r\nHost: d\r\n\r\n");
  std::string pending;
  EXPECT_TRUE(read_reply(quiet, pending).ends_with("quick"));
  EXPECT_EQ(pending + read_until_closed(quiet), "");
  ::close(quiet);
  // One that never sends is closed too; by now the held request has waited
  // longer than the idle limit.
  const int silent = server.connect();
  EXPECT_EQ(read_until_closed(silent), "");
  ::close(silent);

  open_gate.set_value();
  pending.clear();
  EXPECT_TRUE(read_reply(held, pending).ends_with("held"));
  // Still open and serving after its long request.
  send_all(held, "GET /quick HTTP/1.1\r\nHost: d\r\n\r\n");
  EXPECT_TRUE(read_reply(held, pending).ends_with("quick"));
  EXPECT_EQ(pending + read_until_closed(held), "");
  ::close(held);
}

// HTTP/2 bytes read until the DATA received holds `text`; false when the
// connection ends first.
bool read_h2_until(int fd, std::string& received, std::string_view text) {
  char buf[4096];
  while (h2_data(received).find(text) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    received.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// A GET of `path` on `stream`, whole in one HEADERS frame.
std::string h2_get(std::uint32_t stream, std::string_view path) {
  std::string block = "\x82\x86\x04";  // GET, http, then :path as a literal
  block += static_cast<char>(path.size());
  block += path;
  block += std::string("\x01\x01" "d", 3);  // :authority d
  return h2_frame(1, 0x5, stream, block);   // END_STREAM | END_HEADERS
}

// The error codes of the GOAWAY frames in `bytes` (whole frames only).
std::vector<std::uint32_t> h2_goaway_codes(std::string_view bytes) {
  std::vector<std::uint32_t> out;
  while (bytes.size() >= 9) {
    const std::size_t len = (std::size_t{static_cast<unsigned char>(bytes[0])} << 16) |
                            (std::size_t{static_cast<unsigned char>(bytes[1])} << 8) | static_cast<unsigned char>(bytes[2]);
    if (bytes.size() < 9 + len) break;
    if (bytes[3] == 7 && len >= 8) {
      std::uint32_t code = 0;
      for (std::size_t i = 0; i < 4; ++i) code = (code << 8) | static_cast<unsigned char>(bytes[9 + 4 + i]);
      out.push_back(code);
    }
    bytes.remove_prefix(9 + len);
  }
  return out;
}

// A rapid-reset flood (each stream opened and cancelled at once, more of
// them than libnghttp2's own limit of 1,000) ends the connection with
// GOAWAY ENHANCE_YOUR_CALM, which names the cause, never INTERNAL_ERROR.
TEST(DaemonServerRoutes, ARapidResetFloodIsToldToCalmDown) {
  TestServer server({{Method::Get, "/quick", BodyForm::None,
                      [](const RouteRequest&) -> RouteResult { return HttpReply{200, "text/plain", "quick"}; }}});
  std::string flood = std::string(kH2Preface) + h2_frame(4, 0, 0, "");
  const std::string cancel("\0\0\0\x08", 4);
  for (std::uint32_t i = 0; i < 1200; ++i) {
    const std::uint32_t stream = 2 * i + 1;
    flood += h2_get(stream, "/quick") + h2_frame(3, 0, stream, cancel);
  }
  const int fd = server.connect();
  // The server may end the connection before it has read everything.
  (void)::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
  const std::string frames = read_until_closed(fd);
  ::close(fd);
  EXPECT_EQ(frames.find("<no end"), std::string::npos) << "the flooding connection stayed open";
  EXPECT_EQ(h2_goaway_codes(frames), std::vector<std::uint32_t>{0x0b});  // ENHANCE_YOUR_CALM
}

// The budget: a burst, then one reset for each 1/rate of a second, never
// more than the burst however long the client was quiet.
TEST(DaemonServerRoutes, TheResetBudgetRefillsAtItsRateUpToItsBurst) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  ResetBudget budget(3, 2, t0);
  struct Step {
    std::chrono::milliseconds at;
    bool allowed;
  };
  for (const Step& step : std::vector<Step>{{0ms, true},
                                            {0ms, true},
                                            {0ms, true},
                                            {0ms, false},     // the burst is spent
                                            {999ms, false},   // nothing back within the second
                                            {1000ms, true},   // two back after one
                                            {1000ms, true},
                                            {1000ms, false},
                                            {60000ms, true},  // a long rest gives the burst, no more
                                            {60000ms, true},
                                            {60000ms, true},
                                            {60000ms, false}}) {
    EXPECT_EQ(budget.take(t0 + step.at), step.allowed) << step.at.count() << " ms";
  }
}

// The same over HTTP/2: the idle limit closes a connection with nothing in
// flight once its replies are out, and spares one whose request is being
// answered.
TEST(DaemonServerRoutes, OverHttp2TheIdleLimitClosesQuietConnectionsAndSparesBusyOnes) {
  std::promise<void> open_gate;
  auto owned = quick_and_held_server(open_gate.get_future().share());
  TestServer& server = *owned;
  const std::string opening = std::string(kH2Preface) + h2_frame(4, 0, 0, "");
  const int held = server.connect();
  send_all(held, opening + h2_get(1, "/held"));

  const int quiet = server.connect();
  send_all(quiet, opening + h2_get(1, "/quick"));
  std::string received;
  EXPECT_TRUE(read_h2_until(quiet, received, "quick"));
  EXPECT_EQ(read_until_closed(quiet).find("<no end"), std::string::npos) << "the quiet connection stayed open";
  ::close(quiet);
  // Closed for silence too; by now the held request has waited longer than
  // the idle limit.
  const int silent = server.connect();
  send_all(silent, opening);
  EXPECT_EQ(read_until_closed(silent).find("<no end"), std::string::npos) << "the silent connection stayed open";
  ::close(silent);

  open_gate.set_value();
  received.clear();
  EXPECT_TRUE(read_h2_until(held, received, "held"));
  send_all(held, h2_get(3, "/quick"));
  EXPECT_TRUE(read_h2_until(held, received, "quick")) << "closed while its request was answered";
  EXPECT_EQ(read_until_closed(held).find("<no end"), std::string::npos) << "the held connection stayed open";
  ::close(held);
}

RouteResult quick(const RouteRequest&) { return HttpReply{200, "text/plain", "quick"}; }

// Sockets that say nothing cannot hold every place: with all of them taken
// the oldest connection that has not sent a request that passed is closed
// for the newcomer, so a client with the token is served however many
// silent sockets there are, and a connection whose request passed keeps its
// place. A socket that stays silent gets the head limit, not the idle one.
TEST(DaemonServerRoutes, SilentSocketsGiveWayToAClientWithTheToken) {
  const std::string token(64, 'c');
  constexpr std::size_t kPlaces = 3;
  TestServer server({{Method::Get, "/quick", BodyForm::None, quick}}, ServerSetup{.loops = 2}, token, kPlaces);
  const std::string get = "GET /quick HTTP/1.1\r\nHost: d\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  const int kept = server.connect();
  send_all(kept, get);
  std::string pending;
  EXPECT_TRUE(read_reply(kept, pending).ends_with("quick"));

  std::vector<int> silent;
  for (std::size_t i = 0; i < 3 * kPlaces; ++i) silent.push_back(server.connect());
  for (int i = 0; i < 2; ++i) {
    auto served = server.curl({"-H", "Authorization: Bearer " + token, "http://d/quick"});
    EXPECT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(served.body, "quick");
  }
  // Those accepted first were closed without a word to make room.
  for (std::size_t i = 0; i + 1 < silent.size(); ++i) EXPECT_EQ(read_until_closed(silent[i]), "") << "socket " << i;
  for (int fd : silent) ::close(fd);
  send_all(kept, get);
  EXPECT_TRUE(read_reply(kept, pending).ends_with("quick")) << "the connection whose request passed kept its place";
  ::close(kept);

  // Alone and silent, a socket is closed at the head limit although the
  // idle limit is an hour.
  ServerLimits limits;
  limits.idle_timeout = std::chrono::hours(1);
  limits.header_timeout = std::chrono::milliseconds(100);
  TestServer strict({{Method::Get, "/quick", BodyForm::None, quick}}, ServerSetup{.limits = limits}, token);
  const int alone = strict.connect();
  EXPECT_EQ(read_until_closed(alone), "");
  ::close(alone);
}

// Every refusal that a request's head decides is answered from the head,
// the token's first: the body the head announces is never awaited (a
// server that waited would hold these connections open).
TEST(DaemonServerRoutes, RefusalsAreAnsweredFromTheHeadTheTokenFirst) {
  const std::string token(64, 'c');
  TestServer server({{Method::Post, "/json", BodyForm::Json, echo_size},
                     {Method::Post, "/none", BodyForm::None, echo_size},
                     {Method::Get, "/quick", BodyForm::None, quick}},
                    token);
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"no token, a length over every limit", "POST /json HTTP/1.1\r\nHost: d\r\nContent-Length: 1099511627776\r\n",
       "HTTP/1.1 401 "},
      {"no token, an unknown route", "POST /nowhere HTTP/1.1\r\nHost: d\r\nContent-Length: 15728640\r\n",
       "HTTP/1.1 401 "},
      {"a length over the server's cap", "POST /none HTTP/1.1\r\nHost: d\r\nContent-Length: 1099511627776\r\n" + auth,
       "HTTP/1.1 413 "},
      {"a length over the route's limit", "POST /json HTTP/1.1\r\nHost: d\r\nContent-Length: 2097153\r\n" + auth,
       "HTTP/1.1 413 "},
      {"an unknown route", "POST /nowhere HTTP/1.1\r\nHost: d\r\nContent-Length: 15728640\r\n" + auth,
       "HTTP/1.1 404 "},
      {"an unknown route, chunked", "POST /nowhere HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n" + auth,
       "HTTP/1.1 404 "},
      {"a method the route lacks", "GET /json HTTP/1.1\r\nHost: d\r\nContent-Length: 15728640\r\n" + auth,
       "HTTP/1.1 405 "},
      {"gzip, then chunked", "POST /json HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: gzip, chunked\r\n" + auth,
       "HTTP/1.1 501 "},
      {"gzip alone", "POST /json HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: gzip\r\n" + auth, "HTTP/1.1 501 "},
      {"chunked twice", "POST /json HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked, chunked\r\n" + auth,
       "HTTP/1.1 501 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = server.connect();
    send_all(fd, c.head + "\r\n{");
    const std::string reply = read_until_closed(fd);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("<no end"), std::string::npos) << "the body was awaited";
  }
  const int fd = server.connect();
  send_all(fd, "POST /json HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: gzip, chunked\r\n" + auth + "\r\n");
  const std::string reply = read_until_closed(fd);
  ::close(fd);
  EXPECT_TRUE(reply.ends_with(R"({"error":"unsupported transfer coding: gzip, chunked"})")) << reply;

  // Over HTTP/2 a POST to an unknown route is answered 404 while its body
  // has yet to come.
  std::string hpack = std::string("\x83\x86\x04\x08/nowhere\x01\x01" "d", 15);
  hpack += "\x57" + std::string(1, static_cast<char>(7 + token.size())) + "Bearer " + token;  // authorization
  const int h2 = server.connect();
  send_all(h2, std::string(kH2Preface) + h2_frame(4, 0, 0, "") + h2_frame(1, 4, 1, hpack));
  std::string received;
  char buf[4096];
  bool answered = false;
  timeval limit{20, 0};
  ::setsockopt(h2, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (!answered) {
    const ssize_t n = ::read(h2, buf, sizeof buf);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
    for (std::string_view rest = received; rest.size() >= 10;) {
      const std::size_t len = (std::size_t{static_cast<unsigned char>(rest[0])} << 16) |
                              (std::size_t{static_cast<unsigned char>(rest[1])} << 8) |
                              static_cast<unsigned char>(rest[2]);
      if (rest.size() < 9 + len) break;
      // HEADERS on stream 1 opening with the static entry ":status 404".
      if (len > 0 && rest[3] == 1 && rest[8] == 1 && static_cast<unsigned char>(rest[9]) == 0x8d) answered = true;
      rest.remove_prefix(9 + len);
    }
  }
  EXPECT_TRUE(answered) << "no 404 before the body";
  ::close(h2);
}

// An HTTP/2 client that lets its flow-control window hold every reply back
// is a client that does not read: the write limit closes its connection
// and its place under the cap is free again.
TEST(DaemonServerRoutes, Http2RepliesHeldBackByTheWindowAreHeldToTheWriteLimit) {
  ServerLimits limits;
  limits.write_timeout = std::chrono::milliseconds(100);
  limits.idle_timeout = std::chrono::hours(1);
  TestServer server({{Method::Get, "/quick", BodyForm::None, quick}}, ServerSetup{.limits = limits, .loops = 2},
                    std::nullopt, 1);
  // SETTINGS_INITIAL_WINDOW_SIZE (4) of 0, then ten requests.
  std::string opening = std::string(kH2Preface) + h2_frame(4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
  for (std::uint32_t stream = 1; stream <= 19; stream += 2) opening += h2_get(stream, "/quick");
  const int fd = server.connect();
  send_all(fd, opening);
  const std::string got = read_until_closed(fd);
  ::close(fd);
  EXPECT_EQ(got.find("<no end"), std::string::npos) << "the connection stayed open";
  EXPECT_EQ(h2_data(got), "") << "the window was 0";
  int tries = 0;
  Reply r;
  do {
    r = server.curl({"http://d/quick"});
  } while (r.status == 503 && ++tries < 100);
  EXPECT_EQ(r.status, 200) << r.body;
}

// A connection loop makes its own descriptors (epoll, wake-up, timers)
// when it is made, not with its first connection: a client that comes when
// a single descriptor is left, the one its accept takes, is served on its
// loop, and the server goes on serving once descriptors are back.
TEST(DaemonServerRoutes, AConnectionThatTakesTheLastDescriptorIsServed) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open a pipe to probe memory (the vptr check
  // among them); with no descriptor left they report a fault that is not
  // there, so this shortage is only meaningful in a plain build.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  TestServer server({{Method::Get, "/text", BodyForm::None,
                      [](const RouteRequest&) -> RouteResult { return HttpReply{200, "text/plain", "hello"}; }}},
                    ServerSetup{.limits = {}, .loops = 2});
  const std::string request = "GET /text HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n";
  testing::DescriptorLimit lowered(256);
  const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  std::string reply;
  {
    testing::DescriptorFill fill(1);
    server.connect(client);
    ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    reply = read_all(client);
  }
  ::close(client);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("hello")) << reply;
  auto after = server.curl({"http://d/text"});
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "hello");
}

TEST(DaemonServerRoutes, TheConnectionCapLeavesRoomBelowTheDescriptorLimit) {
  struct Case {
    std::size_t wanted, descriptors, cap;
  };
  for (const auto& c : std::vector<Case>{{1024, 1048576, 1024},
                                         {1024, 1024, 768},
                                         {1024, 4096, 1024},
                                         {1024, 200, 72},
                                         {1024, 100, 1},
                                         {5, 1024, 5}}) {
    EXPECT_EQ(connection_cap(c.wanted, c.descriptors), c.cap) << c.wanted << " under " << c.descriptors;
  }
}

TEST(DaemonServerRoutes, ARepeatedLogLineGoesOutOncePerPeriodWithTheCountHeldBack) {
  using namespace std::chrono_literals;
  LogThrottle throttle(10s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(throttle.allow(t0), std::optional<std::size_t>(0));
  EXPECT_EQ(throttle.allow(t0 + 50ms), std::nullopt);
  EXPECT_EQ(throttle.allow(t0 + 9s), std::nullopt);
  EXPECT_EQ(throttle.allow(t0 + 10s), std::optional<std::size_t>(2));
  EXPECT_EQ(throttle.allow(t0 + 10s), std::nullopt);
  EXPECT_EQ(throttle.allow(t0 + 1h), std::optional<std::size_t>(1));
}

}  // namespace
}  // namespace tamrow::daemon
