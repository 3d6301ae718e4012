/*
 * Finds the REST daemon of a data root, hands it the session's retrieval index, forwards requests
 * to it and turns its replies into tool outcomes. A call starts at DaemonLink::route, which has
 * find_daemon probe the places laid out by daemon_places and remembers a hit in daemon_; send then
 * uses that remembered transport, and daemon_reply_outcome reads what came back. The mutex guards
 * daemon_, which route sets, and which send replaces after a restart or clears once it gives the
 * daemon up. Calling send before route has found a daemon yields an empty answer, not an error.
 */
#include "daemon/mcp/daemon_link.hpp"

#include "base/files.hpp"
#include "base/json_value.hpp"
#include "base/log.hpp"
#include "daemon/ops/index_writer.hpp"

#include <fmt/core.h>

namespace tamrow::daemon::mcp {

namespace dc = daemon_client;

namespace {

constexpr const char* kLinkTarget = "tamrow_daemon::mcp";

// Names a daemon for the log, a TCP one by its port. The final std::get throws if the transport is
// of neither kind, so a further kind needs its own branch before it.
std::string where_text(const dc::DaemonTransport& t) {
  if (const auto* u = std::get_if<dc::UnixTransport>(&t)) return fmt::format("socket {}", u->socket_path);
  return fmt::format("127.0.0.1:{}", std::get<dc::TcpTransport>(t).port);
}

}  // namespace

DaemonPlaces daemon_places(const std::filesystem::path& data_root,
                           const std::optional<std::filesystem::path>& socket) {
  DaemonPlaces places;
  places.data_root = data_root;
  places.listen_file = data_root / std::string(dc::kListenFile);
  places.socket = socket ? *socket : data_root / "daemon.sock";
  // A relative socket is taken from the data root, not from the working directory: with root
  // /data, run/d.sock becomes /data/run/d.sock. An absolute one stays as given.
  if (places.socket.is_relative()) places.socket = data_root / places.socket;
  places.port_file = data_root / "daemon.port";
  places.token_file = data_root / "daemon.token";
  return places;
}

std::optional<dc::DaemonTransport> find_daemon(const DaemonPlaces& places) {
  // A socket or port file can outlive its daemon, so a candidate counts only once the daemon
  // behind it confirms this root.
  auto serves = [&](const dc::DaemonTransport& t) { return dc::daemon_serves_root(t, places.data_root); };
  std::optional<std::filesystem::path> said_socket;
  if (auto listening = dc::read_listening(places.listen_file)) {
    if (const auto* socket = std::get_if<std::filesystem::path>(&listening->where)) said_socket = *socket;
    if (auto t = dc::listening_transport(*listening, places.token_file); t && serves(*t)) return *t;
  }
  // If the listen file named this same socket, it was not accepted above, so it is not probed a
  // second time.
  if (places.socket != said_socket && fs::link_exists(places.socket)) {
    const dc::DaemonTransport unix_socket = dc::UnixTransport{places.socket.string()};
    if (serves(unix_socket)) return unix_socket;
  }
  if (fs::path_exists(places.port_file)) {
    if (auto tcp = dc::discover_tcp_transport(places.port_file, places.token_file)) {
      const dc::DaemonTransport t = *tcp;
      if (serves(t)) return t;
    }
  }
  return std::nullopt;
}

DaemonLink::DaemonLink(std::shared_ptr<Engine> engine, DaemonPlaces places, time::Sleeper& sleeper,
                       Reconnect reconnect)
    : engine_(std::move(engine)), places_(std::move(places)), sleeper_(&sleeper), reconnect_(reconnect) {}

bool DaemonLink::forwarding() const {
  std::lock_guard lock(mutex_);
  return daemon_.has_value();
}

// The lock is held through the probe, the handover and the /readyz request, so calls arriving
// together wait and one of them does the handover. A remembered daemon is returned without a new
// probe; it is send that notices when it has gone.
SessionRoute DaemonLink::route() {
  std::lock_guard lock(mutex_);
  if (daemon_) return {Where::Daemon, daemon_};
  if (auto found = find_daemon(places_)) {
    if (index_writable(*engine_)) {
      // The daemon reads the index only while this session holds it.
      if (auto released = release_index_writer(*engine_); !released) {
        log::warn(kLinkTarget, "a daemon serves this data root, but handing it the index failed; writing here",
                  {{"error", released.error().message()}});
        // daemon_ stays empty here, so the next route call looks for the daemon and tries the
        // handover again.
        return {Where::Here, std::nullopt};
      }
      // Its health check takes the index over; it need not wait for its tick.
      dc::DaemonClientOptions opts;
      opts.read_timeout = dc::kHealthzReadTimeout;
      // The reply is read to its end: a connection dropped before it is a
      // reset in the daemon's log.
      if (auto ready = dc::daemon_get(*found, "/readyz", opts)) (void)ready->read_body();
    }
    log::info(kLinkTarget, "a daemon serves this data root; this session sends its workspace calls to it",
              {{"daemon", where_text(*found)}});
    daemon_ = *found;
    return {Where::Daemon, daemon_};
  }
  if (retry_index_writer(*engine_)) return {Where::Here, std::nullopt};
  return {Where::ReadOnlyHere, std::nullopt};
}

Result<std::optional<DaemonReply>, Error> DaemonLink::send(const DaemonRequest& request) {
  std::optional<dc::DaemonTransport> target;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and used outside it, so a slow request does not hold up route or other
    // sends.
    target = daemon_;
  }
  for (int attempt = 0; target; ++attempt) {
    auto response = request.body ? dc::daemon_send_json(*target, request.path, *request.body)
                                 : dc::daemon_get(*target, request.path);
    if (response) {
      const unsigned status = response->status();
      auto body = response->read_body();
      if (!body) return tl::unexpected(std::move(body.error()).context("read the daemon's reply"));
      return std::optional<DaemonReply>(DaemonReply{status, std::move(*body)});
    }
    // Other failures are not retried: the daemon may already have acted on the request, and a
    // repeated POST could store something twice.
    if (!dc::is_unreachable(response.error())) return tl::unexpected(std::move(response.error()));
    // With the defaults this gives at most 40 sends and 39 pauses of 250 ms, 9.75 s of sleeping.
    // If no daemon is found after a pause, the old target is tried again.
    if (attempt + 1 >= reconnect_.attempts) break;
    // Restarting, perhaps on another port: look for it again.
    sleeper_->sleep_for(reconnect_.pause);
    if (auto found = find_daemon(places_)) {
      std::lock_guard lock(mutex_);
      daemon_ = *found;
      target = *found;
    }
  }
  std::lock_guard lock(mutex_);
  // When several sends give up together, the first one here logs and clears, and the others find
  // daemon_ empty.
  if (daemon_) {
    log::warn(kLinkTarget, "the daemon serving this data root stopped answering; this session stops sending to it",
              {{"daemon", where_text(*daemon_)}});
    daemon_.reset();
  }
  return std::optional<DaemonReply>();
}

