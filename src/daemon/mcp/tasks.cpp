/*
 * Tracks background tool calls in one map guarded by one mutex, from the moment a call is accepted
 * until its outcome is collected or lapses. An entry counts as running while its outcome is empty;
 * that, rather than the status, is what the functions here test. The first outcome stored wins,
 * whether it comes from the call's end or from a cancellation, and storing one wakes the threads
 * waiting for results. No timer drops old entries: they are swept when a new task starts or a
 * client-facing lookup runs.
 */
#include "daemon/mcp/tasks.hpp"

#include "base/ids.hpp"

#include <fmt/core.h>

namespace tamrow::daemon::mcp {

std::string_view task_status_name(TaskStatus s) {
  switch (s) {
    case TaskStatus::Working: return "working";
    case TaskStatus::Completed: return "completed";
    case TaskStatus::Failed: return "failed";
    case TaskStatus::Cancelled: return "cancelled";
  }
  return "failed";
}

json::json TaskInfo::to_json() const {
  // A task without a time to live carries an explicit null ttl, whereas a missing status message
  // leaves its key out.
  json::json t = {{"taskId", id},
                  {"status", task_status_name(status)},
                  {"createdAt", time::format_rfc3339(created_at, time::Fraction::Millis)},
                  {"lastUpdatedAt", time::format_rfc3339(last_updated_at, time::Fraction::Millis)},
                  {"ttl", ttl_ms ? json::json(*ttl_ms) : json::json(nullptr)},
                  {"pollInterval", kPollIntervalMs}};
  if (status_message) t["statusMessage"] = *status_message;
  return t;
}

TaskInfo TaskStore::start(std::optional<std::optional<std::int64_t>> requested_ttl,
                          std::shared_ptr<std::atomic<bool>> cancel_flag) {
  std::lock_guard lock(mu_);
  expire_locked();
  TaskInfo info;
  // The lock is held from this check to the emplace, so no other thread can take the id in
  // between.
  do {
    info.id = ids::Ulid::generate(clock_).to_string();
  } while (tasks_.contains(info.id));
  info.status = TaskStatus::Working;
  info.status_message = "Task accepted";
  info.created_at = info.last_updated_at = clock_.now();
  // The outer optional says whether a ttl was given, the inner one its value: absent gives
  // 3,600,000 ms, a given nullopt gives no limit, a given 5000 gives 5000.
  info.ttl_ms = requested_ttl ? *requested_ttl : std::optional<std::int64_t>(kDefaultTtlMs);
  tasks_.emplace(info.id, Entry{info, std::move(cancel_flag), std::nullopt});
  return info;
}

void TaskStore::finish(const std::string& id, TaskOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || it->second.outcome) return;  // cancelled or expired
    auto& e = it->second;
    e.info.status = std::holds_alternative<ToolResult>(outcome) ? TaskStatus::Completed : TaskStatus::Failed;
    e.info.status_message.reset();
    e.info.last_updated_at = clock_.now();
    e.outcome = std::move(outcome);
  }
  // Waiters for all tasks share this condition variable, so waking just one could pick a thread
  // waiting for a different task.
  changed_.notify_all();
}

Result<TaskInfo, McpError> TaskStore::get(const std::string& id) {
  std::lock_guard lock(mu_);
  expire_locked();
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return tl::unexpected(not_found(id));
  // Works on a copy, so the stored status stays Cancelled and only this reply is changed.
  TaskInfo info = it->second.info;
  // A cancelled task reads as failed from then on.
  if (info.status == TaskStatus::Cancelled) info.status = TaskStatus::Failed;
  return info;
}

std::vector<TaskInfo> TaskStore::list_running() {
  std::lock_guard lock(mu_);
  expire_locked();
  std::vector<TaskInfo> out;
  for (const auto& [id, e] : tasks_)
    if (!e.outcome) out.push_back(e.info);
  return out;
}

Result<TaskInfo, McpError> TaskStore::cancel(const std::string& id) {
  TaskInfo info;
  {
    std::lock_guard lock(mu_);
    expire_locked();
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return tl::unexpected(not_found(id));
    auto& e = it->second;
    // A cancelled task has an outcome too, so cancelling it a second time also ends here.
    if (e.outcome) return tl::unexpected(McpError{kInvalidRequest, fmt::format("task already completed: {}", id), {}});
    cancel_locked(e);
    info = e.info;
  }
  changed_.notify_all();
  return info;
}

// The caller holds mu_, has checked that the outcome is empty, and notifies changed_ afterwards.
// Setting the flag only asks the call to stop; if it still reports through finish(), the outcome
// stored here makes that report be dropped.
void TaskStore::cancel_locked(Entry& e) {
  if (e.cancel_flag) e.cancel_flag->store(true);
  e.info.status = TaskStatus::Cancelled;
  e.info.status_message = "Operation cancelled";
  e.info.last_updated_at = clock_.now();
  e.outcome = ExecutionError{"Operation cancelled"};
}

std::size_t TaskStore::cancel_running() {
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : tasks_) {
      if (e.outcome) continue;
      cancel_locked(e);
      ++n;
    }
  }
  changed_.notify_all();
  return n;
}

Result<TaskOutcome, McpError> TaskStore::take_result(const std::string& id) {
  std::unique_lock lock(mu_);
  for (;;) {
    expire_locked();
    // Looked up afresh on each pass, because wait() releases the lock and another thread may erase
    // the entry meanwhile. Of two threads waiting for one task, the first takes the outcome and
    // the second gets "task not found".
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return tl::unexpected(not_found(id));
    if (it->second.outcome) {
      TaskOutcome out = std::move(*it->second.outcome);
      tasks_.erase(it);
      return out;
    }
    changed_.wait(lock);
  }
}

std::size_t TaskStore::running_count() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, e] : tasks_)
    if (!e.outcome) ++n;
  return n;
}

// The caller holds mu_. Age runs from creation, not from the finish: a finished task created at
// 10,000 ms with a ttl of 5,000 is kept at 14,999 and dropped at 15,000.
void TaskStore::expire_locked() {
  const auto now = clock_.now();
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    const auto& e = it->second;
    // A running task is never dropped: its result is due to someone.
    const bool expired = e.outcome && e.info.ttl_ms &&
                         now.unix_millis() - e.info.created_at.unix_millis() >= *e.info.ttl_ms;
    it = expired ? tasks_.erase(it) : std::next(it);
  }
}

McpError TaskStore::not_found(const std::string& id) const {
  return McpError{kTaskNotFound, fmt::format("task not found: {}", id), {}};
}

}  // namespace tamrow::daemon::mcp
