/*
 * Finds a daemon among the places an endpoint names, sends it a request and turns the outcome into
 * JSON or a command failure. reach_daemon walks the places with a send callback that endpoint_get
 * and endpoint_send_json supply. json_reply then separates a request without a reply, an error
 * reply and a JSON value. stream_library_sync stands apart: it takes a transport already chosen,
 * looks nowhere else, and passes its reply line by line through dispatch_sync_line.
 */
#include "cli/daemon_client/daemon_client.hpp"

#include "base/files.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace tamrow::cli::daemon_client {

// With `--socket` given, the three file fields stay empty. That emptiness is what later stops
// reach_daemon after the socket and makes endpoint_places_text name the socket alone.
Res<DaemonEndpoint> daemon_endpoint(const SocketOption& option) {
  auto socket = resolve_daemon_socket_path(option.value);
  if (!socket) return tl::unexpected(std::move(socket.error()));
  DaemonEndpoint ep;
  ep.socket = std::move(*socket);
  if (option.given) return ep;
  auto root = paths::resolve_data_root();
  if (!root) return ep;  // a default socket given as an absolute path needs no data root
  ep.listen_file = *root / std::string(kListenFile);
  ep.port_file = *root / "daemon.port";
  ep.token_file = *root / "daemon.token";
  return ep;
}

// The values follow the field order of DaemonEndpoint: socket, port, token, listen. All are paths,
// so a changed order in the struct would still compile and mix them up.
DaemonEndpoint data_root_endpoint(const std::filesystem::path& root) {
  return DaemonEndpoint{root / "daemon.sock", root / "daemon.port", root / "daemon.token",
                        root / std::string(kListenFile)};
}

// Whatever is not a Unix transport is read as TCP; std::get would throw for a third alternative.
std::string where_text(const DaemonTransport& t) {
  if (const auto* u = std::get_if<UnixTransport>(&t)) return fmt::format("socket {}", u->socket_path);
  return fmt::format("127.0.0.1:{}", std::get<TcpTransport>(t).port);
}

std::string endpoint_places_text(const DaemonEndpoint& ep) {
  if (!ep.port_file) return fs::display(ep.socket);
  return fmt::format("{} (or where {} says, or the port in {})", fs::display(ep.socket),
                     fs::display(ep.listen_file.value_or(std::filesystem::path(kListenFile))),
                     fs::display(*ep.port_file));
}

