/*
 * Answers JSON-RPC messages of the Model Context Protocol, one per line, for a server built once
 * and then shared read-only. serve_mcp cuts the input into lines and hands them to a Connection,
 * which handles bad messages, notifications and initialize on the reading thread and gives other
 * requests a thread each. Such a thread goes through handle_request, and for tools/call through
 * call_tool, which runs the tool at once or starts a second counted thread for a task.
 * Cancellation is a shared flag that running work has to look at, so ending a connection means
 * setting flags and then waiting on the thread count.
 */
#include "daemon/mcp/server.hpp"

#include "base/files.hpp"
#include "base/json_value.hpp"
#include "base/log.hpp"
#include "cite/zotero/zotero_client.hpp"
#include "ml/bge_embedder.hpp"
#include "ocr/provision.hpp"
#include "paths/install.hpp"
#include "paths/paths.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <unistd.h>

namespace tamrow::daemon::mcp {

namespace {

constexpr const char* kTarget = "tamrow_daemon";
constexpr const char* kRelatedTaskKey = "io.modelcontextprotocol/related-task";

constexpr std::string_view kUnpackedInstructions =
    "Tamrow is installed in a folder unpacked by hand, so updates and the plugin both need steps taken by hand. If "
    "the user asks about updating or installing Tamrow, tell them `tamrow migrate` moves it to the managed layout: "
    "it copies rather than deletes, and running it twice is safe.";

// The id is null when the message was unreadable or its id was neither a string nor an integer.
json::json error_message(const json::json& id, const McpError& e) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", e.to_json()}};
}

json::json result_message(const json::json& id, json::json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

McpError invalid_request(std::string why) { return McpError{kInvalidRequest, std::move(why), {}}; }

// The task id named by a task request's params.
Result<std::string, McpError> task_id_of(const json::json& params) {
  if (!params.is_object() || !params.contains("taskId"))
    return tl::unexpected(McpError{kInvalidParams, "missing field `taskId`", {}});
  const auto& v = params["taskId"];
  if (!v.is_string()) return tl::unexpected(McpError{kInvalidParams, "`taskId` must be a string", {}});
  return v.get<std::string>();
}

// What is announced here has to match what handle_request answers: a capability added in one place
// needs its method in the other. The version the client proposes is not consulted; the reply names
// the server's own.
json::json initialize_result() {
  json::json caps = {{"tools", json::json::object()},
                     {"completions", json::json::object()},
                     {"tasks",
                      {{"list", json::json::object()},
                       {"cancel", json::json::object()},
                       {"requests", {{"tools", {{"call", json::json::object()}}}}}}}};
  json::json r = {{"protocolVersion", kProtocolVersion},
                  {"capabilities", std::move(caps)},
                  {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
  // A failed detection counts as any other install: the instructions field is simply left out.
  if (auto m = paths::detect_install_method(); m && *m == paths::InstallMethod::Unpacked)
    r["instructions"] = kUnpackedInstructions;
  return r;
}

}  // namespace

// ---- construction ------------------------------------------------------------

Result<McpServer, Error> build_mcp_server(std::shared_ptr<Engine> engine, std::string workspace_id,
                                          ServerSettings settings) {
  auto library = paths::resolve_library_root();
  if (!library) return tl::unexpected(Error(fmt::format("resolve library root: {}", library.error().message())));
  // The tools read the library's entries as the user's own: one in the data
  // root that another account made or may change is not served.
  if (auto held = paths::hold_data_dir(*library, paths::DataUse::Read); !held)
    return tl::unexpected(std::move(held.error()).context(fmt::format("open library at {}", fs::display(*library))));
  auto clients = cite::clients::build_registry_clients();
  if (!clients) return tl::unexpected(Error(fmt::format("init cite runtime: {}", clients.error().message())));

  // The engine is moved into s before its worker is looked at, so the checks further down read
  // s.engine, not the emptied parameter.
  McpServer s;
  s.workspace_id = std::move(workspace_id);
  s.library_root = *library;
  s.tools = std::make_shared<const ToolRegistry>(build_tool_registry());
  s.engine = std::move(engine);
  s.cite = std::make_shared<const CiteRuntime>(CiteRuntime{*library, std::move(*clients)});
  // The clock is dereferenced unchecked, so settings must carry one, and this has to come before
  // settings is moved away below.
  s.tasks = std::make_shared<TaskStore>(*settings.clock);
  // The engine's worker is shared when it has one, so tools and engine do not each bring their
  // own. Otherwise one is made from the environment, with the bare name "uv" when no uv was
  // located.
  if (s.engine && s.engine->ml_worker) {
    s.ml_worker = s.engine->ml_worker;
  } else {
    const auto uv = ocr::locate_uv();
    s.ml_worker = std::make_shared<ml::MlWorker>(ml::ml_worker_options_from_env(uv ? uv->string() : std::string("uv")));
  }
  s.settings = std::move(settings);
  return s;
}

// Settings that are missing or unusable keep the defaults of ServerSettings; nothing here fails.
// The path in TAMROW_CLI_EXE is taken as given, while the tamrow beside the running executable is
// used only if it is a file.
ServerSettings server_settings_from_env() {
  ServerSettings s;
  if (const char* exe = std::getenv("TAMROW_CLI_EXE"); exe && *exe) {
    s.tamrow_exe = exe;
  } else if (auto self = paths::current_exe()) {
    auto beside = self->parent_path() / "tamrow";
    if (fs::is_file(beside)) s.tamrow_exe = beside;
  }
  s.zotero_base_url = cite::zotero::zotero_base_url_setting();
  if (const char* ms = std::getenv("TAMROW_API_TIMEOUT_MS"); ms && *ms) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(ms, ms + std::strlen(ms), v);
    // The whole text must be a number from 1 to 3600000, one hour. "5000" gives five seconds;
    // "5000ms" stops at the m and is ignored, as are "0", "-1" and a value too large for 64 bits.
    if (ec == std::errc() && *end == '\0' && v > 0 && v <= 3600000) s.api_timeout = std::chrono::milliseconds(v);
  }
  return s;
}

// The lock is held during the load, so callers that arrive together wait for one load and share
// its embedder. A failure is returned but not kept: the next call tries again.
ml::MlResult<std::shared_ptr<const ml::Embedder>> server_bge_embedder(const McpServer& server) {
  std::lock_guard lock(server.models->mutex);
  if (server.models->bge) return server.models->bge;
  ml::MlResult<std::shared_ptr<const ml::Embedder>> loaded = server.settings.load_bge
                                                                  ? server.settings.load_bge()
                                                                  : ml::MlResult<std::shared_ptr<const ml::Embedder>>(
                                                                        ml::load_bge_embedder());
  if (loaded) server.models->bge = *loaded;
  return loaded;
}

// ---- one connection ----------------------------------------------------------

struct ActiveCount {
  std::mutex mu;
  std::condition_variable cv;
  // Threads started and not yet finished, task threads included. Guarded by mu; cv is signalled
  // when it falls to zero.
  std::size_t n = 0;
};

namespace {
// Threads of all connections are counted per connection through this map;
// a connection's own counter lives as long as it does.
std::mutex g_counts_mu;
std::map<const Connection*, std::shared_ptr<ActiveCount>> g_counts;

// Makes the counter on first use. Callers get shared ownership, so a thread that is just finishing
// can still unlock the mutex after the connection has removed its map entry.
std::shared_ptr<ActiveCount> counter_of(const Connection* c) {
  std::lock_guard lock(g_counts_mu);
  auto& p = g_counts[c];
  if (!p) p = std::make_shared<ActiveCount>();
  return p;
}
}  // namespace

Connection::Connection(std::shared_ptr<const McpServer> server, std::function<void(std::string_view)> write_line,
                       ConnectionLimits limits)
    : server_(std::move(server)), write_line_(std::move(write_line)), limits_(limits) {
  (void)counter_of(this);
}

// Waits first, because request threads use this object until they are counted out. The entry is
// erased so that a later connection at the same address starts with a counter of its own.
Connection::~Connection() {
  drain();
  std::lock_guard lock(g_counts_mu);
  g_counts.erase(this);
}

bool Connection::initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

// The text is built outside the lock and written under it, so answers from several threads do not
// mix within a line. The callback gets the line without its newline.
void Connection::send(const json::json& message) {
  const std::string line = json::write(message);
  std::lock_guard lock(write_mu_);
  write_line_(line);
}

// Threads are detached and counted rather than joined. The count goes up before the thread exists,
// so a drain that follows cannot miss it, and comes down after the work has returned, so a drain
// that sees zero knows nothing still uses the connection.
void Connection::spawn(std::function<void()> work) {
  auto count = counter_of(this);
  {
    std::lock_guard lock(count->mu);
    ++count->n;
  }
  std::thread([count, work = std::move(work)] {
    work();
    std::lock_guard lock(count->mu);
    if (--count->n == 0) count->cv.notify_all();
  }).detach();
}

void Connection::drain() {
  auto count = counter_of(this);
  std::unique_lock lock(count->mu);
  count->cv.wait(lock, [&] { return count->n == 0; });
}

// Returns false when work is still running at the limit; the connection must then not be
// destroyed, since its destructor waits without one.
bool Connection::drain_for(std::chrono::milliseconds limit) {
  auto count = counter_of(this);
  std::unique_lock lock(count->mu);
  return count->cv.wait_for(lock, limit, [&] { return count->n == 0; });
}

// Only asks: a tool body stops when it next checks its flag, and the caller still has to drain.
// Calls marked here get no answer, while other requests in flight keep theirs.
void Connection::cancel_tool_calls() {
  {
    std::lock_guard lock(mu_);
    for (auto& [key, call] : in_flight_)
      if (call.tool_call) call.cancelled->store(true);
  }
  if (const auto n = server_->tasks->cancel_running(); n > 0)
    log::info(kTarget, "input closed: running tasks cancelled", {{"n", std::to_string(n)}});
}

// Runs on the reading thread and must return quickly, so whatever may take time goes to spawn.
// Checks run from the envelope inwards, and an error carries the request's id only if that id is
// usable.
void Connection::on_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto parsed = json::parse_sorted(line);
  if (!parsed) {
    send(error_message(nullptr, McpError{kParseError, fmt::format("Parse error: {}", parsed.error().message()), {}}));
    return;
  }
  const json::json& msg = *parsed;
  if (!msg.is_object()) {
    send(error_message(nullptr, invalid_request("Invalid Request: a message is one JSON object")));
    return;
  }
  const bool has_id = msg.contains("id");
  json::json id = has_id ? msg["id"] : json::json(nullptr);
  // A null or fractional id counts as present but not usable: such a message is refused below
  // rather than treated as a notification.
  const bool id_ok = has_id && (id.is_string() || id.is_number_integer());
  if (msg.value("jsonrpc", json::json()) != "2.0") {
    send(error_message(id_ok ? id : json::json(nullptr), invalid_request("Invalid Request: jsonrpc must be \"2.0\"")));
    return;
  }
  if (!msg.contains("method")) return;  // a response: this server sends no requests
  if (!msg["method"].is_string()) {
    send(error_message(id_ok ? id : json::json(nullptr), invalid_request("Invalid Request: method must be a string")));
    return;
  }
  const std::string method = msg["method"].get<std::string>();
  const json::json params = msg.contains("params") ? msg["params"] : json::json::object();

  // Without an id nothing may be answered, so unknown notifications are dropped silently.
  if (!has_id) {
    if (method == "notifications/initialized") {
      std::lock_guard lock(mu_);
      initialized_ = true;
    } else if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
      std::lock_guard lock(mu_);
      // The key is the id's JSON text, so the integer 1 and the string "1" are different requests.
      // An id that is no longer in flight is ignored, as a cancellation can cross with the answer.
      if (auto it = in_flight_.find(json::write(params["requestId"])); it != in_flight_.end())
        it->second.cancelled->store(true);
    }
    return;
  }
  if (!id_ok) {
    send(error_message(nullptr, invalid_request("Invalid Request: id must be a string or an integer")));
    return;
  }
  // Answered on the reading thread, so initialized_ is set before the next line is read. It takes
  // no place in in_flight_ and is answered even when the server is busy.
  if (method == "initialize") {
    {
      std::lock_guard lock(mu_);
      initialized_ = true;
    }
    send(result_message(id, initialize_result()));
    return;
  }

