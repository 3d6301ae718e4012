#include "daemon/server/server.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "daemon/process/setup.hpp"
#include "daemon/server/auth.hpp"
#include "daemon/server/h2.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/core.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <deque>
#include <system_error>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace tamrow::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr const char* kTarget = "tamrow_daemon";

std::string serialize_reply(const HttpReply& reply, bool keep_alive, bool head_only) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  const fmt::format_int status(reply.status);
  const fmt::format_int length(reply.body.size());
  std::size_t size = 64 + reason.size() + reply.content_type.size() + (head_only ? 0 : reply.body.size());
  for (const auto& [name, value] : reply.headers) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  auto line = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  out.append("HTTP/1.1 ").append(status.data(), status.size()).append(" ").append(reason).append("\r\n");
  if (!reply.content_type.empty()) line("content-type", reply.content_type);
  line("content-length", std::string_view(length.data(), length.size()));
  for (const auto& [name, value] : reply.headers) line(name, value);
  if (!keep_alive) out.append("connection: close\r\n");
  out.append("\r\n");
  if (!head_only) out.append(reply.body);
  return out;
}

HttpReply refusal(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  json::append_quoted(body, message);
  body += "}";
  return HttpReply{status, "application/json", std::move(body), true};
}

std::size_t send_what_fits(int fd, std::string_view bytes, boost::system::error_code& error) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    error = boost::system::error_code(errno, boost::system::system_category());
    break;
  }
  return sent;
}

namespace {
const HttpReply kUnauthorized{401, "text/plain; charset=utf-8", "unauthorized"};
}  // namespace

std::optional<HttpReply> token_refusal(const ServerState& state, const std::optional<std::string>& authorization) {
  if (!state.token || bearer_token_ok(authorization, *state.token)) return std::nullopt;
  return kUnauthorized;
}

namespace {

// The reply to a handler that threw: 503 with Retry-After when the system
// had no descriptor for it (the request can be sent again once requests
// that end give theirs back), else 500.
HttpReply handler_failure(const std::exception& e) {
  int code = 0;
  if (const auto* system = dynamic_cast<const std::system_error*>(&e);
      system != nullptr && system->code().category() == std::system_category())
    code = system->code().value();
  // Asio throws Boost's own, which is no std::system_error.
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
      system != nullptr && system->code().category() == boost::system::system_category())
    code = system->code().value();
  const bool shortage = code == EMFILE || code == ENFILE;
  HttpReply reply = shortage ? refusal(503, fmt::format("out of file descriptors: {}; send the request again shortly", e.what()))
                             : refusal(500, fmt::format("internal error: {}", e.what()));
  if (shortage) reply.headers.emplace_back("retry-after", "1");
  reply.close_connection = false;
  return reply;
}

}  // namespace

RouteResult route_checked(const ServerState& state, const HttpRequest& req) {
  try {
    return state.router(req);
  } catch (const std::exception& e) {
    log::error(kTarget, "request handler failed", {{"method", req.method}, {"error", e.what()}});
    return handler_failure(e);
  }
}

RouteResult route_request(const ServerState& state, const HttpRequest& req) {
  if (auto refused = token_refusal(state, req.authorization)) return *refused;
  return route_checked(state, req);
}

std::optional<BodyLimit> body_limit_for(const ServerState& state, std::string_view method, std::string_view target,
                                        const std::optional<std::string>& authorization) {
  if (!state.body_limit || token_refusal(state, authorization)) return std::nullopt;
  return state.body_limit(method, target);
}

HttpReply produce_guarded(const std::function<HttpReply()>& produce) {
  try {
    return produce();
  } catch (const std::exception& e) {
    log::error(kTarget, "request handler failed", {{"error", e.what()}});
    return handler_failure(e);
  }
}

bool stream_guarded(const std::function<void(ChunkSink&)>& produce, ChunkSink& sink) {
  try {
    produce(sink);
    return true;
  } catch (const std::exception& e) {
    log::error(kTarget, "streamed reply failed", {{"error", e.what()}});
    return false;
  }
}

std::uint64_t Unproven::add(std::function<void()> close) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++next_;
  waiting_.emplace(id, std::move(close));
  return id;
}

