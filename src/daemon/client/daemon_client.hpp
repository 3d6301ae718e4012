#pragma once
// The client with which `tamrow`, and an MCP session that finds a daemon on
// its data root, talk to `tamrow-daemon`: one plain HTTP/1.1
// request per call over the daemon's Unix socket, or over loopback TCP with a
// bearer token. Every call opens its own connection and drops it when the
// reply has been read; nothing is shared, nothing is retried, and the daemon
// is never started from here.
//
// Calls block the calling thread, but never forever: connecting and each
// wait for bytes from the daemon are bounded (DaemonClientOptions), so a
// daemon that accepts a connection and then hangs fails the command instead
// of stalling it. A probe that must end within a fixed time also bounds the
// whole exchange, so a daemon that trickles its reply cannot hold it.
//
// The bearer token is never logged and never appears in an error text.

#include "base/http.hpp"
#include "base/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tamrow::daemon_client {

// The daemon's Unix socket. A path whose first byte is NUL names an abstract
// socket (Linux), whose name is the remaining bytes.
struct UnixTransport {
  std::string socket_path;
};

// Loopback TCP: the host is always 127.0.0.1.
struct TcpTransport {
  std::string token;  // bearer secret; keep it out of logs and messages
  std::uint16_t port = 0;
};

using DaemonTransport = std::variant<UnixTransport, TcpTransport>;

// "Unix(\"/run/x.sock\")" or "Tcp { port: 8080, token: <redacted> }".
std::string debug_string(const DaemonTransport& t);

struct DaemonClientOptions {
  // Bound on establishing the connection.
  std::chrono::milliseconds connect_timeout{5000};
  // Bound on each wait for bytes from the daemon (the response head, and
  // every piece of the body). It limits silence, not the whole exchange, so
  // a long library sync that keeps sending progress lines is never cut off.
  // Generous because some routes (document ingest) work before answering.
  std::chrono::milliseconds read_timeout{600000};
  // Bound on the whole exchange, from the start of the connection to the
  // last byte of the body; none by default. The response returned carries
  // the deadline, so reading its body stays inside the same bound.
  std::optional<std::chrono::milliseconds> total_timeout;
};

// The health probe needs no patience: a live daemon answers at once.
inline constexpr std::chrono::milliseconds kHealthzReadTimeout{5000};

// The `--socket` value made absolute: a value beginning with "/" is used as
// is (the data root is not consulted); anything else is joined under the
// data root, whose error is returned when it cannot be resolved.
Res<std::filesystem::path> resolve_daemon_socket_path(const std::filesystem::path& socket_option);

// A Tcp transport from the daemon's port and token files.
Res<TcpTransport> discover_tcp_transport(const std::filesystem::path& port_file,
                                         const std::filesystem::path& token_file);

// Where a running REST daemon listens, as it writes it into its data root
// (kListenFile) once it listens and removes it when it stops: its pid and
// its socket (absolute) or its loopback port. The token of a TCP daemon
// stays in daemon.token. JSON: {"pid":N,"socket":"/x/d.sock"} or
// {"pid":N,"port":P}.
struct DaemonListening {
  long pid = 0;
  std::variant<std::filesystem::path, std::uint16_t> where;
};

inline constexpr std::string_view kListenFile = "daemon.listen";

std::string listening_json(const DaemonListening& listening);
// The record of `file`; none when it is missing, unreadable, a symbolic
// link, another account's, or not the record above.
std::optional<DaemonListening> read_listening(const std::filesystem::path& file);
// How to reach it: the socket, or the port with the token of `token_file`.
Res<DaemonTransport> listening_transport(const DaemonListening& listening, const std::filesystem::path& token_file);

// True when the daemon at `t` answers GET /healthz with a "data_root" that
// names the directory `data_root` names; false for a daemon of another
// root, one that says no root (an older daemon), and every failure.
bool daemon_serves_root(const DaemonTransport& t, const std::filesystem::path& data_root);

// The port file's text as a port: trimmed, decimal, an optional leading "+".
// The error is the parser's message ("invalid digit found in string", ...).
Result<std::uint16_t, std::string> parse_port_text(std::string_view text);