Res<Reached> reach_daemon(const DaemonEndpoint& ep, const DaemonSend& send) {
  const DaemonTransport unix_socket = UnixTransport{ep.socket.string()};
  auto by_socket = send(unix_socket);
  if (by_socket) return Reached{unix_socket, std::move(*by_socket)};
  // Both fallbacks below need the token file, so without one the socket's error is final. Any
  // error other than a failure to connect also ends the search, since the daemon may already have
  // received the request.
  if (!is_unreachable(by_socket.error()) || !ep.token_file) return tl::unexpected(std::move(by_socket.error()));
  std::string tried = by_socket.error().message();
  // The places a daemon of this root said it listens at, then the port file
  // of one on loopback TCP; only a failure to connect moves on.
  std::vector<DaemonTransport> others;
  if (ep.listen_file) {
    // A listen file that cannot be read is passed over without a word in the final message, unlike
    // an unusable port file below.
    if (auto listening = read_listening(*ep.listen_file)) {
      if (auto t = listening_transport(*listening, *ep.token_file)) {
        const auto* said = std::get_if<UnixTransport>(&*t);
        // A listen file often names the socket just tried; comparing the path text avoids a second
        // attempt at it.
        if (!said || said->socket_path != ep.socket.string()) others.push_back(std::move(*t));
      }
    }
  }
  // The existence test keeps an absent port file out of the message; only one that is present but
  // unusable is mentioned.
  if (ep.port_file && fs::link_exists(*ep.port_file)) {
    if (auto tcp = discover_tcp_transport(*ep.port_file, *ep.token_file)) {
      // If the listen file and the port file both lead to port 8080, it is tried once.
      const bool known = std::any_of(others.begin(), others.end(), [&](const DaemonTransport& t) {
        const auto* same = std::get_if<TcpTransport>(&t);
        return same && same->port == tcp->port;
      });
      if (!known) others.emplace_back(std::move(*tcp));
    } else {
      // Port files that cannot be used are no daemon either: still a
      // failure to connect, saying what was wrong with them.
      tried += "; and " + tcp.error().message();
    }
  }
  // The listen file's place comes before the port file's. Each failure to connect adds to the
  // text, as in "<first error>; and at socket /run/d.sock: <second error>".
  for (const auto& t : others) {
    auto reply = send(t);
    if (reply) return Reached{t, std::move(*reply)};
    if (!is_unreachable(reply.error())) return tl::unexpected(std::move(reply.error()));
    tried += fmt::format("; and at {}: {}", where_text(t), reply.error().message());
  }
  // With no other place and no added text, the first error goes back unchanged. The text
  // comparison matters when an unusable port file left `others` empty but still had something to
  // report.
  if (others.empty() && tried == by_socket.error().message()) return tl::unexpected(std::move(by_socket.error()));
  // The new Error is built from plain text; this context makes is_unreachable recognise it, which
  // daemon_request_failure relies on.
  return tl::unexpected(Error(std::move(tried)).context(std::string(kUnreachableStep)));
}

Res<Reached> endpoint_get(const DaemonEndpoint& ep, std::string_view path, const DaemonClientOptions& opts) {
  return reach_daemon(ep, [&](const DaemonTransport& t) { return daemon_get(t, path, opts); });
}

// The callback may run once per place, so `body` is only referenced and each attempt sends the
// same JSON.
Res<Reached> endpoint_send_json(const DaemonEndpoint& ep, std::string_view path, const nlohmann::json& body,
                                const DaemonClientOptions& opts) {
  return reach_daemon(ep, [&](const DaemonTransport& t) { return daemon_send_json(t, path, body, opts); });
}

errors::CommandError daemon_request_failure(const DaemonEndpoint& ep, Error e) {
  if (!is_unreachable(e)) return errors::CommandError(std::move(e));
  e.context(fmt::format("no daemon answers at {}; start it with `tamrow daemon start`", endpoint_places_text(ep)));
  return errors::CommandError::of_kind(errors::CodedKind::DaemonUnreachable, std::move(e));
}

errors::CommandError daemon_reply_failure(unsigned status, const http::Headers& headers, std::string_view body) {
  namespace e = errors;
  std::optional<std::string> said;
  std::optional<std::string> kind;
  // A body that is not a JSON object, or whose fields are not strings, leaves both values empty;
  // daemon_status_error then words the failure from the raw body.
  if (auto value = json::parse_sorted(body); value && value->is_object()) {
    if (auto it = value->find("error"); it != value->end() && it->is_string()) said = it->get<std::string>();
    if (auto it = value->find("kind"); it != value->end() && it->is_string()) kind = it->get<std::string>();
  }
  Error error = said ? Error(*said).context(fmt::format("daemon returned {}", http::status_text(status)))
                     : daemon_status_error(status, body);
  switch (status) {
    case 404:
      return e::CommandError::of_kind(e::CodedKind::RecordNotFound, std::move(error));
    case 400:
    case 422:
      return e::CommandError::of_kind(e::CodedKind::InvalidArgument, std::move(error));
    case 503:
      // An absent kind compares unequal here and falls through to the test below, which counts it
      // as a missing component. Any other kind stays uncoded.
      if (kind == "index_held") {
        // The wait goes in front, where a reader of the message looks first.
        if (auto after = headers.get("retry-after"); after && !text::trim(*after).empty())
          error.context(fmt::format("busy: retry in {} s", text::trim(*after)));
        else
          error.context("busy: retry shortly");
        return e::CommandError::of_kind(e::CodedKind::StoreLocked, std::move(error));
      }
      if (!kind || *kind == "component_missing") return e::CommandError::component_missing(std::move(error));
      return e::CommandError(std::move(error));
    case 507:
      // The daemon's disk is full: its words name the disk and the room left.
      return e::CommandError::of_kind(e::CodedKind::FilesystemIo, std::move(error));
    default:
      return e::CommandError(std::move(error));
  }
}

