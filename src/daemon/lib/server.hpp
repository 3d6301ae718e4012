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

#include "daemon/lib/http_message.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::daemon {

using Router = std::function<RouteResult(const HttpRequest&)>;

// Nothing: the server-wide cap and its JSON refusal hold.
using BodyLimitFor = std::function<std::optional<BodyLimit>(std::string_view method, std::string_view target)>;
struct ServerLimits {
  std::chrono::milliseconds idle_timeout{60000};    // waiting for a request's first byte
  std::chrono::milliseconds header_timeout{10000};  // from that byte to the end of the head
  std::chrono::milliseconds body_timeout{60000};    // reading the body
  std::chrono::milliseconds write_timeout{60000};   // each piece of the reply
  std::size_t max_connections = 1024;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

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


struct ServerState {
  ServerState(boost::asio::io_context& io_, boost::asio::thread_pool& pool_) : io(io_), pool(pool_) {}
  boost::asio::io_context& io;
  boost::asio::thread_pool& pool;
  Router router;
  BodyLimitFor body_limit;  // unset: the server-wide cap for every request
  ServerLimits limits;
  std::optional<std::string> token;  // set: every request needs "Bearer <token>"
  std::string log_name;              // "tamrow-daemon connection terminated" etc.
  // Set: connections run on these loops; unset: on strands of `io`.
  ConnectionLoops* loops = nullptr;
  std::atomic<std::size_t> open{0};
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
