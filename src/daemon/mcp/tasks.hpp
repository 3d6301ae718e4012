#pragma once
// The store of task-based tool calls: each task is running until its call
// ends or it is cancelled, then finished until its result is fetched once
// or its time to live (counted from its creation) has passed. Task ids are
// minted here, never taken from the request, so two calls can never share
// one (a request id 7 and a request id "7" are two tasks).

#include "base/time.hpp"
#include "daemon/mcp/errors.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamrow::daemon::mcp {

enum class TaskStatus { Working, Completed, Failed, Cancelled };
std::string_view task_status_name(TaskStatus s);

// How often a client is asked to look at a running task; tasks/result
// waits for the end without polling.
inline constexpr std::int64_t kPollIntervalMs = 250;

struct TaskInfo {
  std::string id;
  TaskStatus status = TaskStatus::Working;
  std::optional<std::string> status_message;
  time::UtcTime created_at;
  time::UtcTime last_updated_at;
  std::optional<std::int64_t> ttl_ms;  // none: kept until fetched

  // The protocol's task object.
  json::json to_json() const;
};

// What a finished task holds: the tool's result, the tool's error, or an
// execution error of the background call (a cancellation included).
struct ExecutionError {
  std::string message;
};
using TaskOutcome = std::variant<ToolResult, McpError, ExecutionError>;

class TaskStore {
 public:
  // How long a task is kept when the request names no time to live.
  static constexpr std::int64_t kDefaultTtlMs = 60 * 60 * 1000;

  explicit TaskStore(const time::Clock& clock = time::system_clock()) : clock_(clock) {}

  // A new running task. `requested_ttl`: absent takes the default, a null
  // ttl (nullopt inside) keeps the result until it is fetched.
  TaskInfo start(std::optional<std::optional<std::int64_t>> requested_ttl,
                 std::shared_ptr<std::atomic<bool>> cancel_flag);

  // The background call's outcome; dropped when the task was cancelled or
  // has expired meanwhile.
  void finish(const std::string& id, TaskOutcome outcome);

  Result<TaskInfo, McpError> get(const std::string& id);
  std::vector<TaskInfo> list_running();
  Result<TaskInfo, McpError> cancel(const std::string& id);

  // Waits until the task has finished, then hands its outcome over once and
  // forgets the task.
  Result<TaskOutcome, McpError> take_result(const std::string& id);

  // Running tasks, for the server's orderly end.
  std::size_t running_count();
  // Cancels every running task as cancel() does; returns how many.
  std::size_t cancel_running();

 private:
  struct Entry {
    TaskInfo info;
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    std::optional<TaskOutcome> outcome;  // set once finished
  };
  void expire_locked();
  void cancel_locked(Entry& e);
  McpError not_found(const std::string& id) const;

  const time::Clock& clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Entry> tasks_;
};

}  // namespace tamrow::daemon::mcp
