#pragma once
// The JSON-lines protocol of the Python worker processes, and the client
// machinery every worker client shares (the ML worker here, the OCR worker
// later).
//
// One request at a time per worker, over the child's standard input and
// output: the program writes one compact JSON object with sorted keys,
// {"id":N,"method":"...","params":{...}}, and a line feed; the worker answers
// with one line holding {"id":N,"result":...} or {"id":N,"error":{"message":...}}.
//
// A JsonLinesWorker starts its worker on the first request, keeps it for
// later ones, kills it after any failed exchange (the next request starts a
// new one) and when it is destroyed. The worker runs in a process group of
// its own, so killing it also ends what it started (uv runs Python as its
// child). An optional address-space limit is set in the child between fork
// and exec.

#include "base/files.hpp"
#include "base/json.hpp"
#include "ml/worker_error.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::ml {

using namespace std::chrono_literals;

struct WorkerCommand {
  // argv[0] is a path, or a bare name looked up on PATH when the worker starts.
  std::vector<std::string> argv;
  // The worker's project directory, named by a start failure.
  std::filesystem::path project_dir;
  // "ml" or "ocr": the client's name in the start failure's text.
  std::string worker = "ml";
  // RLIMIT_AS (soft and hard) of the child, in bytes.
  std::optional<std::uint64_t> memory_limit;
  // Variables set (or overwritten) in the child's environment; everything
  // else is inherited.
  std::vector<std::pair<std::string, std::string>> env_set{};
};

struct WorkerSettings {
  // The request that starts a worker gets at least this long, since loading
  // a model can take minutes.
  std::chrono::milliseconds start_minimum = 900s;
};

// One running worker: the child, its standard input and its buffered
// standard output. Destroying it kills the child's process group and reaps
// the child.
class WorkerProcess {
 public:
  WorkerProcess(pid_t pid, fs::UniqueFd in, fs::UniqueFd out) : pid_(pid), in_(std::move(in)), out_(std::move(out)) {}
  WorkerProcess(WorkerProcess&& o) noexcept;
  WorkerProcess& operator=(WorkerProcess&&) = delete;
  WorkerProcess(const WorkerProcess&) = delete;
  ~WorkerProcess();

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` before `deadline`.
  MlResult<void> write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
  // Bytes up to and including the next line feed, or up to the end of the
  // stream; empty at the end of the stream. None when `deadline` passes.
  MlResult<std::optional<std::string>> read_line(std::chrono::steady_clock::time_point deadline);

 private:
  pid_t pid_ = -1;
  fs::UniqueFd in_;
  fs::UniqueFd out_;
  std::string buffer_;  // read ahead of the current line
  bool eof_ = false;
};

// Starts the command with pipes for standard input and output (standard
// error inherited, the environment our own plus `env_set`). A failure is
// Spawn.
MlResult<WorkerProcess> spawn_worker(const WorkerCommand& cmd);

// {"id":..,"method":..,"params":..} compact, keys in ascending order at every level.
std::string worker_request_line(std::uint64_t id, std::string_view method, const json::json& params);

// The checks of one reply line against the request id: "non-JSON response:
// {parser}: {line}", "id mismatch: sent {}, got Some(n)/None", Remote for a
// non-null `error`, "missing result field" when there is no `result`.
MlResult<json::ordered_json> check_worker_reply(std::string_view line, std::uint64_t id);

// The value when there is one, else Protocol "missing result field".
MlResult<json::ordered_json> require_result_field(const std::optional<json::ordered_json>& value);

class JsonLinesWorker {
 public:
  explicit JsonLinesWorker(WorkerCommand cmd, WorkerSettings settings = {});
  ~JsonLinesWorker();
  JsonLinesWorker(const JsonLinesWorker&) = delete;
  JsonLinesWorker& operator=(const JsonLinesWorker&) = delete;

  // One exchange under `limit` (raised to the start minimum when this
  // request starts the worker), measured from the moment the worker is
  // available. Requests of several threads are admitted one at a time, in
  // the order they arrived.
  MlResult<json::ordered_json> request(std::string_view method, const json::json& params,
                                       std::chrono::milliseconds limit);

  // The running worker's process id, if one runs.
  std::optional<pid_t> worker_pid() const;
  const WorkerCommand& command() const { return cmd_; }

 private:
  MlResult<json::ordered_json> exchange(WorkerProcess& p, const std::string& line, std::uint64_t id,
                                        std::chrono::milliseconds limit);

  WorkerCommand cmd_;
  WorkerSettings settings_;
  std::atomic<std::uint64_t> next_id_{1};

  // A first-come first-served lock over the slot.
  class Turn;
  mutable std::mutex mutex_;
  mutable std::condition_variable turn_;
  mutable std::uint64_t next_ticket_ = 0;
  mutable std::uint64_t serving_ = 0;
  std::optional<WorkerProcess> slot_;
};

}  // namespace tamrow::ml