  auto flag = std::make_shared<std::atomic<bool>>(false);
  const std::string key = json::write(id);
  {
    std::lock_guard lock(mu_);
    // Two live requests with one id would share a key, and a cancellation could not tell them
    // apart. The refusal is sent while mu_ is held, which works because send takes only write_mu_;
    // write_line_ must not call back into the connection.
    if (in_flight_.contains(key)) {
      send(error_message(id, invalid_request(fmt::format("Invalid Request: request id {} is already in use", key))));
      return;
    }
    if (in_flight_.size() >= limits_.max_requests) {
      send(error_message(id, McpError{kInternalError,
                                      fmt::format("server busy: {} requests are being answered; send this one again "
                                                  "when one has been answered",
                                                  in_flight_.size()),
                                      {}}));
      return;
    }
    in_flight_.emplace(key, InFlight{flag, method == "tools/call"});
  }
  // Everything is captured by value because the line's buffer is reused once on_line returns. The
  // key is erased before the reply goes out, so a client that reuses the id as soon as it reads
  // the answer is not refused.
  spawn([this, id, key, method, params, flag] {
    auto reply = handle_request(id, method, params, flag);
    {
      std::lock_guard lock(mu_);
      in_flight_.erase(key);
    }
    if (reply) send(*reply);
  });
}

