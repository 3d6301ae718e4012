/*
 * Turns the daemon's record files into a transport, then carries single HTTP requests over it. A
 * request goes from send_request, which checks it and connects, to exchange, which writes it and
 * reads the response head. The Exchange then moves into the DaemonResponse as its body, so the
 * socket stays open until that response is destroyed. Order matters on one Exchange: send, then
 * read_head, then next_frame until it gives none, since they share a read buffer, a parser and a
 * timer that is armed anew before each wait.
 */
#include "daemon/client/daemon_client.hpp"

#include "base/files.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "base/setting.hpp"
#include "paths/paths.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <system_error>

namespace tamrow::daemon_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// What stands behind an unread body: the live connection of one exchange.
struct DaemonResponse::Body {
  // DaemonResponse destroys its Exchange through a pointer to this base, so the destructor has to
  // be virtual for the socket to be closed.
  virtual ~Body() = default;
  virtual Res<std::optional<std::string>> next_frame() = 0;
};

// ---- transport and discovery -------------------------------------------------

std::string debug_string(const DaemonTransport& t) {
  if (const auto* u = std::get_if<UnixTransport>(&t)) return fmt::format("Unix({})", json::quote(u->socket_path));
  const auto& tcp = std::get<TcpTransport>(t);
  return fmt::format("Tcp {{ port: {}, token: <redacted> }}", tcp.port);
}

// Only the first byte decides: "/run/d.sock" comes back before the data root is looked up, so a
// root that cannot be resolved does not matter to it. With a root of /data, "d.sock" gives
// /data/d.sock.
Res<std::filesystem::path> resolve_daemon_socket_path(const std::filesystem::path& socket_option) {
  const std::string& text = socket_option.native();
  if (!text.empty() && text.front() == '/') return socket_option;
  auto root = paths::resolve_data_root();
  if (!root) return tl::unexpected(root.error());
  return *root / socket_option;
}

namespace {

// The operating system's wording of a failed file read, without our own
// "open <path>" step in front: the caller's message names the file already.
std::string io_cause(const Error& e) {
  // An error that carries an errno gives the system's text for it, so ENOENT reads "No such file
  // or directory"; one without an errno falls back to its own message.
  if (e.sys_errno() != 0) return std::error_code(e.sys_errno(), std::generic_category()).message();
  return e.message();
}

}  // namespace

Result<std::uint16_t, std::string> parse_port_text(std::string_view raw) {
  // The limit handed to the parser is 65535, so the cast below cannot cut a larger number down to
  // a wrong port. Trimming lets the file end in a newline.
  auto n = setting::parse_unsigned_decimal(text::trim(raw), std::numeric_limits<std::uint16_t>::max());
  if (!n) return tl::unexpected(n.error());
  return static_cast<std::uint16_t>(*n);
}

namespace {

// The port and token files say where this client sends the daemon's token.
// One that is a link, or that another account made, could send it to that
// account's listener, so neither is read.
tamrow::Status refuse_foreign(const std::filesystem::path& file) {
  // This has to describe the link itself and not its target, or the symbolic link test below could
  // never match.
  auto st = fs::lstat_of(file);
  if (!st) return {};  // the read that follows names what is missing
  if (S_ISLNK(st->st_mode))
    return failf("{} is a symbolic link; it is not followed (remove it and restart tamrow-daemon)", fs::display(file));
  // The owner is compared with the effective uid of this process, so a client running as root also
  // refuses files made by an ordinary account.
  if (st->st_uid != ::geteuid())
    return failf("{} belongs to another account (uid {}); it is not read (remove it and restart tamrow-daemon)",
                 fs::display(file), st->st_uid);
  return {};
}

}  // namespace

Res<TcpTransport> discover_tcp_transport(const std::filesystem::path& port_file,
                                         const std::filesystem::path& token_file) {
  // Both files are checked before either is opened, so a foreign token file stops the call even
  // when the port file is fine.
  for (const auto* file : {&port_file, &token_file})
    if (auto refused = refuse_foreign(*file); !refused) return tl::unexpected(std::move(refused.error()));
  auto port_text = fs::read_regular_file(port_file, 4096);
  if (!port_text)
    return failf("daemon not running (no daemon.port at {}): {}; start tamrow-daemon", fs::display(port_file),
                 io_cause(port_text.error()));
  auto port = parse_port_text(*port_text);
  if (!port) return failf("daemon.port at {} is not a valid port: {}", fs::display(port_file), port.error());
  auto token = fs::read_regular_file(token_file, 4096);
  if (!token)
    return failf("daemon token not found at {} ({}); restart tamrow-daemon", fs::display(token_file),
                 io_cause(token.error()));
  // The token goes into a header line later, and a newline left at its end would make
  // valid_header_value refuse it.
  return TcpTransport{std::string(text::trim(*token)), *port};
}