void Unproven::rebind(std::uint64_t id, std::function<void()> close) {
  std::lock_guard lock(mutex_);
  if (auto it = waiting_.find(id); it != waiting_.end()) it->second = std::move(close);
}

void Unproven::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiting_.erase(id);
}

bool Unproven::close_oldest() {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    close = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
  }
  close();
  return true;
}

std::optional<std::size_t> LogThrottle::allow(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_ && now - *last_ < every_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_, 0);
}

std::size_t connection_cap(std::size_t wanted, std::size_t descriptors) {
  const std::size_t kept = descriptors_beside_connections(descriptors);
  const std::size_t room = descriptors > kept ? descriptors - kept : 1;
  return std::max<std::size_t>(1, std::min(wanted, room));
}

namespace {

// A connection's place under the cap, given back when the last owner of
// the connection (HTTP/1.1 or HTTP/2) lets go of it.
std::shared_ptr<void> take_slot(const std::shared_ptr<ServerState>& state) {
  return std::shared_ptr<void>(nullptr, [state](void*) { state->open.fetch_sub(1); });
}

const HttpReply kBusy{503, "application/json", R"({"error":"too many connections"})"};

// The answer to a request the parser refused, or nothing when the client
// went away (or stopped part way) and there is no one left to answer.
std::optional<HttpReply> refusal_for(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::header_limit).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::short_read:
      return std::nullopt;
    case http::error::header_limit:
      return refusal(431, "request header fields too large");
    case http::error::body_limit:
      return refusal(413, "request body too large");
    default:
      return refusal(400, fmt::format("malformed request: {}", ec.message()));
  }
}

// After a refusal the rest of the request is read and dropped, up to this
// much, before the connection closes: closing with unread bytes resets the
// connection, and a reset can destroy the reply before the client reads it.
constexpr std::size_t kDrainBytes = 4 << 20;
template <class Socket>
class Connection : public std::enable_shared_from_this<Connection<Socket>> {
 public:
  Connection(std::shared_ptr<ServerState> state, Socket sock, std::shared_ptr<void> slot)
      : state_(std::move(state)), sock_(std::move(sock)), timer_(sock_.get_executor()), slot_(std::move(slot)) {}
  ~Connection() { proven(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Joins the connections that may be closed to make room, until its first
  // request passes.
  void enrol() {
    unproven_id_ = state_->unproven.add([weak = this->weak_from_this(), home = sock_.get_executor()] {
      asio::post(home, [weak] {
        if (auto self = weak.lock()) self->make_room();
      });
    });
  }

  // The first bytes choose the protocol: the HTTP/2 preface hands the
  // connection to HTTP/2, anything else is HTTP/1.1. A connection that
  // says nothing has no more time than one that stops part way through a
  // head: waiting in silence costs the client nothing and a slot here.
  void start() {
    set_deadline(state_->limits.header_timeout, "request head");
    sniff();
  }

  asio::any_io_executor executor() { return sock_.get_executor(); }

  // Answers 503 and closes: the connection cap is reached.
  void refuse() {
    keep_alive_ = false;
    queue(serialize_reply(kBusy, false), true);
  }

 private:
  using Self = std::shared_ptr<Connection>;
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

  void sniff() {
    sock_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                     const boost::system::error_code& ec, std::size_t n) {
      if (self->closed_) return;
      if (ec) return self->close();  // gone before its first byte
      self->buffer_.commit(n);
      const std::string_view seen(static_cast<const char*>(self->buffer_.data().data()), self->buffer_.size());
      const std::size_t common = std::min(seen.size(), kH2Preface.size());
      if (seen.substr(0, common) != kH2Preface.substr(0, common)) return self->read_request();
      if (seen.size() < kH2Preface.size()) {
        self->set_deadline(self->state_->limits.header_timeout, "request head");
        return self->sniff();
      }
      self->closed_ = true;  // this object is done with the socket
      self->timer_.cancel();
      serve_h2(self->state_, std::move(self->sock_), std::string(seen), std::move(self->slot_),
               std::exchange(self->unproven_id_, 0));
    });
  }

