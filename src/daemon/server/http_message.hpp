#pragma once
// A request as the server hands it to the router, and what a route answers
// with. Plain records, free of the networking library, so that route files
// include them without pulling in the server.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tamrow::daemon {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;  // the first Authorization header
  HttpHeaders headers;                        // names lower-cased, in arrival order
  std::string body;

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers)
      if (n == lower_name) return std::string_view(v);
    return std::nullopt;
  }
};

struct HttpReply {
  HttpReply() = default;
  HttpReply(unsigned status_, std::string content_type_, std::string body_, bool close_connection_ = false,
            HttpHeaders headers_ = {})
      : status(status_),
        content_type(std::move(content_type_)),
        body(std::move(body_)),
        close_connection(close_connection_),
        headers(std::move(headers_)) {}

  unsigned status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::string body;
  // The connection ends once this reply is sent (a refused request whose
  // rest is not worth reading).
  bool close_connection = false;
  HttpHeaders headers;  // further headers (Allow)
};

// The reply to a request refused before it reached a route: `status` with
// the JSON body {"error":"<message>"} that every refusal of the daemon has,
// closing the connection.
HttpReply refusal(unsigned status, std::string_view message);

// How much body a request may send, decided once its head names a route:
// at most `max_bytes`, else `too_large` answers it and the connection
// closes.
struct BodyLimit {
  std::size_t max_bytes = 0;
  HttpReply too_large;
};

// Where a streamed reply's producer puts its pieces; each becomes one chunk.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual void write(std::string piece) = 0;
};

// Set by the server when the client that asked goes away; long work passes
// it on (a child process's cancel flag) and stops early.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }
// Sets the flag and wakes whoever waits on it.
inline void raise_cancel(const CancelFlag& flag) {
  if (!flag) return;
  flag->store(true);
  flag->notify_all();
}

// A reply computed on the blocking pool. `cancel` is the flag the producer
// may watch; the server sets it when the client is gone.
struct BlockingReply {
  std::function<HttpReply()> produce;
  CancelFlag cancel = new_cancel_flag();
};

// A 200 reply whose body the producer writes, on the blocking pool, as it
// goes.
struct StreamReply {
  std::string content_type;
  std::function<void(ChunkSink&)> produce;
};

using RouteResult = std::variant<HttpReply, BlockingReply, StreamReply>;

}  // namespace tamrow::daemon
