#pragma once
// The client with which `tamrow` talks to `tamrow-daemon` (transport,
// discovery and requests live in daemon/client/daemon_client.hpp, which the
// MCP session uses too), where the command line looks for the daemon, and
// the library-sync stream the command line relays.

#include "base/result.hpp"
#include "cli/errors/fatal.hpp"
#include "cli/support/records.hpp"
#include "daemon/client/daemon_client.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cli::daemon_client {

using namespace ::tamrow::daemon_client;

// Where the command line looks for the daemon: its Unix socket, then, as an
// MCP session does, where a daemon of the data root says it listens
// (daemon.listen) and the loopback port and bearer token that a daemon
// started with --tcp leaves there. A socket named with --socket is the only
// place looked at: the user chose that daemon.
// The global `--socket` option: its value, and whether the command line
// gave it (else the value is its default, "daemon.sock").
struct SocketOption {
  std::string value = "daemon.sock";
  bool given = false;
};

struct DaemonEndpoint {
  std::filesystem::path socket;
  std::optional<std::filesystem::path> port_file;   // none: the socket only
  std::optional<std::filesystem::path> token_file;
  // Where a daemon of the root says it listens (a socket of its own, say).
  std::optional<std::filesystem::path> listen_file;
};

// The endpoint of the `--socket` option: left at its default, the data
// root's port and token files are looked at after the socket.
Res<DaemonEndpoint> daemon_endpoint(const SocketOption& socket);
// <root>/daemon.sock, then <root>/daemon.listen, <root>/daemon.port and
// <root>/daemon.token.
DaemonEndpoint data_root_endpoint(const std::filesystem::path& root);

// "socket /run/d.sock" or "127.0.0.1:8080", for messages (never the token).
std::string where_text(const DaemonTransport& t);

// Where a request was answered, and the answer (its body unread).
struct Reached {
  DaemonTransport transport;
  DaemonResponse response;
};

using DaemonSend = std::function<Res<DaemonResponse>(const DaemonTransport&)>;

// Sends over the endpoint's socket; when nothing accepts the connection
// there, to where its listen file says and over loopback TCP with the port
// file's port and the token. Only a failure to connect moves on, so a request is never sent
// twice. When no place accepts, the error is a could-not-connect one
// (is_unreachable) naming every place tried.
Res<Reached> reach_daemon(const DaemonEndpoint& ep, const DaemonSend& send);
Res<Reached> endpoint_get(const DaemonEndpoint& ep, std::string_view path, const DaemonClientOptions& opts = {});
Res<Reached> endpoint_send_json(const DaemonEndpoint& ep, std::string_view path, const nlohmann::json& body,
                                const DaemonClientOptions& opts = {});

// The places an endpoint names, for a message: "/r/daemon.sock" or
// "/r/daemon.sock (or where /r/daemon.listen says, or the port in
// /r/daemon.port)".
std::string endpoint_places_text(const DaemonEndpoint& ep);

// A request that got no reply, as the command's failure: when no place
// accepted the connection, E9003 (exit 60) naming the places looked at and
// how to start a daemon; any other failure as it is.
errors::CommandError daemon_request_failure(const DaemonEndpoint& ep, Error e);

// A reply with a status outside 2xx as the command's failure, the daemon's
// own `error` text said once behind "daemon returned 404 Not Found" (the reply
// as compact JSON only when it has no such text). The status and the 503's
// `kind` give the code a caller can act on: 404 record not found (E4008,
// exit 20); 400 and 422 invalid argument (E0001, exit 2); 503 `index_held`,
// another process writes the index, the busy code (E4005), with the wait
// the daemon's Retry-After asks for; 503 `component_missing`, or a 503
// without a kind, required component missing (E9007, exit 61); 507 the
// daemon's disk is full (E2005); any other status uncoded.
errors::CommandError daemon_reply_failure(unsigned status, const http::Headers& headers, std::string_view body);

// The reply's JSON value (a body that is not JSON is null), or one of the
// two failures above.
Result<nlohmann::json, errors::CommandError> endpoint_get_json(const DaemonEndpoint& ep, std::string_view path,
                                                               const DaemonClientOptions& opts = {});
Result<nlohmann::json, errors::CommandError> endpoint_post_json(const DaemonEndpoint& ep, std::string_view path,
                                                                const nlohmann::json& body,
                                                                const DaemonClientOptions& opts = {});

using SyncProgressSink = std::function<void(const records::SyncProgress&)>;

// One line of the library-sync stream: a SyncProgress event goes to `sink`,
// any other JSON value replaces `final_value`, anything else is ignored.
// Empty lines are skipped.
void dispatch_sync_line(std::string_view line, const SyncProgressSink& sink,
                        std::optional<nlohmann::json>& final_value);

// POSTs `body` to `path` and reads the NDJSON stream of progress events,
// handing each to `sink` as its line completes; the last JSON line that is
// not a progress event ends up in `final_value`. A non-2xx status fails with
// "daemon returned ..."; a broken body with "reading daemon response: ...".
tamrow::Status stream_library_sync(const DaemonTransport& t, std::string_view path, const nlohmann::json& body,
                           const SyncProgressSink& sink, std::optional<nlohmann::json>& final_value,
                           const DaemonClientOptions& opts = {});

}  // namespace tamrow::cli::daemon_client