// A connected Unix stream socket (the file descriptor is owned).
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& o) noexcept : fd_(o.release()) {}
  SocketFd& operator=(SocketFd&& o) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Connects a Unix stream socket to `path` (leading NUL: abstract namespace),
// waiting at most `timeout` for the daemon to accept. Address errors:
// "abstract socket name must be shorter than SUN_LEN", "path must be shorter
// than SUN_LEN", "paths must not contain interior null bytes".
Res<SocketFd> connect_daemon_socket(std::string_view path,
                                    std::chrono::milliseconds timeout = DaemonClientOptions{}.connect_timeout);

// The step in front of every failure of a request here that came before a
// daemon accepted the connection: nothing listens at the socket or port, or
// nothing accepted within the connect bound. Every later failure (a daemon
// that accepted and then answered badly, hung or hung up) lacks it.
inline constexpr std::string_view kUnreachableStep = "could not connect to the daemon";

// True when `e` is such a could-not-connect failure, whatever context the
// caller has added in front.
bool is_unreachable(const Error& e);

// A response whose head has arrived and whose body has not been read yet.
// The body holds the connection until it is read or the response dropped.
class DaemonResponse {
 public:
  DaemonResponse();
  DaemonResponse(DaemonResponse&&) noexcept;
  DaemonResponse& operator=(DaemonResponse&&) noexcept;
  ~DaemonResponse();

  unsigned status() const { return status_; }
  bool success() const { return status_ >= 200 && status_ <= 299; }
  const http::Headers& headers() const { return headers_; }

  // The rest of the body in one piece.
  Res<std::string> read_body();
  // The next piece of the body as it arrives; none once the body has ended.
  Res<std::optional<std::string>> next_frame();

  // Internal: the connection state behind the body.
  struct Body;
  DaemonResponse(unsigned status, http::Headers headers, std::unique_ptr<Body> body);

 private:
  unsigned status_ = 0;
  http::Headers headers_;
  std::unique_ptr<Body> body_;
};

// GET `path` (which must begin with "/"); gives the response with its body
// unread. Tcp requests carry "Authorization: Bearer <token>"; Unix ones no
// authentication.
Res<DaemonResponse> daemon_get(const DaemonTransport& t, std::string_view path,
                               const DaemonClientOptions& opts = {});

// POST `path` with the compact JSON of `body` and content-type
// application/json.
Res<DaemonResponse> daemon_send_json(const DaemonTransport& t, std::string_view path,
                                     const nlohmann::json& body, const DaemonClientOptions& opts = {});

// Reads the whole body as one JSON value (a body that does not parse is
// null). A 2xx status gives the value; any other fails with
// "daemon returned {status}: {value as compact JSON}".
Res<nlohmann::json> read_daemon_json_reply(DaemonResponse response);

Res<nlohmann::json> daemon_get_json(const DaemonTransport& t, std::string_view path,
                                    const DaemonClientOptions& opts = {});
Res<nlohmann::json> daemon_post_json(const DaemonTransport& t, std::string_view path,
                                     const nlohmann::json& body, const DaemonClientOptions& opts = {});

// True when any HTTP response to GET /healthz arrives, whatever its status;
// false on every failure.
bool daemon_healthz(const DaemonTransport& t);
bool daemon_healthz(const DaemonTransport& t, const DaemonClientOptions& opts);

// The failure of a reply with a status outside 2xx: "daemon returned
// {status}: {body as compact JSON}" (a body that is not JSON reads as null).
Error daemon_status_error(unsigned status, std::string_view body);

// Cuts a byte stream that arrives in arbitrary pieces into lines. Bytes after
// the last "\n" stay buffered until the next piece (or finish()).
class LineSplitter {
 public:
  // Appends a piece and gives every line it completed, without the "\n".
  std::vector<std::string> push(std::string_view piece);
  // The unterminated rest, if any bytes remain; the buffer is emptied.
  std::optional<std::string> finish();

 private:
  std::string buffer_;
};

}  // namespace tamrow::daemon_client
