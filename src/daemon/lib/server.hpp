#pragma once
// The daemon's HTTP server on a Unix-socket or loopback-TCP acceptor:
// HTTP/1.1, or HTTP/2 over cleartext when a connection opens with the
// HTTP/2 preface (h2.hpp). Each connection lives on a strand of its own; work that blocks (file
// system, the retrieval index, embedding) runs on the blocking pool and
// never on an I/O thread. Every connection is bounded: time to send a
// request's head, idle time between requests, time to send a body and to
// take a reply, and the number of connections open at once, so a slow or
// stuck client holds only its own connection and never the daemon.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tamrow::daemon {

struct HttpRequest {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;  // the first Authorization header
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  // The connection ends once this reply is sent (a refused request whose
  // rest is not worth reading).
  bool close_connection = false;
};

// The reply to a request refused before it reached a route: `status` with
// the JSON body {"error":"<message>"} that every refusal of the daemon has,
// closing the connection.
HttpReply refusal(unsigned status, std::string_view message);

// Where a streamed reply's producer puts its pieces; each becomes one chunk.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual void write(std::string piece) = 0;
};

// A reply computed on the blocking pool.
struct BlockingReply {
  std::function<HttpReply()> produce;
};

// A 200 reply whose body the producer writes, on the blocking pool, as it
// goes.
struct StreamReply {
  std::string content_type;
  std::function<void(ChunkSink&)> produce;
};

using RouteResult = std::variant<HttpReply, BlockingReply, StreamReply>;
using Router = std::function<RouteResult(const HttpRequest&)>;

struct ServerLimits {
  std::chrono::milliseconds idle_timeout{60000};    // waiting for a request's first byte
  std::chrono::milliseconds header_timeout{10000};  // from that byte to the end of the head
  std::chrono::milliseconds body_timeout{60000};    // reading the body
  std::chrono::milliseconds write_timeout{60000};   // each piece of the reply
  std::size_t max_connections = 1024;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

struct ServerState {
  ServerState(boost::asio::io_context& io_, boost::asio::thread_pool& pool_) : io(io_), pool(pool_) {}
  boost::asio::io_context& io;
  boost::asio::thread_pool& pool;
  Router router;
  ServerLimits limits;
  std::optional<std::string> token;  // set: every request needs "Bearer <token>"
  std::string log_name;              // "tamrow-daemon connection terminated" etc.
  std::atomic<std::size_t> open{0};
};

// The bearer-token check when the state asks for one, then the router.
RouteResult route_request(const ServerState& state, const HttpRequest& req);

// Where the daemon listens: its Unix socket, or loopback TCP.
using Listener = std::variant<boost::asio::local::stream_protocol::acceptor, boost::asio::ip::tcp::acceptor>;

// Serves every connection the listener takes until it is closed. `on_fatal`
// gets an accept error that ends serving.
void serve(std::shared_ptr<ServerState> state, Listener& listener, std::function<void(std::string)> on_fatal);

// The reply written as HTTP/1.1 text with Content-Length.
std::string serialize_reply(const HttpReply& reply, bool keep_alive);

}  // namespace tamrow::daemon