namespace {

Result<nlohmann::json, errors::CommandError> json_reply(const DaemonEndpoint& ep, Res<Reached> reached) {
  if (!reached) return tl::unexpected(daemon_request_failure(ep, std::move(reached.error())));
  DaemonResponse& response = reached->response;
  const unsigned status = response.status();
  // Read for error replies too, because daemon_reply_failure takes its text and code from the
  // body.
  auto body = response.read_body();
  if (!body) return tl::unexpected(errors::CommandError(std::move(body.error()).context("reading daemon response")));
  if (!response.success()) return tl::unexpected(daemon_reply_failure(status, response.headers(), *body));
  // A successful reply with an empty or non-JSON body is still a success, and callers cannot tell
  // it from a literal null.
  auto value = json::parse_sorted(*body);
  return value ? std::move(*value) : nlohmann::json(nullptr);
}

}  // namespace

Result<nlohmann::json, errors::CommandError> endpoint_get_json(const DaemonEndpoint& ep, std::string_view path,
                                                               const DaemonClientOptions& opts) {
  return json_reply(ep, endpoint_get(ep, path, opts));
}

Result<nlohmann::json, errors::CommandError> endpoint_post_json(const DaemonEndpoint& ep, std::string_view path,
                                                                const nlohmann::json& body,
                                                                const DaemonClientOptions& opts) {
  return json_reply(ep, endpoint_send_json(ep, path, body, opts));
}

void dispatch_sync_line(std::string_view raw, const SyncProgressSink& sink,
                        std::optional<nlohmann::json>& final_value) {
  const std::string line = text::from_utf8_lossy(raw);
  if (line.empty()) return;
  // Progress events are JSON as well, so they must be tried first; otherwise they would overwrite
  // `final_value`. An event is consumed even when `sink` is empty.
  if (auto event = json::from_text<records::SyncProgress>(line)) {
    if (sink) sink(*event);
    return;
  }
  if (auto value = json::parse_sorted(line)) final_value = std::move(*value);
}

// `final_value` is not cleared here: a stream without a closing JSON line leaves what the caller
// passed in. Events delivered before a broken frame are not taken back.
Status stream_library_sync(const DaemonTransport& t, std::string_view path, const nlohmann::json& body,
                           const SyncProgressSink& sink, std::optional<nlohmann::json>& final_value,
                           const DaemonClientOptions& opts) {
  auto response = daemon_send_json(t, path, body, opts);
  if (!response) return tl::unexpected(response.error());
  if (!response->success()) {
    auto rest = response->read_body();
    if (!rest) return tl::unexpected(rest.error().context("reading daemon response"));
    return tl::unexpected(daemon_status_error(response->status(), *rest));
  }
  // Keeps an unfinished line between frames: `{"a"` followed by `:1}` and a newline is dispatched
  // as one line.
  LineSplitter lines;
  for (;;) {
    auto frame = response->next_frame();
    if (!frame) return tl::unexpected(frame.error().context("reading daemon response"));
    if (!*frame) break;
    for (const auto& line : lines.push(**frame)) dispatch_sync_line(line, sink, final_value);
  }
  // The last line may lack a newline, and it can be the one carrying the final value.
  if (auto rest = lines.finish()) dispatch_sync_line(*rest, sink, final_value);
  return {};
}

}  // namespace tamrow::cli::daemon_client