// Returns nothing when the request was cancelled, and then nothing is sent. The flag is read after
// the work is done, so a cancellation that comes during the work still suppresses the answer.
std::optional<json::json> Connection::handle_request(const json::json& id, std::string_view method,
                                                     const json::json& params,
                                                     const std::shared_ptr<std::atomic<bool>>& cancelled) {
  auto answer = [&](Result<json::json, McpError> r) -> std::optional<json::json> {
    if (cancelled && cancelled->load()) return std::nullopt;
    return r ? result_message(id, std::move(*r)) : error_message(id, r.error());
  };
  auto not_offered = [&] { return answer(tl::unexpected(McpError{kMethodNotFound, std::string(method), {}})); };

  if (method == "ping") return answer(json::json::object());
  if (method == "tools/list") return answer(json::json{{"tools", server_->tools->list_json()}});
  // Prompts, resources and completions have no content here; an empty list lets a client that asks
  // anyway carry on without an error.
  if (method == "prompts/list") return answer(json::json{{"prompts", json::json::array()}});
  if (method == "resources/list") return answer(json::json{{"resources", json::json::array()}});
  if (method == "resources/templates/list") return answer(json::json{{"resourceTemplates", json::json::array()}});
  if (method == "completion/complete")
    return answer(json::json{{"completion", {{"values", json::json::array()}}}});
  if (method == "tools/call") {
    std::optional<McpError> error;
    json::json r = call_tool(params, cancelled, error);
    if (error) return answer(tl::unexpected(*error));
    return answer(std::move(r));
  }
  auto& tasks = *server_->tasks;
  if (method == "tasks/list") {
    json::json list = json::json::array();
    for (const auto& t : tasks.list_running()) list.push_back(t.to_json());
    return answer(json::json{{"tasks", std::move(list)}});
  }
  if (method == "tasks/get" || method == "tasks/cancel" || method == "tasks/result") {
    auto task_id = task_id_of(params);
    if (!task_id) return answer(tl::unexpected(task_id.error()));
    if (method == "tasks/get") {
      auto info = tasks.get(*task_id);
      return answer(info ? Result<json::json, McpError>(info->to_json()) : tl::unexpected(info.error()));
    }
    if (method == "tasks/cancel") {
      auto info = tasks.cancel(*task_id);
      if (info) log::info(kTarget, "task cancelled", {{"task", *task_id}});
      return answer(info ? Result<json::json, McpError>(info->to_json()) : tl::unexpected(info.error()));
    }
    auto outcome = tasks.take_result(*task_id);
    if (!outcome) return answer(tl::unexpected(outcome.error()));
    if (auto* ok = std::get_if<ToolResult>(&*outcome)) {
      json::json r = ok->to_json();
      // Ties the result to its task, since the request that fetches it has an id of its own.
      r["_meta"] = {{kRelatedTaskKey, {{"taskId", *task_id}}}};
      return answer(std::move(r));
    }
    if (auto* tool_error = std::get_if<McpError>(&*outcome))
      return answer(tl::unexpected(McpError{kInternalError, fmt::format("task failed: {}", tool_error->message), {}}));
    return answer(tl::unexpected(McpError{
        kInternalError, fmt::format("task execution error: {}", std::get<ExecutionError>(*outcome).message), {}}));
  }
  // logging/setLevel, prompts/get, resources/read, resources/(un)subscribe
  // and every method this server does not know.
  return not_offered();
}

