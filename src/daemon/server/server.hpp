#pragma once
// The daemon's HTTP server on a Unix-socket or loopback-TCP acceptor:
// HTTP/1.1, or HTTP/2 over cleartext when a connection opens with the
// HTTP/2 preface (h2.hpp). Each connection lives on one thread's event loop
// (ConnectionLoops), or on a strand of its own when the server has none;
// work that blocks (file system, the retrieval index, embedding) runs on the
// blocking pool and never on an I/O thread. Every connection is bounded: time to send a
// request's head, idle time between requests, time to send a body and to
// take a reply, and the number of connections open at once, so a slow or
// stuck client holds only its own connection and never the daemon.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/server/http_message.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::daemon {

using Router = std::function<RouteResult(const HttpRequest&)>;

// Nothing: the server-wide cap and its JSON refusal hold.
using BodyLimitFor = std::function<std::optional<BodyLimit>(std::string_view method, std::string_view target)>;
// The answer to a request that its head alone decides whatever its body
// says (a target no route serves); nothing when the request goes on.
using HeadAnswer = std::function<std::optional<HttpReply>(std::string_view method, std::string_view target)>;
struct ServerLimits {
  std::chrono::milliseconds idle_timeout{60000};    // waiting for the next request's first byte
  // From a connection's opening to the end of its first head (a connection
  // that says nothing is held to it too), and from the first byte of any
  // later request to the end of its head.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds body_timeout{60000};    // reading the body
  std::chrono::milliseconds write_timeout{60000};   // each piece of the reply
  std::size_t max_connections = 1024;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

// Runs `io` until it stops; a handler that throws ends its own work only,
// logged, and the loop runs on.
void run_event_loop(boost::asio::io_context& io);

// Event loops for connections, one thread each. A connection stays on one
// loop from its accept to its end, so its reads, writes and timers never
// hand over to another thread and a loop never wakes another to run them.
class ConnectionLoops {
 public:
  explicit ConnectionLoops(std::size_t threads);
  ~ConnectionLoops();
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;

  // The loop for the next connection, in turn.
  boost::asio::any_io_executor next();
  // Stops the loops and joins their threads; what is still queued is
  // dropped when this object goes.
  void stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> turn_{0};
};

// The connections that have not yet sent a request the server lets
// through (a head with the token, when one is asked for), oldest first.
// When every slot is taken the oldest of them is closed to make room, so
// sockets that say nothing, or only what is refused, never shut out a client
// that has the token. Shared by the threads of every loop.
class Unproven {
 public:
  // Registers a connection; `close` ends it and may be called from any
  // thread. The id stays the connection's for its life.
  std::uint64_t add(std::function<void()> close);
  // The same connection, now ended by `close` (it changed hands).
  void rebind(std::uint64_t id, std::function<void()> close);
  // The connection sent a request that passed, or ended: no longer a
  // candidate. Harmless when it is not there.
  void remove(std::uint64_t id);
  // Closes the oldest; false when there is none.
  bool close_oldest();

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiting_;
};

// Lets a line that may repeat many times a second out at most once per
// `every`: the first of a burst goes out at once, the rest are counted.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration every) : every_(every) {}
  // Nothing: hold the line back. Otherwise log it now, saying how many
  // were held back since the last one.
  std::optional<std::size_t> allow(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::duration every_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::size_t held_ = 0;
};

// How many connections may be open at once under a descriptor limit of
// `descriptors`: at most `wanted`, with room left below the limit for the
// files, pipes and sockets the daemon opens itself, so that accept never
// fails for want of a descriptor while a connection can still be refused
// in words.
std::size_t connection_cap(std::size_t wanted, std::size_t descriptors);

struct ServerState {
  ServerState(boost::asio::io_context& io_, boost::asio::thread_pool& pool_) : io(io_), pool(pool_) {}
  boost::asio::io_context& io;
  boost::asio::thread_pool& pool;
  Router router;
  BodyLimitFor body_limit;  // unset: the server-wide cap for every request
  HeadAnswer head_answer;   // unset: every request's body is read
  ServerLimits limits;
  std::optional<std::string> token;  // set: every request needs "Bearer <token>"
  std::string log_name;              // "tamrow-daemon connection terminated" etc.
  // Set: connections run on these loops; unset: on strands of `io`.
  ConnectionLoops* loops = nullptr;
  std::atomic<std::size_t> open{0};
  Unproven unproven;
  LogThrottle accept_failures{std::chrono::seconds(10)};
  // A flood of silent connections each overruns its limit: one line per
  // 10 s says so, not one per connection.
  LogThrottle overruns{std::chrono::seconds(10)};
};

// How long a connection refused from its head stays open, unread, for its
// client to take the reply; loopback clients need a few milliseconds.
inline constexpr std::chrono::milliseconds kUnreadGrace{1000};

// The 401 answer to a request whose head lacks the token the state asks
// for; nothing when the request may go on. Asked as soon as the head is in,
// so that not a byte of a refused request's body is read.
std::optional<HttpReply> token_refusal(const ServerState& state, const std::optional<std::string>& authorization);

// The bearer-token check when the state asks for one, then the router. A
// router that throws (a failed allocation, a broken handler) answers 500
// with {"error": ...} and is logged; the connection and the daemon go on.
RouteResult route_request(const ServerState& state, const HttpRequest& req);
// The same for a request whose head has already passed the token check.
RouteResult route_checked(const ServerState& state, const HttpRequest& req);

// The body limit of a request whose head has arrived: the route's, once the
// token (when one is asked for) has passed; nothing otherwise.
std::optional<BodyLimit> body_limit_for(const ServerState& state, std::string_view method, std::string_view target,
                                        const std::optional<std::string>& authorization);

// Runs a producer on the blocking pool's side: what it throws becomes a 500
// reply and a log line.
HttpReply produce_guarded(const std::function<HttpReply()>& produce);
// The same for a streamed reply; true when it ran to its end.
bool stream_guarded(const std::function<void(ChunkSink&)>& produce, ChunkSink& sink);

// Sends at once, without waiting, what the socket `fd` takes of `bytes`, which
// on loopback is the whole of a small reply. Gives how many bytes went out; a
// full socket only stops it, any other failure is set in `error`.
std::size_t send_what_fits(int fd, std::string_view bytes, boost::system::error_code& error);

// Where the daemon listens: its Unix socket, or loopback TCP.
using Listener = std::variant<boost::asio::local::stream_protocol::acceptor, boost::asio::ip::tcp::acceptor>;

// Serves every connection the listener takes until it is closed. `on_fatal`
// gets an accept error that ends serving.
void serve(std::shared_ptr<ServerState> state, Listener& listener, std::function<void(std::string)> on_fatal);

// The reply written as HTTP/1.1 text with Content-Length; `head_only`
// leaves the body out (the answer to HEAD).
std::string serialize_reply(const HttpReply& reply, bool keep_alive, bool head_only = false);

}  // namespace tamrow::daemon
