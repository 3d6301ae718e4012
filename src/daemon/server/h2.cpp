#include "daemon/server/h2.hpp"

#include "base/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <map>
#include <vector>

namespace tamrow::daemon {

namespace asio = boost::asio;

bool ResetBudget::take(std::chrono::steady_clock::time_point now) {
  if (now > refilled_ && tokens_ < burst_) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - refilled_).count();
    const auto gained = static_cast<std::uint64_t>(whole) * per_second_;
    if (gained > 0) {
      tokens_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(burst_, tokens_ + gained));
      refilled_ += std::chrono::seconds(whole);
    }
  }
  if (tokens_ >= burst_) refilled_ = std::max(refilled_, now);  // a full bucket gains nothing by waiting
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

namespace {

constexpr const char* kH2Target = "tamrow_daemon";
constexpr std::size_t kWriteBatch = 64 * 1024;

using SteadyTime = std::chrono::steady_clock::time_point;

struct Stream {
  HttpRequest req;
  SteadyTime opened;
  std::size_t header_bytes = 0;
  bool headers_done = false;
  bool complete = false;  // the whole request is in
  // Set when the request broke a limit: the status it is answered with
  // instead of reaching a route; the rest of it is dropped as it comes.
  unsigned refused = 0;
  std::optional<HttpReply> refused_reply;  // the route's own answer to a body beyond its limit
  std::optional<BodyLimit> limit;          // the route's, once the head is in
  CancelFlag cancel;                       // a blocking reply in the making
  bool head_only = false;
  // The reply's body still to send, and whether the producer has finished.
  std::string out;
  std::size_t out_pos = 0;
  bool reply_done = false;
};

template <class Socket>
class H2Connection : public std::enable_shared_from_this<H2Connection<Socket>> {
 public:
  H2Connection(std::shared_ptr<ServerState> state, Socket sock, std::shared_ptr<void> slot)
      : state_(std::move(state)),
        sock_(std::move(sock)),
        read_timer_(sock_.get_executor()),
        write_timer_(sock_.get_executor()),
        slot_(std::move(slot)) {}
  ~H2Connection() {
    proven();
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Takes over the HTTP/1.1 connection's place among those that may be
  // closed to make room.
  void enrolled(std::uint64_t id) {
    unproven_id_ = id;
    if (id == 0) return;
    state_->unproven.rebind(id, [weak = this->weak_from_this(), home = sock_.get_executor()] {
      asio::post(home, [weak] {
        auto self = weak.lock();
        if (!self || self->closed_ || self->unproven_id_ == 0) return;
        log::debug(kH2Target, "closing a connection that sent no request, to make room");
        self->close();
      });
    });
  }

  void start(std::string received) {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return close();
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Connection::on_stream_close);
    const int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return terminated(nghttp2_strerror(rv));
    const std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(state_->limits.max_header_bytes)},
    }};
    if (int s = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()); s != 0) {
      return terminated(nghttp2_strerror(s));
    }
    if (!consume(received)) return;
    after_events();
    read_more();
  }

 private:
  using Self = std::shared_ptr<H2Connection>;

  static H2Connection& of(void* user) { return *static_cast<H2Connection*>(user); }

  // ---- libnghttp2's callbacks (run inside mem_recv / mem_send) ----

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream s;
    s.opened = std::chrono::steady_clock::now();
    of(user).streams_.emplace(frame->hd.stream_id, std::move(s));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& self = of(user);
    auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end()) return 0;
    Stream& s = it->second;
    if (s.refused != 0) return 0;
    // Counted as the protocol counts a header list: each field plus 32.
    s.header_bytes += namelen + valuelen + 32;
    if (s.header_bytes > self.state_->limits.max_header_bytes) {
      s.refused = 431;
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s.req.method = v;
    } else if (n == ":path") {
      s.req.target = v;
    } else if (!n.starts_with(':')) {
      if (n == "authorization" && !s.req.authorization) s.req.authorization = std::string(v);
      s.req.headers.emplace_back(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user) {
    auto& self = of(user);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    Stream& s = it->second;
    if (s.refused != 0) return 0;
    std::string& body = s.req.body;
    const std::size_t max = s.limit ? s.limit->max_bytes : self.state_->limits.max_body_bytes;
    if (body.size() + len > max) {
      // Answered at once; what the client still sends is dropped.
      s.refused = 413;
      if (s.limit) s.refused_reply = s.limit->too_large;
      body.clear();
      if (!s.complete) {
        s.complete = true;
        self.ready_.push_back(stream_id);
      }
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      auto& self = of(user);
      if (!self.flooding_ && !self.resets_.take(std::chrono::steady_clock::now())) {
        self.flooding_ = true;
        if (auto held = self.state_->overruns.allow(std::chrono::steady_clock::now()))
          log::warn(kH2Target, "ending a connection that reset streams faster than the limit",
                    {{"limit", "stream resets"}, {"repeats_not_logged", std::to_string(*held)}});
        // GOAWAY with the cause; the session reads no more, and once it is
        // sent the connection is left as a refused one is, so that the
        // flood still unread does not reset it before the client reads why.
        self.close_when_sent_ = true;
        if (int rv = nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM); rv != 0)
          return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto& self = of(user);
    auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end()) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !it->second.headers_done) {
      Stream& s = it->second;
      s.headers_done = true;
      // Without the token the request is answered from its head alone.
      if (s.refused == 0 && token_refusal(*self.state_, s.req.authorization)) s.refused = 401;
      if (s.refused == 0) self.proven();
      // A route's body limit matters only to a request with a body to come;
      // one no route takes is answered from its head, its body dropped.
      const bool body_follows = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0;
      if (s.refused == 0 && body_follows && self.state_->head_answer) {
        if (auto answer = self.state_->head_answer(s.req.method, s.req.target)) {
          s.refused = answer->status;
          s.refused_reply = std::move(*answer);
        }
      }
      if (s.refused == 0 && body_follows && self.state_->body_limit)
        s.limit = self.state_->body_limit(s.req.method, s.req.target);
    }
    const bool head_refused = frame->hd.type == NGHTTP2_HEADERS && it->second.refused != 0;
    if (head_refused && !it->second.complete) {
      it->second.complete = true;
      self.ready_.push_back(frame->hd.stream_id);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !it->second.complete) {
      it->second.complete = true;
      self.ready_.push_back(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto& self = of(user);
    if (auto it = self.streams_.find(stream_id); it != self.streams_.end() && it->second.cancel) {
      raise_cancel(it->second.cancel);  // answered, or given up by the client
    }
    self.streams_.erase(stream_id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    auto& self = of(user);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& s = it->second;
    const std::size_t n = std::min(length, s.out.size() - s.out_pos);
    std::memcpy(buf, s.out.data() + s.out_pos, n);
    s.out_pos += n;
    self.body_bytes_sent_ += n;
    if (s.out_pos == s.out.size()) {
      s.out.clear();
      s.out_pos = 0;
      if (s.reply_done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;  // resumed when the producer writes more
      }
    }
    return static_cast<ssize_t>(n);
  }

  // ---- requests and replies ----

  bool consume(std::string_view bytes) {
    const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) {
      terminated(nghttp2_strerror(static_cast<int>(rv)));
      return false;
    }
    return true;
  }

  // Hands the requests that came in to the router, then writes what the
  // session has to say and sets the read deadline.
  void after_events() {
    std::vector<int32_t> ready;
    ready.swap(ready_);
    for (int32_t id : ready) dispatch(id);
    flush();
    set_read_deadline();
  }

  void dispatch(int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.head_only = it->second.req.method == "HEAD";
    if (const unsigned status = it->second.refused; status != 0) {
      if (it->second.refused_reply) return respond(id, *it->second.refused_reply);
      if (auto refused = token_refusal(*state_, it->second.req.authorization); refused && status == 401) {
        // The connection closes once the answer is out: nothing more of
        // what a client without the token sends is read.
        close_when_sent_ = true;
        return respond(id, *refused);
      }
      return respond(id, refusal(status, status == 431 ? "request header fields too large" : "request body too large"));
    }
    RouteResult result = route_checked(*state_, it->second.req);  // its token passed with its head
    if (auto* reply = std::get_if<HttpReply>(&result)) return respond(id, *reply);
    auto self = this->shared_from_this();
    if (auto* blocking = std::get_if<BlockingReply>(&result)) {
      it->second.cancel = blocking->cancel;
      asio::post(state_->pool, [self, id, produce = std::move(blocking->produce)] {
        HttpReply reply = produce_guarded(produce);
        asio::post(self->sock_.get_executor(), [self, id, reply = std::move(reply)] {
          if (self->closed_) return;
          self->respond(id, reply);
          self->flush();
          self->set_read_deadline();
        });
      });
      return;
    }
    auto& stream = std::get<StreamReply>(result);
    if (it->second.head_only) return respond(id, HttpReply{200, stream.content_type, {}});
    if (!submit(id, 200, stream.content_type, std::nullopt, {}, true)) return;
    asio::post(state_->pool, [self, id, produce = std::move(stream.produce)] {
      struct Sink final : ChunkSink {
        Self conn;
        int32_t id = 0;
        void write(std::string piece) override {
          if (piece.empty()) return;
          asio::post(conn->sock_.get_executor(), [c = conn, id = id, p = std::move(piece)] { c->more(id, p, false); });
        }
      } sink;
      sink.conn = self;
      sink.id = id;
      if (!stream_guarded(produce, sink)) {
        // The status is sent: the stream is reset so the client learns it
        // failed.
        asio::post(self->sock_.get_executor(), [self, id] {
          if (self->closed_) return;
          nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
          self->flush();
        });
        return;
      }
      asio::post(self->sock_.get_executor(), [self, id] { self->more(id, {}, true); });
    });
  }

  void respond(int32_t id, const HttpReply& reply) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;  // the client gave up on it
    const bool with_body = !it->second.head_only;
    if (with_body) it->second.out = reply.body;
    it->second.reply_done = true;
    if (!submit(id, reply.status, reply.content_type, reply.body.size(), reply.headers, with_body)) it->second.out.clear();
  }

  bool submit(int32_t id, unsigned status, const std::string& content_type, std::optional<std::size_t> length,
              const HttpHeaders& extra, bool with_body) {
    const std::string code = std::to_string(status);
    const std::string len = length ? std::to_string(*length) : std::string();
    auto nv = [](std::string_view n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    std::vector<nghttp2_nv> headers{nv(":status", code)};
    if (!content_type.empty()) headers.push_back(nv("content-type", content_type));
    if (length) headers.push_back(nv("content-length", len));
    for (const auto& [name, value] : extra) headers.push_back(nv(name, value));
    nghttp2_data_provider body{};
    body.read_callback = &H2Connection::read_body;
    const int rv = nghttp2_submit_response(session_, id, headers.data(), headers.size(), with_body ? &body : nullptr);
    if (rv != 0) {
      log::warn(kH2Target, "could not answer an HTTP/2 request", {{"error", nghttp2_strerror(rv)}});
      return false;
    }
    return true;
  }

  // A streamed reply's next piece, or its end.
  void more(int32_t id, const std::string& piece, bool done) {
    if (closed_) return;
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.out += piece;
    if (done) it->second.reply_done = true;
    nghttp2_session_resume_data(session_, id);  // fails harmlessly when not deferred
    flush();
  }

  // ---- the socket ----

  void read_more() {
    if (closed_) return;
    sock_.async_read_some(asio::buffer(in_), [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                                               std::size_t n) {
      if (self->closed_) return;
      if (ec == asio::error::eof) return self->close();  // orderly close
      if (ec) return self->terminated(ec.message());
      if (self->close_when_sent_) return;  // refused: what follows stays unread
      if (!self->consume(std::string_view(self->in_.data(), n))) return;
      self->after_events();
      self->read_more();
    });
  }

  // Writes what the session has to say: at once, as far as the socket takes
  // it without waiting, the rest as the socket drains, within the write
  // limit.
  void flush() {
    for (;;) {
      if (writing_ || closed_) return;
      pending_.clear();
      while (pending_.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return terminated(nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        pending_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (pending_.empty()) {
        // Both sides done (GOAWAY sent or received, no stream left).
        if (close_when_sent_) return leave_unread();
        if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) return close();
        return watch_held_replies();
      }
      boost::system::error_code error;
      const std::size_t sent = send_what_fits(sock_.native_handle(), pending_, error);
      if (error) return terminated(error.message());
      if (sent < pending_.size()) {
        pending_.erase(0, sent);
        break;
      }
      set_read_deadline();
    }
    writing_ = true;
    holding_ = false;  // the timer now watches this write
    write_timer_.expires_after(state_->limits.write_timeout);
    write_timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->overran("reply");
    });
    asio::async_write(sock_, asio::buffer(pending_),
                      [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        self->write_timer_.cancel();
                        if (self->closed_) return;
                        if (ec) return self->terminated(ec.message());
                        self->flush();
                        self->set_read_deadline();
                      });
  }

  // Reply bytes that the client's flow-control window holds back are a
  // reply not taken: they must move within the write limit, else the
  // connection closes. A client that stops reading would otherwise keep
  // its connection, its slot and the replies for as long as it likes.
  void watch_held_replies() {
    const bool held = std::any_of(streams_.begin(), streams_.end(),
                                  [](const auto& entry) { return entry.second.out_pos < entry.second.out.size(); });
    if (!held) {
      if (holding_) write_timer_.cancel();
      holding_ = false;
      return;
    }
    // The limit runs from the last time a byte of a body went out.
    if (holding_ && held_at_bytes_ == body_bytes_sent_) return;
    holding_ = true;
    held_at_bytes_ = body_bytes_sent_;
    write_timer_.expires_after(state_->limits.write_timeout);
    write_timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (ec || !self->holding_) return;
      self->overran("reply");
    });
  }

  // After the answer to a request without the token: says no more and
  // closes once the client has, or after a short grace, reading nothing more
  // (closing with its bytes unread would reset the connection, and a reset
  // can destroy the answer before the client reads it).
  void leave_unread() {
    if (leaving_) return;
    leaving_ = true;
    slot_.reset();  // a refused client never holds a real one's place
    boost::system::error_code ignored;
    sock_.shutdown(asio::socket_base::shutdown_send, ignored);
    ++read_gen_;  // the read deadline's wait, if any, no longer speaks
    read_timer_waiting_ = false;
    read_timer_.expires_after(kUnreadGrace);
    read_timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->close();
    });
  }

  // A request still coming in must finish within the head or body limit
  // from when it opened; a connection with nothing in flight may stay
  // silent for the idle limit; one whose replies are being made waits.
  void set_read_deadline() {
    if (closed_ || leaving_) return;
    std::optional<SteadyTime> due;
    const char* what = "idle";
    for (const auto& [id, s] : streams_) {
      if (s.complete) continue;
      const SteadyTime d = s.opened + (s.headers_done ? state_->limits.body_timeout : state_->limits.header_timeout);
      if (!due || d < *due) {
        due = d;
        what = s.headers_done ? "request body" : "request head";
      }
    }
    if (!due) {
      if (!streams_.empty()) {
        read_due_.reset();
        return;
      }
      due = std::chrono::steady_clock::now() + state_->limits.idle_timeout;
    }
    read_due_ = *due;
    read_what_ = what;
    // The timer stays set for the earliest deadline it was given and, when
    // it fires before the current one, is set again: a deadline moved with
    // every request costs no timer operation.
    if (read_timer_waiting_ && read_timer_.expiry() <= *due) return;
    arm_read_timer();
  }

  void arm_read_timer() {
    read_timer_.expires_at(*read_due_);  // a wait in progress ends cancelled, its generation stale
    read_timer_waiting_ = true;
    read_timer_.async_wait([self = this->shared_from_this(), gen = ++read_gen_](const boost::system::error_code& ec) {
      if (gen != self->read_gen_) return;
      self->read_timer_waiting_ = false;
      if (ec || self->closed_ || self->leaving_ || !self->read_due_) return;
      if (std::chrono::steady_clock::now() < *self->read_due_) return self->arm_read_timer();
      self->overran(self->read_what_);
    });
  }

  void overran(const char* what) {
    if (closed_) return;
    if (auto held = state_->overruns.allow(std::chrono::steady_clock::now())) {
      log::warn(kH2Target, "closing a connection that overran its time limit",
                {{"limit", what}, {"repeats_not_logged", std::to_string(*held)}});
    }
    close();
  }

  void terminated(const std::string& why) {
    if (!closed_) log::warn(kH2Target, state_->log_name, {{"error", why}});
    close();
  }

  // Leaves the connections that may be closed to make room.
  void proven() {
    if (unproven_id_ != 0) state_->unproven.remove(std::exchange(unproven_id_, 0));
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    proven();
    for (auto& [id, s] : streams_)
      raise_cancel(s.cancel);
    read_timer_.cancel();
    write_timer_.cancel();
    boost::system::error_code ignored;
    sock_.shutdown(asio::socket_base::shutdown_both, ignored);
    sock_.close(ignored);
  }

  std::shared_ptr<ServerState> state_;
  Socket sock_;
  asio::steady_timer read_timer_;
  std::optional<SteadyTime> read_due_;  // none: replies are being made
  const char* read_what_ = "idle";
  bool read_timer_waiting_ = false;
  std::uint64_t read_gen_ = 0;  // of the read timer's latest wait
  asio::steady_timer write_timer_;
  std::shared_ptr<void> slot_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::vector<int32_t> ready_;
  std::array<char, 16 * 1024> in_{};
  std::string pending_;
  bool writing_ = false;
  bool closed_ = false;
  bool close_when_sent_ = false;  // a request without the token was answered
  bool leaving_ = false;
  std::uint64_t unproven_id_ = 0;  // set: among the connections that may make room
  std::uint64_t body_bytes_sent_ = 0;  // handed to the session, of every reply
  bool holding_ = false;               // the write timer watches replies held back
  std::uint64_t held_at_bytes_ = 0;    // body_bytes_sent_ when it began to
  ResetBudget resets_{kH2ResetBurst, kH2ResetsPerSecond, std::chrono::steady_clock::now()};
  bool flooding_ = false;  // the reset budget was spent: GOAWAY is on its way
};

template <class Socket>
void start_h2(std::shared_ptr<ServerState> state, Socket sock, std::string received, std::shared_ptr<void> slot,
              std::uint64_t unproven) {
  auto conn = std::make_shared<H2Connection<Socket>>(std::move(state), std::move(sock), std::move(slot));
  conn->enrolled(unproven);
  conn->start(std::move(received));
}

}  // namespace

void serve_h2(std::shared_ptr<ServerState> state, asio::local::stream_protocol::socket sock, std::string received,
              std::shared_ptr<void> slot, std::uint64_t unproven) {
  start_h2(std::move(state), std::move(sock), std::move(received), std::move(slot), unproven);
}

void serve_h2(std::shared_ptr<ServerState> state, asio::ip::tcp::socket sock, std::string received,
              std::shared_ptr<void> slot, std::uint64_t unproven) {
  start_h2(std::move(state), std::move(sock), std::move(received), std::move(slot), unproven);
}

}  // namespace tamrow::daemon
