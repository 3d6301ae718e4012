#pragma once
// An MCP session and a REST daemon on one data root: one of them writes the
// workspaces and the retrieval index, and the session sends its calls on
// workspace data to the daemon whenever one serves the root, so that both
// see one set of workspaces, kind schemas and one index. A session that
// writes when a daemon appears hands the index over (saves, lets go of its
// writers) and forwards from then on; a daemon that stops answering is
// waited for while it restarts, and when it is gone for good the session
// takes the root back.

#include "base/result.hpp"
#include "base/time.hpp"
#include "daemon/client/daemon_client.hpp"
#include "daemon/mcp/errors.hpp"
#include "daemon/ops/engine.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamrow::daemon::mcp {

// Where a daemon serving the data root answers: the record of where it
// listens that it writes into the root, its Unix socket, and the port and
// token files of one started with --tcp.
struct DaemonPlaces {
  std::filesystem::path data_root;
  std::filesystem::path listen_file;
  std::filesystem::path socket;
  std::filesystem::path port_file;
  std::filesystem::path token_file;
};

// <root>/daemon.listen, <root>/daemon.sock (or `socket` when given),
// <root>/daemon.port and <root>/daemon.token.
DaemonPlaces daemon_places(const std::filesystem::path& data_root,
                           const std::optional<std::filesystem::path>& socket = std::nullopt);

// The daemon of the data root: the first place, in the order where the
// daemon says it listens, the socket, the port file, at which a daemon
// answers /healthz as serving that root; none when none does. A daemon of
// another root (a socket passed by hand, a copied port file) is not used.
std::optional<daemon_client::DaemonTransport> find_daemon(const DaemonPlaces& places);

// How long a daemon that stopped answering is waited for: it restarts
// after an update, and the calls that come meanwhile wait for it.
struct Reconnect {
  int attempts = 40;
  std::chrono::milliseconds pause{250};
};

enum class Where {
  Daemon,        // the daemon serving the root
  Here,          // this session, which writes the root
  ReadOnlyHere,  // this session, which only reads: another process writes
};

struct SessionRoute {
  Where where = Where::Here;
  std::optional<daemon_client::DaemonTransport> daemon;  // set for Where::Daemon
};

// A request to the daemon: GET when `body` is none, else POST of its JSON.
struct DaemonRequest {
  std::string path;
  std::optional<json::json> body;
};

// The daemon's answer: its status and body.
struct DaemonReply {
  unsigned status = 0;
  std::string body;
};

class DaemonLink {
 public:
  DaemonLink(std::shared_ptr<Engine> engine, DaemonPlaces places, time::Sleeper& sleeper,
             Reconnect reconnect = {});

  // Where a call on workspace data goes now. A daemon found on the root
  // takes it; a session that wrote the index first hands it over and asks
  // the daemon to take it at once (GET /readyz). Without a daemon the
  // session writes when it holds, or can take, the index.
  SessionRoute route();

  // Sends `request` to the daemon `route` named. A daemon that does not
  // accept the connection is looked for again (its places re-read) and the
  // request sent again, `reconnect.attempts` times `reconnect.pause` apart;
  // none when it never came back, and the session stops forwarding (the
  // next route takes the root back when it is free). A daemon that answered
  // gives its reply whatever the status; a later failure is the error.
  Result<std::optional<DaemonReply>, Error> send(const DaemonRequest& request);

  // True while calls go to a daemon.
  bool forwarding() const;

 private:
  std::shared_ptr<Engine> engine_;
  DaemonPlaces places_;
  time::Sleeper* sleeper_;
  Reconnect reconnect_;
  mutable std::mutex mutex_;
  std::optional<daemon_client::DaemonTransport> daemon_;
};

// A daemon's reply to a forwarded tool call as the tool's outcome: a 2xx
// body is the tool's answer as it stands (the routes answer in the tools'
// shapes); otherwise the reply's "error" text with the kind the engine's
// own error would have: 404 engine_not_found and 400 engine_bad_request
// (-32602); a 503 with the "kind" it says, index_held or component_missing
// (component_missing too for a 503 without one), and any other
// engine_internal (-32603).
Result<std::string, McpError> daemon_reply_outcome(const DaemonReply& reply);

// Why a session that only reads refuses its write tools, and what to do:
// another process writes the index and no daemon serves the root.
std::string read_only_session_text(const std::filesystem::path& data_root);

}  // namespace tamrow::daemon::mcp