  // Every phase of a connection has a deadline, set as the phase begins.
  // The timer is not re-armed each time: it stays set for the earliest
  // deadline it was given and, when it fires before the current one, is
  // set again for that. A deadline set many times per request costs a
  // clock read, not a timer operation. `what` names the limit in the log;
  // none closes without a word.
  void set_deadline(std::chrono::milliseconds d, const char* what) {
    deadline_ = Clock::now() + d;
    limit_ = what;
    if (timer_waiting_ && timer_.expiry() <= deadline_) return;
    arm_timer();
  }

  // No limit until the next deadline is set: a reply being made.
  void clear_deadline() { deadline_ = kNoDeadline; }

  void arm_timer() {
    timer_.expires_at(deadline_);  // a wait in progress ends cancelled, its generation stale
    timer_waiting_ = true;
    timer_.async_wait([self = this->shared_from_this(), gen = ++timer_gen_](const boost::system::error_code& ec) {
      if (gen != self->timer_gen_) return;
      self->timer_waiting_ = false;
      if (ec || self->closed_ || self->deadline_ == kNoDeadline) return;
      if (Clock::now() < self->deadline_) return self->arm_timer();
      if (self->limit_ != nullptr) {
        if (auto held = self->state_->overruns.allow(Clock::now())) {
          log::warn(kTarget, "closing a connection that overran its time limit",
                    {{"limit", self->limit_}, {"repeats_not_logged", std::to_string(*held)}});
        }
      }
      self->close();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    proven();  // no longer in the running either way
    raise_cancel(cancel_);
    timer_.cancel();
    boost::system::error_code ignored;
    sock_.shutdown(asio::socket_base::shutdown_both, ignored);
    sock_.close(ignored);
  }

  void terminated(const boost::system::error_code& ec) {
    if (!closed_) log::warn(kTarget, state_->log_name, {{"error", ec.message()}});
    close();
  }

  // Leaves the connections that may be closed to make room.
  void proven() {
    if (unproven_id_ != 0) state_->unproven.remove(std::exchange(unproven_id_, 0));
  }

  // Closed for a newcomer: every slot is taken and this is the oldest
  // connection that has not sent a request that passed.
  void make_room() {
    if (closed_ || unproven_id_ == 0) return;
    log::debug(kTarget, "closing a connection that sent no request, to make room");
    close();
  }

  // A new request: its head is parsed from what is already buffered, else
  // read once the first byte comes, within the idle limit; from that byte
  // the head has the head limit, and once the head is in, the body the body
  // limit.
  void read_request() {
    parser_.emplace();
    route_limit_.reset();
    parser_->header_limit(static_cast<std::uint32_t>(state_->limits.max_header_bytes));
    // No limit until the head is in (on_header sets it): the parser would
    // otherwise refuse a declared length before the token is checked.
    parser_->body_limit(boost::none);
    head_seen_ = false;
    if (buffer_.size() > 0) {
      awaiting_first_byte_ = false;
      set_deadline(state_->limits.header_timeout, "request head");
      return parse();
    }
    awaiting_first_byte_ = true;
    set_deadline(state_->limits.idle_timeout, "idle");
    read_more();
  }

  void read_more() {
    const std::size_t size = beast::read_size(buffer_, 65536);
    if (size == 0) return end_phase(http::make_error_code(http::error::buffer_overflow));
    sock_.async_read_some(buffer_.prepare(size), [self = this->shared_from_this()](
                                                     const boost::system::error_code& ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    if (closed_) return;
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      // The end of the stream: an orderly close between requests, else a
      // request cut short.
      if (!parser_->got_some()) return end_phase(http::make_error_code(http::error::end_of_stream));
      ec = {};
      parser_->put_eof(ec);
      return end_phase(ec);
    }
    if (ec) return end_phase(ec);
    // The first bytes of a head start its time limit.
    if (awaiting_first_byte_ && n > 0) {
      awaiting_first_byte_ = false;
      set_deadline(state_->limits.header_timeout, "request head");
    }
    parse();
  }

  // Feeds the parser what is buffered, one element at a time, until the
  // head (then the whole request) is in or more bytes are needed.
  void parse() {
    for (;;) {
      if (!head_seen_ && parser_->is_header_done()) {
        head_seen_ = true;
        if (!on_header()) return;
      }
      if (head_seen_ && parser_->is_done()) return on_body();
      if (buffer_.size() == 0) break;
      boost::system::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return end_phase(ec);
    }
    // The body's time limit runs from the end of the head.
    if (head_seen_ && !body_deadline_set_) {
      body_deadline_set_ = true;
      set_deadline(state_->limits.body_timeout, "request body");
    }
    read_more();
  }

  // A read that ended without a whole request: the end of the stream or a
  // malformed request.
  void end_phase(const boost::system::error_code& ec) {
    if (!head_seen_ && (ec == http::error::end_of_stream || ec == asio::error::eof)) return close();
    refuse_or_end(ec);
  }

  // The head is in. False when the request is answered from it alone.
  // Every refusal a head decides is answered before a byte of the body is
  // read, and the token first of all: a client without it learns nothing
  // else, and cannot make the daemon hold a body or keep a slot while it
  // trickles in.
  bool on_header() {
    body_deadline_set_ = false;
    auto& head = parser_->get();
    head_only_ = head.method() == http::verb::head;
    std::optional<std::string> auth;
    if (auto it = head.find(http::field::authorization); it != head.end()) auth = std::string(it->value());
    if (auto refused = token_refusal(*state_, auth)) {
      answer_unread(*refused);
      return false;
    }
    proven();
    if (auto coding = unsupported_coding(head)) {
      log::warn(kTarget, "refused a request", {{"status", "501"}, {"transfer_coding", *coding}});
      answer_unread(refusal(501, fmt::format("unsupported transfer coding: {}", *coding)));
      return false;
    }
    if (parser_->is_done()) return true;  // no body to come
    if (state_->head_answer) {
      if (auto answer = state_->head_answer(head.method_string(), head.target())) {
        answer_unread(*answer);
        return false;
      }
    }
    // Once the head names a route, that route's limit replaces the
    // server-wide cap, and a declared length beyond it is refused from the
    // head.
    if (state_->body_limit) route_limit_ = state_->body_limit(head.method_string(), head.target());
    const std::size_t limit = route_limit_ ? route_limit_->max_bytes : state_->limits.max_body_bytes;
    if (auto declared = parser_->content_length(); declared && *declared > limit) {
      log::warn(kTarget, "refused a request", {{"status", "413"}, {"content_length", std::to_string(*declared)}});
      answer_unread(route_limit_ ? route_limit_->too_large : refusal(413, "request body too large"));
      return false;
    }
    parser_->body_limit(limit);
    return true;
  }

  // Answers from the head alone, then closes without reading the body.
  void answer_unread(const HttpReply& reply) {
    keep_alive_ = false;
    unread_ = true;
    queue(serialize_reply(reply, false, head_only_), true);
  }

  // The transfer codings of a head that has any but chunked alone, the one
  // coding the server takes; nothing otherwise.
  static std::optional<std::string> unsupported_coding(const http::request<http::string_body>& head) {
    std::vector<std::string_view> codings;
    const auto [first, last] = head.equal_range(http::field::transfer_encoding);
    for (auto it = first; it != last; ++it) {
      for (const auto& coding : http::token_list(it->value())) codings.emplace_back(coding.data(), coding.size());
    }
    if (codings.empty() || (codings.size() == 1 && beast::iequals(codings.front(), "chunked"))) return std::nullopt;
    std::string all;
    for (auto c : codings) all.append(all.empty() ? "" : ", ").append(c);
    return all;
  }

  void on_body() {
    clear_deadline();
    auto& msg = parser_->get();
    keep_alive_ = msg.keep_alive();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (auto it = msg.find(http::field::authorization); it != msg.end()) req.authorization = std::string(it->value());
    req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& field : msg) {
      std::string name(field.name_string());
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      req.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    dispatch(std::move(req));
  }

  // A request the parser refused is answered with its status, then the
  // connection closes; a transport failure just ends it.
  void refuse_or_end(const boost::system::error_code& ec) {
    auto reply = refusal_for(ec);
    if (reply && ec == http::error::body_limit && route_limit_) {
      reply = route_limit_->too_large;
      reply->close_connection = true;
    }
    if (!reply) return terminated(ec);
    log::warn(kTarget, "refused a malformed request", {{"status", std::to_string(reply->status)}, {"error", ec.message()}});
    answer(*reply);
  }

  void answer(const HttpReply& reply) {
    if (reply.close_connection) {
      keep_alive_ = false;
      drain_ = true;
    }
    queue(serialize_reply(reply, keep_alive_, head_only_), true);
  }

  void dispatch(HttpRequest req) {
    head_only_ = req.method == "HEAD";
    RouteResult result = route_checked(*state_, req);  // the token was checked with the head
    if (auto* reply = std::get_if<HttpReply>(&result)) return answer(*reply);
    auto self = this->shared_from_this();
    if (auto* blocking = std::get_if<BlockingReply>(&result)) {
      cancel_ = blocking->cancel;
      asio::post(state_->pool, [self, produce = std::move(blocking->produce)] {
        HttpReply reply = produce_guarded(produce);
        asio::post(self->sock_.get_executor(), [self, reply = std::move(reply)] {
          self->stop_watching();
          self->answer(reply);
        });
      });
      // Watched from now on, not only when the reply is written: a client
      // gone during a slow handler is what the flag is for.
      watch_client();
      return;
    }
    auto& stream = std::get<StreamReply>(result);
    std::string head = fmt::format("HTTP/1.1 200 OK\r\ncontent-type: {}\r\ntransfer-encoding: chunked\r\n{}\r\n",
                                   stream.content_type, keep_alive_ ? "" : "connection: close\r\n");
    if (head_only_) return queue(std::move(head), true);
    queue(std::move(head), false);
    asio::post(state_->pool, [self, produce = std::move(stream.produce)] {
      struct Sink final : ChunkSink {
        Self conn;
        void write(std::string piece) override {
          if (piece.empty()) return;
          asio::post(conn->sock_.get_executor(), [c = conn, p = std::move(piece)] {
            c->queue(fmt::format("{:x}\r\n{}\r\n", p.size(), p), false);
          });
        }
      } sink;
      sink.conn = self;
      if (!stream_guarded(produce, sink)) {
        // The status is sent: a stream cut short without its last chunk is
        // how the client learns it failed.
        asio::post(self->sock_.get_executor(), [self] { self->close(); });
        return;
      }
      asio::post(self->sock_.get_executor(), [self] { self->queue("0\r\n\r\n", true); });
    });
  }

  // While a reply is made on the blocking pool, a client that goes away
  // (end of stream or an error, seen without reading what it may have sent
  // next) sets the request's cancel flag, so long work can stop.
  void watch_client() {
    watching_ = true;
    // A wait cancelled for an earlier request can end after the next
    // request's watch began: only the latest watch speaks.
    sock_.async_wait(Socket::wait_read, [self = this->shared_from_this(), gen = ++watch_gen_](
                                            const boost::system::error_code& ec) {
      if (gen != self->watch_gen_ || !self->watching_ || self->closed_) return;
      if (ec) return self->client_gone();
      // The wait can end on a readiness event left over from bytes already
      // read, with nothing to read now. The peek goes to the descriptor
      // itself: the library's own receive would then block this thread in
      // poll() until the client sends or closes, holding up the reply the
      // client is waiting for.
      char probe;
      const ssize_t n = ::recv(self->sock_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_client();
      if (n <= 0) return self->client_gone();
      self->watching_ = false;  // a pipelined request: the client is there
    });
  }

  void stop_watching() {
    if (!watching_) return;
    watching_ = false;
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  }

  // The reply is still written when it comes: a client that only closed
  // its sending side may be waiting for it.
  void client_gone() {
    watching_ = false;
    raise_cancel(cancel_);
  }

  // Queues bytes to send; `last` marks the end of the reply.
  void queue(std::string bytes, bool last) {
    if (closed_) return;
    out_.push_back(std::move(bytes));
    if (last) reply_done_ = true;
    if (!writing_) write_next();
  }

  // Sends at once what the socket takes without waiting, which on loopback
  // is the whole of a small reply; the rest goes out as the socket drains,
  // each piece within the write limit.
  void write_next() {
    writing_ = true;
    for (;;) {
      std::string& front = out_.front();
      boost::system::error_code error;
      const std::size_t sent = send_what_fits(sock_.native_handle(), front, error);
      if (error) return terminated(error);
      if (sent < front.size()) {
        front.erase(0, sent);
        set_deadline(state_->limits.write_timeout, "reply");
        asio::async_write(sock_, asio::buffer(front),
                          [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                            self->on_written(ec);
                          });
        return;
      }
      out_.pop_front();
      if (out_.empty()) return written();
    }
  }

  void on_written(const boost::system::error_code& ec) {
    if (ec) return terminated(ec);
    out_.pop_front();
    if (!out_.empty()) return write_next();
    written();
  }

  // Everything queued is out.
  void written() {
    writing_ = false;
    clear_deadline();
    if (!reply_done_) return;  // a stream still producing
    reply_done_ = false;
    cancel_.reset();
    if (drain_) return drain();
    if (unread_) return leave_unread();
    if (!keep_alive_) return close();
    // A pipelined request already buffered is taken up from the loop, so a
    // long run of them never deepens the stack.
    if (buffer_.size() > 0) {
      return asio::post(sock_.get_executor(), [self = this->shared_from_this()] {
        if (!self->closed_) self->read_request();
      });
    }
    read_request();
  }

  // Says no more, then reads and drops what the client still sends until it
  // closes, the drain allowance is spent or the head's time limit passes.
  void drain() {
    boost::system::error_code ignored;
    sock_.shutdown(asio::socket_base::shutdown_send, ignored);
    set_deadline(state_->limits.header_timeout, "closing");
    drain_more();
  }

  // Says no more and closes once the client has, or after a short grace,
  // reading nothing of what it may still send: closing at once with its
  // bytes unread would reset the connection, and a reset can destroy the
  // reply before the client reads it.
  void leave_unread() {
    slot_.reset();  // a refused client never holds a real one's place
    boost::system::error_code ignored;
    sock_.shutdown(asio::socket_base::shutdown_send, ignored);
    set_deadline(kUnreadGrace, nullptr);
    sock_.async_wait(Socket::wait_read, [self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed_) return;
      // The end of the stream with nothing before it: the client is gone.
      // Bytes it sent wait, unread, for the grace to pass.
      char probe;
      if (::recv(self->sock_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) self->close();
    });
  }

  void drain_more() {
    sock_.async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](
                                                      const boost::system::error_code& ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->closed_ || self->drained_ >= kDrainBytes) return self->close();
      self->drain_more();
    });
  }

  std::shared_ptr<ServerState> state_;
  Socket sock_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = kNoDeadline;
  const char* limit_ = nullptr;  // the deadline's name in the log
  bool timer_waiting_ = false;
  std::uint64_t timer_gen_ = 0;  // of the timer's latest wait
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool awaiting_first_byte_ = false;
  bool head_seen_ = false;
  bool body_deadline_set_ = false;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool reply_done_ = false;
  bool keep_alive_ = true;
  bool closed_ = false;
  bool drain_ = false;
  bool unread_ = false;  // the request's body is never read
  std::size_t drained_ = 0;
  std::array<char, 4096> scratch_{};
  std::shared_ptr<void> slot_;
  std::optional<BodyLimit> route_limit_;
  bool head_only_ = false;
  bool watching_ = false;
  std::uint64_t watch_gen_ = 0;  // of the latest watch
  CancelFlag cancel_;  // the blocking reply in the making
  std::uint64_t unproven_id_ = 0;  // set: among the connections that may make room
};

// Moves an accepted socket to its loop and starts its connection there.
template <class Socket>
void take_in(const std::shared_ptr<ServerState>& state, Socket accepted) {
  const asio::any_io_executor home =
      state->loops != nullptr ? state->loops->next() : asio::any_io_executor(asio::make_strand(state->io));
  boost::system::error_code moved;
  const auto protocol = accepted.local_endpoint(moved).protocol();
  Socket sock(home);
  if (!moved) {
    const auto fd = accepted.release(moved);
    if (!moved) sock.assign(protocol, fd, moved);
    if (moved && fd >= 0) ::close(fd);
  }
  if (moved) {
    log::warn(kTarget, "accept failed; retrying", {{"error", moved.message()}});
    return;
  }
  const std::size_t before = state->open.fetch_add(1);
  auto slot = take_slot(state);
  auto conn = std::make_shared<Connection<Socket>>(state, std::move(sock), std::move(slot));
  // Every slot taken: the oldest connection that has not sent a request
  // that passed goes to make room; with none such, the newcomer is
  // refused.
  const bool over_cap = before >= state->limits.max_connections && !state->unproven.close_oldest();
  if (!over_cap) conn->enrol();
  // The connection begins on its own executor, which may be another
  // thread's loop.
  asio::dispatch(home, [conn = std::move(conn), over_cap] { over_cap ? conn->refuse() : conn->start(); });
}

template <class Acceptor>
void accept_loop(std::shared_ptr<ServerState> state, Acceptor& acceptor,
                 std::shared_ptr<std::function<void(std::string)>> on_fatal) {
  using Socket = typename Acceptor::protocol_type::socket;
  // The socket is accepted on the acceptor's own context and only then moved
  // to its loop: a socket made on a loop's context for an accept still
  // pending would outlive that context when the loops stop first, and its
  // destruction would reach into the freed loop.
  acceptor.async_accept([state, &acceptor, on_fatal](const boost::system::error_code& ec, Socket accepted) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    // Out of descriptors (or memory) for a moment: back off and keep
    // serving. The line is let out once in a while, not twenty times a
    // second.
    auto back_off = [&](const std::string& why) {
      if (auto held = state->accept_failures.allow(std::chrono::steady_clock::now())) {
        log::warn(kTarget, "accept failed; retrying", {{"error", why}, {"repeats_not_logged", std::to_string(*held)}});
      }
      auto timer = std::make_shared<asio::steady_timer>(state->io, std::chrono::milliseconds(50));
      timer->async_wait([state, &acceptor, on_fatal, timer](const boost::system::error_code&) {
        accept_loop(state, acceptor, on_fatal);
      });
    };
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec.value() == ENFILE) {
        back_off(ec.message());
        return;
      }
      (*on_fatal)(ec.message());
      return;
    }
    // What the library throws while the accepted socket is taken in (a
    // loop's first socket makes its epoll descriptor, which can fail when
    // none is left) drops this connection only: the accept goes on.
    try {
      take_in(state, std::move(accepted));
    } catch (const std::exception& e) {
      back_off(e.what());
      return;
    }
    accept_loop(state, acceptor, on_fatal);
  });
}

}  // namespace