Result<std::string, McpError> daemon_reply_outcome(const DaemonReply& reply) {
  if (reply.status >= 200 && reply.status <= 299) return reply.body;
  std::string message;
  if (auto value = json::parse_sorted(reply.body); value && value->is_object() && value->contains("error") &&
                                                   (*value)["error"].is_string())
    message = (*value)["error"].get<std::string>();
  else
    message = dc::daemon_status_error(reply.status, reply.body).message();
  switch (reply.status) {
    case 404:
      return tl::unexpected(mcp_invalid_params(std::move(message), "engine_not_found"));
    case 400:
      return tl::unexpected(mcp_invalid_params(std::move(message), "engine_bad_request"));
    case 503: {
      // A daemon says whether the request waits for the index or for a
      // descriptor, or lacks a part; one that says none of these lacks a
      // part.
      std::string kind = "component_missing";
      // A kind other than these two is not passed on: {"kind": "index_held"} keeps its kind,
      // {"kind": "other"} becomes component_missing.
      if (auto value = json::parse_sorted(reply.body); value && value->is_object() && value->contains("kind") &&
                                                       ((*value)["kind"] == "index_held" ||
                                                        (*value)["kind"] == "out_of_descriptors"))
        kind = (*value)["kind"].get<std::string>();
      return tl::unexpected(mcp_internal(std::move(message), kind));
    }
    default:
      return tl::unexpected(mcp_internal(std::move(message), "engine_internal"));
  }
}

std::string read_only_session_text(const std::filesystem::path& data_root) {
  // The prefix tested below is part of the wording of this text, so the two must change together.
  const std::string holder = describe_index_writer(data_root);
  // A REST daemon holds it: the session sends its calls there as soon as
  // that daemon answers as the daemon of this root.
  if (holder.starts_with("tamrow-daemon (pid "))
    return fmt::format(
        "this MCP session cannot write yet: the retrieval index of {} is written by {}, which has not answered "
        "this session as the daemon of that data root, so this session only reads it and stores nothing; call "
        "again once that daemon answers (`tamrow daemon status`), and the call goes to it",
        fs::display(data_root), holder);
  return fmt::format(
      "this MCP session cannot write: the retrieval index of {} is written by {}, and no daemon serves that data "
      "root to send the call to, so this session only reads it and stores nothing; start the daemon (`tamrow "
      "daemon start`) so that every session writes through it, or end that process and call again",
      fs::display(data_root), holder);
}

}  // namespace tamrow::daemon::mcp