// A failure is reported through error and the returned value is then meaningless, so the caller
// must look at error first. A tool's own answer goes out as it is.
json::json Connection::call_tool(const json::json& params, const std::shared_ptr<std::atomic<bool>>& cancelled,
                                 std::optional<McpError>& error) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    error = McpError{kInvalidParams, "tools/call needs a string `name`", {}};
    return {};
  }
  const std::string name = params["name"].get<std::string>();
  const json::json* arguments = params.contains("arguments") && !params["arguments"].is_null() ? &params["arguments"]
                                                                                                 : nullptr;
  const bool as_task = params.contains("task") && !params["task"].is_null();
  const ToolDef* tool = server_->tools->find(name);
  // An unknown tool passes this check. Called directly it fails at once; called as a task it is
  // accepted, and tasks/result later answers "task failed: tool not found".
  if (tool && as_task && !tool->task_optional) {
    error = McpError{kInvalidParams, "Tool does not support task-based invocation", {}};
    return {};
  }

  if (!as_task) {
    if (!tool) {
      error = McpError{kInvalidParams, "tool not found", {}};
      return {};
    }
    auto outcome = run_tool(*tool, *server_, arguments, CallContext{cancelled});
    if (!outcome) {
      error = outcome.error();
      return {};
    }
    return outcome->to_json();
  }

  // A task: accepted at once, run in the background, fetched by tasks/result.
  const json::json& task = params["task"];
  // Two levels keep three cases apart: no ttl given leaves the outer one empty, null sets the
  // outer and leaves the inner empty, and 1500.7 becomes 1500. A negative or non-numeric ttl
  // counts as not given.
  std::optional<std::optional<std::int64_t>> ttl;
  if (task.is_object() && task.contains("ttl")) {
    const auto& t = task["ttl"];
    if (t.is_null()) ttl = std::optional<std::int64_t>();
    else if (t.is_number() && t.get<double>() >= 0) ttl = static_cast<std::int64_t>(t.get<double>());
  }
  if (const auto running = server_->tasks->running_count(); running >= limits_.max_tasks) {
    error = McpError{kInternalError, fmt::format("failed to enqueue task: {} tasks are running already", running), {}};
    return {};
  }
  log::info(kTarget, fmt::format("Enqueueing task for tool call: {}", name));
  // A task has its own flag: the tools/call request is over once the task is accepted, so
  // cancelling that request does not stop the task.
  auto task_flag = std::make_shared<std::atomic<bool>>(false);
  TaskInfo info = server_->tasks->start(ttl, task_flag);
  // arguments points into the request's params, which may be gone before the task runs. had_args
  // keeps the difference between no arguments and an empty object for run_tool.
  json::json args_copy = arguments ? *arguments : json::json::object();
  const bool had_args = arguments != nullptr;
  auto server = server_;
  // Holding server keeps the registry alive, and with it the tool pointer. The thread does not
  // touch the connection, but spawn counts it, so a drain waits for tasks too.
  spawn([server, tool, name, args_copy, had_args, task_flag, id = info.id] {
    TaskOutcome outcome;
    if (!tool) {
      outcome = McpError{kInvalidParams, "tool not found", {}};
    } else {
      auto r = run_tool(*tool, *server, had_args ? &args_copy : nullptr, CallContext{task_flag});
      if (r) outcome = std::move(*r);
      else outcome = std::move(r.error());
    }
    server->tasks->finish(id, std::move(outcome));
  });
  return json::json{{"task", info.to_json()}};
}

