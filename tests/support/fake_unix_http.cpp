/*
 * Answers scripted requests over a Unix stream socket, with one background thread running an
 * io_context. The accept loop gives each connection a Session, which reads a request, gets its
 * response from the shared FakeScript, waits out a delay on a timer and writes the rendered bytes;
 * then it reads again, closes or falls silent. Pending handlers hold the session's shared_ptr, so
 * a session lives just as long as it has an operation under way.
 */
#include "support/fake_unix_http.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <thread>

namespace tamrow::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using unix_socket = asio::local::stream_protocol;

namespace {

// The response is written by hand rather than through Beast's serializer so
// that it can also break HTTP on purpose (a body shorter than announced).
std::string render(const FakeResponse& r, bool head_request, bool keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status,
                                std::string_view(beast::http::obsolete_reason(static_cast<beast::http::status>(r.status))));
  out += fmt::format("Content-Type: {}\r\n", r.content_type);
  for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
  if (!keep_alive) out += "Connection: close\r\n";
  std::string body;
  switch (r.mode) {
    case FakeResponse::Mode::Normal:
      out += fmt::format("Content-Length: {}\r\n", r.body.size());
      body = r.body;
      break;
    case FakeResponse::Mode::Chunked:
      out += "Transfer-Encoding: chunked\r\n";
      // The chunk size is in hex: 26 bytes go out as "1a". A size of 0 marks the end of the body.
      for (const auto& c : r.chunks) body += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
      body += "0\r\n\r\n";
      break;
    case FakeResponse::Mode::CloseMidBody:
    case FakeResponse::Mode::StallMidBody:
      // A 5-byte body is announced as 105, so the client goes on waiting for 100 bytes that are
      // not sent.
      out += fmt::format("Content-Length: {}\r\n", r.body.size() + 100);
      body = r.body;
      break;
  }
  out += "\r\n";
  // A HEAD answer keeps the Content-Length of the full body but must not carry it: on a kept-alive
  // connection the client would take those bytes for the next response.
  if (!head_request) out += body;
  return out;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(unix_socket::socket socket, FakeScript& script)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), script_(script) {}

  void read() {
    // async_read needs a fresh message each time, while buffer_ stays, as it may already hold the
    // start of the next request.
    request_ = {};
    beast::http::async_read(socket_, buffer_, request_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) self->on_request();
                            });
  }

 private:
  void on_request() {
    RecordedRequest rec;
    rec.method = std::string(request_.method_string());
    const std::string target(request_.target());
    const auto q = target.find('?');
    // Without a '?', q is npos and the whole target is the path; "/a?x=1" splits into "/a" and
    // "x=1".
    rec.path = target.substr(0, q);
    rec.target = target;
    if (q != std::string::npos) rec.query = target.substr(q + 1);
    for (const auto& field : request_) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    rec.body = request_.body();

    response_ = script_.answer(std::move(rec));
    // The short body only shows as cut off once the connection ends, so this mode overrides a
    // client's wish to keep it open.
    keep_alive_ = request_.keep_alive() && response_.mode != FakeResponse::Mode::CloseMidBody;
    head_ = request_.method() == beast::http::verb::head;
    // Waiting on the timer leaves the one server thread free for other connections.
    if (response_.delay.count() > 0) {
      timer_.expires_after(response_.delay);
      timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->write();
      });
    } else {
      write();
    }
  }

  void write() {
    // asio::buffer only points at the bytes, so they sit in a member that outlives the
    // asynchronous write.
    out_ = render(response_, head_, keep_alive_);
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (self->response_.mode == FakeResponse::Mode::StallMidBody) {
        // Silent until the server stops; the session lives on the timer.
        self->timer_.expires_after(std::chrono::hours(1));
        // The captured self is what keeps the socket open.
        self->timer_.async_wait([self](beast::error_code) {});
        return;
      }
      if (self->keep_alive_) {
        self->read();
      } else {
        beast::error_code ignored;
        self->socket_.shutdown(unix_socket::socket::shutdown_both, ignored);
        self->socket_.close(ignored);
      }
    });
  }

  unix_socket::socket socket_;
  asio::steady_timer timer_;
  FakeScript& script_;
  beast::flat_buffer buffer_;
  beast::http::request<beast::http::string_body> request_;
  FakeResponse response_;
  std::string out_;
  bool keep_alive_ = true;
  bool head_ = false;
};

}  // namespace

struct FakeUnixHttpServer::Impl {
  // Declared first so that it is destroyed last, after the acceptor that uses it.
  asio::io_context io;
  unix_socket::acceptor acceptor{io};
  std::thread thread;

  void accept(FakeScript& script) {
    acceptor.async_accept([this, &script](beast::error_code ec, unix_socket::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), script)->read();
      // Queues the next accept; a pending one also keeps io.run() from returning for lack of work.
      accept(script);
    });
  }
};

FakeUnixHttpServer::FakeUnixHttpServer(std::filesystem::path socket_path)
    : path_(std::move(socket_path)), impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  // Only a socket is removed. Any other file at the path stays, and bind then throws.
  if (std::filesystem::is_socket(std::filesystem::symlink_status(path_, ec))) std::filesystem::remove(path_, ec);
  unix_socket::endpoint endpoint(path_.string());
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept(script_);
  // Started last: run() would return at once if no accept were queued yet.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeUnixHttpServer::~FakeUnixHttpServer() {
  script_.stop();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Sessions still queued in the io_context refer to script_; drop them now.
  impl_.reset();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace tamrow::testing
