#pragma once
// `tamrow-daemon --mcp`: the Model Context Protocol server. JSON-RPC 2.0,
// one message per line, on the daemon's standard input and on a private
// copy of its standard output (standard output itself is pointed at
// standard error while the server runs, so nothing but protocol messages
// ever reaches the client: not a log line, not a child's chatter).

#include "base/result.hpp"
#include "base/time.hpp"
#include "cite/clients/registry_clients.hpp"
#include "daemon/mcp/daemon_link.hpp"
#include "daemon/mcp/registry.hpp"
#include "daemon/mcp/tasks.hpp"
#include "daemon/ops/engine.hpp"
#include "ml/ml_worker.hpp"

#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <chrono>
#include <thread>
#include <vector>

namespace tamrow::daemon::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kServerName = "tamrow";
inline constexpr std::string_view kServerVersion = "0.3.7";

// The citation library's configuration and registry clients, built once
// and shared read-only by every call.
struct CiteRuntime {
  std::filesystem::path library_root;
  cite::clients::RegistryClients clients;
};

// Where the tools find what lies outside the daemon; tests point these at
// fakes.
struct ServerSettings {
  // The command-line program the claim verification runs.
  std::filesystem::path tamrow_exe = "tamrow";
  // The Zotero web API.
  std::string zotero_base_url;
  const time::Clock* clock = &time::system_clock();
  // Loads the in-process BGE embedder (ml::load_bge_embedder when empty).
  std::function<ml::MlResult<std::shared_ptr<const ml::Embedder>>()> load_bge;
  // The account service's base address; TAMROW_API_URL's rule when unset.
  std::optional<std::string> api_base_url;
  // How long one exchange with the account service may take in all.
  std::chrono::milliseconds api_timeout{30000};
};

// The in-process model the embedding tools share: loaded on the first call
// that needs it and kept for the server's life, so a call pays for the
// model once, not every time. A failed load is not kept: the next call
// tries again.
struct ModelSlot {
  std::mutex mutex;
  std::shared_ptr<const ml::Embedder> bge;
};

// What claim_to_citations read of each library entry on its last call
// (record, summary body, vector), with the identity of the files it came
// from, so that the next call reads again only what changed.
struct EntryMemo;
struct CitationMemo {
  std::mutex mutex;
  // The library root, summaries folder and model the entries were read for.
  std::string scope;
  std::map<std::string, std::shared_ptr<EntryMemo>> entries;
};

struct McpServer {
  std::string workspace_id;  // the bound workspace, 26-character ULID text
  std::filesystem::path library_root;
  std::shared_ptr<const ToolRegistry> tools;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<const CiteRuntime> cite;
  std::shared_ptr<TaskStore> tasks;
  // The engine's one ML worker client; it lets one request at a time
  // reach the worker.
  std::shared_ptr<ml::MlWorker> ml_worker;
  std::shared_ptr<ModelSlot> models = std::make_shared<ModelSlot>();
  std::shared_ptr<CitationMemo> citation_memo = std::make_shared<CitationMemo>();
  ServerSettings settings;
  // Where calls on workspace data go: the daemon serving the data root, or
  // this session (daemon_link.hpp). None in a server built without one,
  // whose engine is its own.
  std::shared_ptr<DaemonLink> link;
};

// The server's BGE embedder, loaded on first use.
ml::MlResult<std::shared_ptr<const ml::Embedder>> server_bge_embedder(const McpServer& server);

// Resolves the library root, reads (or first creates) the global
// configuration, builds the registry clients and the tool registry. No
// network traffic. Errors: "resolve library root: {}", "init cite runtime: {}".
Result<McpServer, Error> build_mcp_server(std::shared_ptr<Engine> engine, std::string workspace_id,
                                          ServerSettings settings);

// The settings of a real run: TAMROW_CLI_EXE, else `tamrow` beside this
// program, else `tamrow` on PATH; ZOTERO_BASE_URL, else the public API;
// TAMROW_API_TIMEOUT_MS, else 30 seconds.
ServerSettings server_settings_from_env();

// How much one client may have the server do at once; a request beyond
// the limits is refused rather than given a thread of its own.
struct ConnectionLimits {
  std::size_t max_requests = 64;  // requests being answered
  std::size_t max_tasks = 64;     // background task calls running
};

// One client connection: reads messages, answers them through `write_line`
// (called from several threads, one whole line at a time, never
// interleaved). Requests run on threads of their own, so a long tool call
// never holds up a ping or a second call.
class Connection {
 public:
  Connection(std::shared_ptr<const McpServer> server, std::function<void(std::string_view)> write_line,
             ConnectionLimits limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One incoming line (without its line feed).
  void on_line(std::string_view line);
  // A line longer than the server reads was dropped.
  void on_oversized_line(std::size_t limit);
  // Waits until every request in flight has been answered and every
  // background task call has ended.
  void drain();
  // The client has gone: every tool call in flight and every running task
  // is cancelled (its stop token set, its answer never sent).
  void cancel_tool_calls();
  // drain() for at most `limit`; false when something is still running.
  bool drain_for(std::chrono::milliseconds limit);
  bool initialized() const;

  // Answers one already parsed request on the calling thread; none for a
  // cancelled request. For tests.
  std::optional<json::json> handle_request(const json::json& id, std::string_view method, const json::json& params,
                                           const std::shared_ptr<std::atomic<bool>>& cancelled);

 private:
  void send(const json::json& message);
  void spawn(std::function<void()> work);
  json::json call_tool(const json::json& params, const std::shared_ptr<std::atomic<bool>>& cancelled,
                       std::optional<McpError>& error);

  std::shared_ptr<const McpServer> server_;
  std::function<void(std::string_view)> write_line_;
  ConnectionLimits limits_;
  std::mutex write_mu_;

  mutable std::mutex mu_;
  bool initialized_ = false;
  struct InFlight {
    std::shared_ptr<std::atomic<bool>> cancelled;
    bool tool_call = false;
  };
  std::map<std::string, InFlight> in_flight_;  // by the id's JSON text
  std::vector<std::thread> threads_;
};

// The longest message read; a longer line is answered with a parse error
// and dropped, so a client cannot make the server hold unbounded input.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

// Serves `server` on file descriptors: requests from `in_fd`, messages to
// `out_fd`, until the input ends. Then the tool calls still running are
// cancelled; those that have not ended after kShutdownGrace are left
// behind (with the connection they use) for the process's end, so a call
// that cannot be stopped never keeps the server from exiting. Fails with "mcp serve init: {}" when the
// input ends before the client has initialised.
inline constexpr std::chrono::milliseconds kShutdownGrace{1000};

Status serve_mcp(std::shared_ptr<const McpServer> server, int in_fd, int out_fd,
                 std::size_t max_message = kMaxMessageBytes);

}  // namespace tamrow::daemon::mcp