// ---- serving on file descriptors -------------------------------------------------

void Connection::on_oversized_line(std::size_t limit) {
  send(error_message(nullptr, McpError{kParseError, fmt::format("Parse error: a message is longer than {} bytes", limit), {}}));
}

Status serve_mcp(std::shared_ptr<const McpServer> server, int in_fd, int out_fd, std::size_t max_message) {
  auto write_line = [out_fd](std::string_view line) {
    std::string buf(line);
    buf.push_back('\n');
    std::size_t off = 0;
    // One write may take only part of the line, so the loop goes on from off until all of it is
    // out.
    while (off < buf.size()) {
      ssize_t n = ::write(out_fd, buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the client has gone; its answers go nowhere
      off += static_cast<std::size_t>(n);
    }
  };
  auto owned = std::make_unique<Connection>(std::move(server), write_line);
  Connection& conn = *owned;
  // Bytes after the last newline seen. A read may end inside a message: after one whole line and
  // the start of another, the first is handled and the rest waits here for the next read.
  std::string pending;
  bool dropping = false;  // inside a line that was too long
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      conn.drain();
      return tl::unexpected(Error::from_errno(errno, "mcp serve loop: read standard input"));
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (dropping) {  // the end of a line already answered as too long
        dropping = false;
        continue;
      }
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > max_message) conn.on_oversized_line(max_message);
      else conn.on_line(line);
    }
    pending.erase(0, start);
    // Checked without waiting for a newline, so pending stays within max_message plus one read.
    // With a limit of 100000, a line of 150000 bytes gets one error when the limit is passed; what
    // follows up to its newline is discarded.
    if (pending.size() > max_message) {
      if (!dropping) conn.on_oversized_line(max_message);
      dropping = true;
      pending.clear();
    }
  }
  // A last message without a newline still counts, but the tail of an overlong line does not.
  if (!pending.empty() && !dropping) conn.on_line(pending);
  // Nobody is left to ask for the results of running tool calls: stop them
  // rather than wait for them. Quick requests in flight are still answered.
  conn.cancel_tool_calls();
  if (!conn.drain_for(kShutdownGrace)) {
    log::info(kTarget, "input closed: leaving tool calls that did not stop to the end of the process");
    // Their threads still use the connection and the server it holds.
    const bool initialized = conn.initialized();
    (void)owned.release();
    if (!initialized) return tl::unexpected(Error("mcp serve init: the input ended before the client initialised"));
    return {};
  }
  if (!conn.initialized()) return tl::unexpected(Error("mcp serve init: the input ended before the client initialised"));
  return {};
}

}  // namespace tamrow::daemon::mcp