void run_event_loop(asio::io_context& io) {
  // A handler that throws ends its own work only; the loop runs on.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::error(kTarget, "event handler failed", {{"error", e.what()}});
    }
  }
}

struct ConnectionLoops::Loop {
  asio::io_context io{1};  // one thread: handlers it posts to itself need no wake-up
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

ConnectionLoops::ConnectionLoops(std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    auto loop = std::make_unique<Loop>();
    // A loop makes its epoll and wake-up descriptors with its first timer
    // or socket: made here, at start-up, a failure is the start's (thrown
    // to the caller), not that of some later connection.
    { asio::steady_timer first(loop->io); }
    loop->thread = std::thread([io = &loop->io] { run_event_loop(*io); });
    loops_.push_back(std::move(loop));
  }
}

ConnectionLoops::~ConnectionLoops() { stop(); }

asio::any_io_executor ConnectionLoops::next() {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io.get_executor();
}

void ConnectionLoops::stop() {
  for (auto& loop : loops_) loop->io.stop();
  for (auto& loop : loops_)
    if (loop->thread.joinable()) loop->thread.join();
}

void serve(std::shared_ptr<ServerState> state, Listener& listener, std::function<void(std::string)> on_fatal) {
  auto fatal = std::make_shared<std::function<void(std::string)>>(std::move(on_fatal));
  std::visit([&](auto& acceptor) { accept_loop(std::move(state), acceptor, fatal); }, listener);
}

}  // namespace tamrow::daemon
