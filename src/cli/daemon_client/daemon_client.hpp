#pragma once
// The client with which `tamrow` talks to `tamrow-daemon` (transport,
// discovery and requests live in daemon/client/daemon_client.hpp, which the
// MCP session uses too), and the library-sync stream the command line
// relays.

#include "base/result.hpp"
#include "cli/support/records.hpp"
#include "daemon/client/daemon_client.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string_view>

namespace tamrow::cli::daemon_client {

using namespace ::tamrow::daemon_client;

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