std::string listening_json(const DaemonListening& listening) {
  // The ordered variant keeps insertion order, so pid comes first; the plain json type would sort
  // the names.
  nlohmann::ordered_json j{{"pid", listening.pid}};
  if (const auto* socket = std::get_if<std::filesystem::path>(&listening.where)) j["socket"] = socket->string();
  else j["port"] = std::get<std::uint16_t>(listening.where);
  // An indent of -1 gives one compact line. The replace handler matters for a socket path that is
  // not valid UTF-8: its bad bytes become replacement characters, where the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<DaemonListening> read_listening(const std::filesystem::path& file) {
  // A refused file gives none, without the reason. A missing file passes this check and ends at
  // the read below instead.
  if (!refuse_foreign(file)) return std::nullopt;
  auto text = fs::read_regular_file(file, 65536);
  if (!text) return std::nullopt;
  auto value = json::parse_sorted(*text);
  // The tests run left to right, so the type is known before a member is read, and get() below is
  // not reached with a string or a fraction.
  if (!value || !value->is_object() || !value->contains("pid") || !(*value)["pid"].is_number_integer())
    return std::nullopt;
  DaemonListening out;
  out.pid = (*value)["pid"].get<long>();
  if (out.pid <= 0) return std::nullopt;
  // A record with both members is read as a socket. A socket member that is not a string is passed
  // over and the port is tried.
  if (value->contains("socket") && (*value)["socket"].is_string()) {
    std::filesystem::path socket = (*value)["socket"].get<std::string>();
    // A relative path would be resolved against this process's working directory, not the
    // daemon's, so the whole record is dropped, even if it also holds a port.
    if (!socket.is_absolute()) return std::nullopt;
    out.where = std::move(socket);
    return out;
  }
  if (value->contains("port") && (*value)["port"].is_number_unsigned()) {
    // Read at 64 bits so that the range test sees the real number: 65536 is refused here, whereas
    // a direct read into 16 bits would wrap it to 0.
    const auto port = (*value)["port"].get<std::uint64_t>();
    if (port == 0 || port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    out.where = static_cast<std::uint16_t>(port);
    return out;
  }
  return std::nullopt;
}

// A socket record returns before the token file is touched, so a missing or foreign token file
// cannot fail a Unix connection. For a port the token file must pass the same ownership check as
// in discover_tcp_transport.
Res<DaemonTransport> listening_transport(const DaemonListening& listening, const std::filesystem::path& token_file) {
  if (const auto* socket = std::get_if<std::filesystem::path>(&listening.where))
    return DaemonTransport{UnixTransport{socket->string()}};
  if (auto refused = refuse_foreign(token_file); !refused) return tl::unexpected(std::move(refused.error()));
  auto token = fs::read_regular_file(token_file, 4096);
  if (!token)
    return failf("daemon token not found at {} ({}); restart tamrow-daemon", fs::display(token_file),
                 io_cause(token.error()));
  return DaemonTransport{TcpTransport{std::string(text::trim(*token)), std::get<std::uint16_t>(listening.where)}};
}

// ---- sockets -------------------------------------------------------------------

SocketFd& SocketFd::operator=(SocketFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  // Otherwise the old descriptor is closed first, and release() leaves -1 in the source so that
  // one object alone closes the new one.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

// A default-made, moved-from or released object holds -1 and closes nothing.
SocketFd::~SocketFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Non-blocking connect bounded by `timeout`; the socket is handed back in
// blocking mode.
Res<SocketFd> connect_with_timeout(int domain, const sockaddr* addr, socklen_t len,
                                   std::chrono::milliseconds timeout) {
  // Close-on-exec keeps the connection out of programs this process starts. Non-blocking mode
  // makes connect return at once, so that poll can put a bound on the wait.
  SocketFd fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail_errno(errno, "socket");
  if (::connect(fd.get(), addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail_errno(errno, "connect");
    pollfd p{fd.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail_errno(errno, "connect");
    if (ready == 0) return failf("connect: the daemon did not accept the connection within {} ms", timeout.count());
    // Poll reports the socket as ready when the connection failed too. SO_ERROR holds the real
    // result, such as ECONNREFUSED, and it is that value, not errno, that goes into the error.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return fail_errno(errno, "connect");
    if (err != 0) return fail_errno(err, "connect");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Only the O_NONBLOCK bit is cleared; the other status flags stay as they were read.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Res<SocketFd> connect_daemon_socket(std::string_view path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  if (!path.empty() && path.front() == '\0') {
    // An abstract name is not ended by a NUL: the kernel takes as many bytes as the length says.
    // The length therefore counts the leading NUL and the name exactly. For "tam" that is the
    // offset of sun_path plus 1 plus 3; counting the zeros behind it would name a different
    // socket.
    const std::string_view name = path.substr(1);
    if (name.size() >= sizeof addr.sun_path) return fail("abstract socket name must be shorter than SUN_LEN");
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    // The system reads a file path up to its first NUL, so one inside the text would quietly
    // connect to a shorter path.
    if (path.find('\0') != std::string_view::npos) return fail("paths must not contain interior null bytes");
    // The test is >= because one byte must stay free for the closing NUL: with the 108 bytes of
    // Linux, 107 characters is the longest path. The zeroed struct supplies that NUL, and the
    // length below counts it.
    if (path.size() >= sizeof addr.sun_path) return fail("path must be shorter than SUN_LEN");
    std::memcpy(addr.sun_path, path.data(), path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  return connect_with_timeout(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), len, timeout);
}

namespace {

// Port and address must be in network byte order: port 8080 is 0x1F90 and is stored as the bytes
// 1F 90.
Res<SocketFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect_with_timeout(AF_INET, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, timeout);
}

// ---- the exchange ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The end of a whole exchange, when the caller bounds one.
struct Deadline {
  // A steady clock, so a change of the system's time neither shortens nor stretches the exchange.
  // The total is kept beside the end point for the message and as a cap on the connect wait.
  Clock::time_point at;
  std::chrono::milliseconds total;
};

// The end point is fixed at the moment of the call, so connecting, sending and each read all draw
// on one budget.
std::optional<Deadline> deadline_of(const DaemonClientOptions& opts) {
  if (!opts.total_timeout) return std::nullopt;
  return Deadline{Clock::now() + *opts.total_timeout, *opts.total_timeout};
}

std::string deadline_message(const Deadline& d) {
  return fmt::format("the daemon did not finish answering within {} ms", d.total.count());
}

// Both transports are already-connected sockets, so one generic protocol
// serves them: the exchange below is compiled once, not once per family.
using Protocol = asio::generic::stream_protocol;

// One connection carrying one request and its response. Async operations on
// a private io_context give each wait a deadline; the caller still sees a
// blocking call.
class Exchange final : public DaemonResponse::Body {
 public:
  Exchange(SocketFd fd, const Protocol& protocol, std::chrono::milliseconds read_timeout,
           std::optional<Deadline> deadline)
      : read_timeout_(read_timeout), deadline_(deadline) {
    // Ownership of the descriptor passes to the stream here; release() keeps the SocketFd from
    // closing it a second time.
    stream_.socket().assign(protocol, fd.release());
    // The parser has a default limit on body size and would fail a longer reply; a library sync or
    // a large document may well exceed it.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // The write works on the caller's request by reference. That holds because run() does not return
  // until the operation has ended.
  Status send(const bhttp::request<bhttp::string_body>& req) {
    if (!arm()) return fail(deadline_message(*deadline_));
    auto ec = run([&](auto handler) { bhttp::async_write(stream_, req, handler); });
    if (ec) return fail(transport_error(ec));
    return {};
  }

  Res<std::pair<unsigned, http::Headers>> read_head() {
    if (!arm()) return fail(deadline_message(*deadline_));
    // The read may take in bytes beyond the head. They stay in buffer_, so the body has to be read
    // through the same buffer and parser or its beginning would be lost.
    auto ec = run([&](auto handler) { bhttp::async_read_header(stream_, buffer_, parser_, handler); });
    if (ec) return fail(transport_error(ec));
    http::Headers headers;
    for (const auto& field : parser_.get())
      headers.add(std::string(field.name_string()), std::string(field.value()));
    return std::make_pair(parser_.get().result_int(), std::move(headers));
  }

  // Gives up to 16384 bytes per call. The loop repeats when a read only moved the parser on, for
  // example over chunk framing, so a returned piece is never empty and none means that the body
  // has ended. Further calls then give none again.
  Res<std::optional<std::string>> next_frame() override {
    char chunk[16384];
    while (!parser_.is_done()) {
      // The parser writes straight into the memory named here and moves these fields as it goes,
      // so they are set again before each read.
      auto& body = parser_.get().body();
      body.data = chunk;
      body.size = sizeof chunk;
      body.more = true;
      if (!arm()) return fail(deadline_message(*deadline_));
      auto ec = run([&](auto handler) { bhttp::async_read_some(stream_, buffer_, parser_, handler); });
      // need_buffer only says that the chunk is full. The bytes not yet handed out wait in buffer_
      // for the next call.
      if (ec == bhttp::error::need_buffer) ec = {};
      // The parser leaves in size the room still free: with 16284 left of 16384, 100 bytes
      // arrived.
      const std::size_t got = sizeof chunk - parser_.get().body().size;
      if (ec) return fail(transport_error(ec));
      if (got > 0) return std::optional<std::string>(std::string(chunk, got));
    }
    return std::optional<std::string>();
  }

 private:
  // Sets the timer for the next wait: the bound on silence, cut to what is
  // left of the whole exchange. False when nothing is left.
  bool arm() {
    std::chrono::milliseconds bound = read_timeout_;
    cut_by_deadline_ = false;
    if (deadline_) {
      // The cast drops fractions, so less than one millisecond left counts as nothing left. With a
      // read bound of 5000 ms and 1200 ms left of the whole, the wait is cut to 1200 ms and the
      // flag is set, so that a timeout is blamed on the total and not on silence.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_->at - Clock::now());
      if (left.count() <= 0) return false;
      if (left <= bound) {
        bound = left;
        cut_by_deadline_ = true;
      }
    }
    // The expiry covers the operations started after it, which is why arm() has to run before each
    // one and not once per connection.
    stream_.expires_after(bound);
    return true;
  }

  // Relies on the flag from the latest arm(), so it must be called before the next wait is armed.
  std::string transport_error(const beast::error_code& ec) const {
    if (ec != beast::error::timeout) return ec.message();
    if (cut_by_deadline_) return deadline_message(*deadline_);
    return fmt::format("the daemon sent nothing for {} ms", read_timeout_.count());
  }

  template <class Start>
  beast::error_code run(Start&& start) {
    // This value stands only until the handler runs, and would be returned if it never did.
    beast::error_code result = asio::error::would_block;
    start([&result](beast::error_code ec, std::size_t) { result = ec; });
    // An io_context that has run out of work stays stopped. Without restart() the second
    // operation's run() would return at once, before its handler was called.
    io_.restart();
    io_.run();
    return result;
  }

  // Declared before the stream, which is built on it and must be destroyed before it.
  asio::io_context io_;
  beast::basic_stream<Protocol> stream_{io_};
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  std::chrono::milliseconds read_timeout_;
  std::optional<Deadline> deadline_;
  bool cut_by_deadline_ = false;
};

// A space or a line break would end the target early in the request line and could add header
// lines of its own, so "/a b" is refused. The unsigned type lets bytes from 0x80 up pass; as
// signed chars they would compare below 0x20.
bool valid_target(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// A newline inside the value would begin another header line. A tab is let through because HTTP
// allows it there, and an empty value passes.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Res<DaemonResponse> exchange(SocketFd fd, const Protocol& protocol, bhttp::request<bhttp::string_body> req,
                             const DaemonClientOptions& opts, std::optional<Deadline> deadline) {
  // Kept on the heap because the io_context inside cannot be moved, while the response that takes
  // it over can. On a failure below, leaving the function destroys it and closes the connection.
  auto ex = std::make_unique<Exchange>(std::move(fd), protocol, opts.read_timeout, deadline);
  if (auto sent = ex->send(req); !sent) return tl::unexpected(sent.error());
  auto head = ex->read_head();
  if (!head) return tl::unexpected(head.error());
  return DaemonResponse(head->first, std::move(head->second), std::move(ex));
}

Res<DaemonResponse> send_request(const DaemonTransport& t, bhttp::verb method, std::string_view path,
                                 const std::string* json_body, const DaemonClientOptions& opts) {
  // Nothing goes out unless the request is well formed.
  if (!valid_target(path)) return failf("invalid request path {}", json::quote(path));
  // The 11 stands for HTTP/1.1, a version that requires the Host header set below; a Unix socket
  // has no host of its own, so it gets a fixed name.
  bhttp::request<bhttp::string_body> req{method, std::string(path), 11};
  const auto* tcp = std::get_if<TcpTransport>(&t);
  req.set(bhttp::field::host, tcp ? fmt::format("127.0.0.1:{}", tcp->port) : std::string("localhost"));
  // A null pointer means a request without a body, as for GET; an empty string would still get the
  // content type.
  if (json_body) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = *json_body;
  }
  if (tcp) {
    // The token's text never reaches an error message.
    if (!valid_header_value(tcp->token)) return fail("the daemon token is not a valid header value");
    req.set(bhttp::field::authorization, "Bearer " + tcp->token);
  }
  // Works out the length headers from the body, so it has to come after the body is set.
  req.prepare_payload();

  // The whole exchange's clock starts before the connection.
  const auto deadline = deadline_of(opts);
  // Connecting may not outlast the whole exchange: with 5000 ms for the connection and 2000 ms in
  // total, the connection gets 2000 ms.
  const auto connect_timeout = deadline ? std::min(opts.connect_timeout, deadline->total) : opts.connect_timeout;
  if (tcp) {
    auto fd = connect_loopback(tcp->port, connect_timeout);
    // This step is added only to the two connect failures, here and for the Unix socket.
    // is_unreachable depends on that, so it must not be put on errors from exchange().
    if (!fd) return tl::unexpected(std::move(fd.error()).context(std::string(kUnreachableStep)));
    return exchange(std::move(*fd), Protocol(AF_INET, IPPROTO_TCP), std::move(req), opts, deadline);
  }
  auto fd = connect_daemon_socket(std::get<UnixTransport>(t).socket_path, connect_timeout);
  if (!fd) return tl::unexpected(std::move(fd.error()).context(std::string(kUnreachableStep)));
  return exchange(std::move(*fd), Protocol(AF_UNIX, 0), std::move(req), opts, deadline);
}

}  // namespace

// Looks through all the steps, since callers may have added more, and compares the whole text, so
// the step has to be added unchanged.
bool is_unreachable(const Error& e) {
  const auto& steps = e.steps();
  return std::find(steps.begin(), steps.end(), kUnreachableStep) != steps.end();
}

// ---- responses -------------------------------------------------------------------

DaemonResponse::DaemonResponse() = default;
// Defined here because Body is only declared in the header, and destroying or replacing the
// pointer needs its full type. Assigning over a response drops the old body and with it that
// connection.
DaemonResponse::DaemonResponse(DaemonResponse&&) noexcept = default;
DaemonResponse& DaemonResponse::operator=(DaemonResponse&&) noexcept = default;
DaemonResponse::~DaemonResponse() = default;
DaemonResponse::DaemonResponse(unsigned status, http::Headers headers, std::unique_ptr<Body> body)
    : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}

Res<std::optional<std::string>> DaemonResponse::next_frame() {
  // A default-made or moved-from response has no body and reads as one that has already ended.
  if (!body_) return std::optional<std::string>();
  return body_->next_frame();
}

// An error partway gives up the pieces read so far, so a caller never takes a cut-off body for a
// whole one. After some calls to next_frame() this returns just the remainder.
Res<std::string> DaemonResponse::read_body() {
  std::string all;
  for (;;) {
    auto frame = next_frame();
    if (!frame) return tl::unexpected(frame.error());
    if (!*frame) return all;
    all += **frame;
  }
}

// ---- operations ------------------------------------------------------------------

Res<DaemonResponse> daemon_get(const DaemonTransport& t, std::string_view path, const DaemonClientOptions& opts) {
  return send_request(t, bhttp::verb::get, path, nullptr, opts);
}

Res<DaemonResponse> daemon_send_json(const DaemonTransport& t, std::string_view path, const nlohmann::json& body,
                                     const DaemonClientOptions& opts) {
  // The request keeps its own copy of the text, so passing the address of this local is enough.
  const std::string text = json::write(body);
  return send_request(t, bhttp::verb::post, path, &text, opts);
}

namespace {

// A reply that is not JSON and one that is the literal null look the same to the caller.
nlohmann::json json_or_null(std::string_view body) {
  auto v = json::parse_sorted(body);
  return v ? std::move(*v) : nlohmann::json();
}

Error status_error(unsigned status, const nlohmann::json& value) {
  return Error(fmt::format("daemon returned {}: {}", http::status_text(status), json::write(value)));
}

}  // namespace

// Takes the response by value, so the connection is closed on return. The body is read before the
// status is judged because the error text quotes it; a failure while reading is therefore reported
// in place of the status.
Res<nlohmann::json> read_daemon_json_reply(DaemonResponse response) {
  auto body = response.read_body();
  if (!body) return tl::unexpected(body.error());
  auto value = json_or_null(*body);
  if (!response.success()) return tl::unexpected(status_error(response.status(), value));
  return value;
}

// A failure to connect and a status outside 2xx both come back as the error; is_unreachable tells
// them apart.
Res<nlohmann::json> daemon_get_json(const DaemonTransport& t, std::string_view path, const DaemonClientOptions& opts) {
  auto r = daemon_get(t, path, opts);
  if (!r) return tl::unexpected(r.error());
  return read_daemon_json_reply(std::move(*r));
}

Res<nlohmann::json> daemon_post_json(const DaemonTransport& t, std::string_view path, const nlohmann::json& body,
                                     const DaemonClientOptions& opts) {
  auto r = daemon_send_json(t, path, body, opts);
  if (!r) return tl::unexpected(r.error());
  return read_daemon_json_reply(std::move(*r));
}

bool daemon_healthz(const DaemonTransport& t, const DaemonClientOptions& opts) {
  // Any response at all means a daemon is listening. Its body is read
  // before the connection goes, so the daemon's reply is not cut off (and
  // its log holds no "reset by peer" for each look).
  auto response = daemon_get(t, "/healthz", opts);
  if (!response) return false;
  (void)response->read_body();
  // The head has already arrived, so a body that fails partway does not change the answer.
  return true;
}

bool daemon_serves_root(const DaemonTransport& t, const std::filesystem::path& data_root) {
  DaemonClientOptions opts;
  // The first bound limits silence and the second the whole exchange, so a reply that trickles in
  // byte by byte also ends after 5000 ms.
  opts.read_timeout = kHealthzReadTimeout;
  opts.total_timeout = kHealthzReadTimeout;
  auto response = daemon_get(t, "/healthz", opts);
  if (!response) return false;
  auto body = response->read_body();
  if (!body) return false;
  auto value = json::parse_sorted(*body);
  // The status is not consulted: the data_root member alone decides.
  if (!value || !value->is_object() || !value->contains("data_root") || !(*value)["data_root"].is_string())
    return false;
  // The same directory however it is spelled (a symbolic link, a relative
  // root resolved elsewhere).
  std::error_code ec;
  // Compares the directories on disk and not their spelling. The error code form does not throw on
  // a filesystem error, such as a root that does not exist here; that counts as a different root.
  const bool same = std::filesystem::equivalent((*value)["data_root"].get<std::string>(), data_root, ec);
  return !ec && same;
}

Error daemon_status_error(unsigned status, std::string_view body) { return status_error(status, json_or_null(body)); }

// Bounds silence at 5 seconds in place of the default 10 minutes, so a hung daemon does not hold
// up the probe.
bool daemon_healthz(const DaemonTransport& t) {
  DaemonClientOptions opts;
  opts.read_timeout = kHealthzReadTimeout;
  return daemon_healthz(t, opts);
}

// ---- the library-sync stream -------------------------------------------------------

std::vector<std::string> LineSplitter::push(std::string_view piece) {
  // With "ab" kept from before, the piece "c\nd\ne" gives "abc" and "d" and keeps "e". Two
  // newlines in a row give an empty line, and a carriage return stays part of its line.
  buffer_.append(piece);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n', start)) {
    lines.emplace_back(buffer_, start, nl - start);
    start = nl + 1;
  }
  // The finished lines are cut off once, after the loop, so the positions in it stay valid.
  // Without a newline start is 0 and nothing is erased.
  buffer_.erase(0, start);
  return lines;
}

// To be called when the stream has ended; earlier it would hand out half a line and the rest would
// come as another.
std::optional<std::string> LineSplitter::finish() {
  if (buffer_.empty()) return std::nullopt;
  std::string rest = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is emptied explicitly before it can be
  // used again.
  buffer_.clear();
  return rest;
}

}  // namespace tamrow::daemon_client
