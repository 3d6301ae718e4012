/*
 * Runs a worker program as a child process and trades one JSON line per request for one line of
 * reply over pipes. JsonLinesWorker::request() takes a turn, starts the process with
 * spawn_worker() if none is held, and passes the line to exchange(), which writes it, reads the
 * answer and has it checked against the request's id. The process and its read buffer are shared
 * by all callers, so they are used only while a Turn is held. A failed exchange discards the
 * process, so a late reply can't reach the next request.
 */
#include "ml/worker_protocol.hpp"

#include "base/json_value.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tamrow::ml {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;

WorkerError io_error(int err) { return WorkerError{worker_error::Io{OsError::from_errno(err)}}; }

// Milliseconds left until `deadline` for poll(), rounded up so a wait never
// ends just before it; 0 once it has passed.
int poll_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 0.4 ms left this gives 1; rounding down would give 0 and make the caller spin until the
  // deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap, about eleven and a half days, keeps the cast within int. A longer wait is done in
  // several polls by wait_ready().
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Waits until `fd` is ready for `events`; false when the deadline passed.
MlResult<bool> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, poll_ms(deadline));
    // A hang-up or error on the descriptor also counts as ready; the caller's read or write then
    // finds out which it is.
    if (n > 0) return true;
    if (n == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    // After a signal the loop polls again with the time left worked out afresh, so interruptions
    // don't extend the deadline.
    if (errno != EINTR) return tl::unexpected(io_error(errno));
  }
}

WorkerError spawn_error(const WorkerCommand& cmd, int err) {
  return WorkerError{worker_error::Spawn{cmd.project_dir, OsError::from_errno(err), cmd.worker}};
}

// Writes all of `buf`, retrying on EINTR; used by the child between fork
// and exec, so only async-signal-safe calls.
void write_errno(int fd, int err) {
  const char* p = reinterpret_cast<const char*>(&err);
  std::size_t left = sizeof err;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// The source's pid becomes -1 so that its destructor returns early; otherwise it would kill the
// worker that now belongs to the new object.
WorkerProcess::WorkerProcess(WorkerProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      buffer_(std::move(o.buffer_)),
      eof_(o.eof_) {}

WorkerProcess::~WorkerProcess() {
  in_.reset();
  out_.reset();
  if (pid_ <= 0) return;
  // The whole group: uv's own Python child goes with it.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // SIGKILL can't be caught or ignored, so this wait is for a process already ending. It reaps the
  // child, which would otherwise stay a zombie.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

MlResult<void> WorkerProcess::write_all(std::string_view bytes, Clock::time_point deadline) {
  // A worker that has gone away makes the write fail with EPIPE instead of
  // ending the program.
  proc::SigpipeBlock block;
  while (!bytes.empty()) {
    auto ready = wait_ready(in_.get(), POLLOUT, deadline);
    if (!ready) return tl::unexpected(ready.error());
    // The limit isn't known here, only the deadline; exchange() replaces this error with one that
    // carries the limit.
    if (!*ready) return tl::unexpected(WorkerError{worker_error::Timeout{}});
    const ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return tl::unexpected(io_error(errno));
    }
    if (n == 0) return tl::unexpected(WorkerError{worker_error::Io{OsError{0, "failed to write whole buffer"}}});
    // A pipe may accept only part of a long line, so the loop goes on with the rest under the same
    // deadline.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Three outcomes besides an error: no value when the deadline passed, an empty string when the
// stream ended with nothing buffered, and otherwise a line, with its newline if it had one.
MlResult<std::optional<std::string>> WorkerProcess::read_line(Clock::time_point deadline) {
  // Marks how much of the buffer is known to hold no newline, so a long line arriving in many
  // chunks isn't searched from its start each time.
  std::size_t scanned = 0;
  for (;;) {
    if (auto nl = buffer_.find('\n', scanned); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      // Bytes after the newline stay buffered for the next call.
      buffer_.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    scanned = buffer_.size();
    // Text left without a final newline is handed out once as a line; the call after that returns
    // the empty string.
    if (eof_) {
      std::string line = std::move(buffer_);
      buffer_.clear();
      return std::optional<std::string>(std::move(line));
    }
    auto ready = wait_ready(out_.get(), POLLIN, deadline);
    if (!ready) return tl::unexpected(ready.error());
    if (!*ready) return std::optional<std::string>();
    char chunk[kReadChunk];
    const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return tl::unexpected(io_error(errno));
    }
    if (n == 0)
      eof_ = true;
    else
      buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

MlResult<WorkerProcess> spawn_worker(const WorkerCommand& cmd) {
  if (cmd.argv.empty()) return tl::unexpected(spawn_error(cmd, EINVAL));
  // Everything the child needs is prepared before the fork: between fork and
  // exec only async-signal-safe calls may run.
  std::string program = cmd.argv[0];
  // execve() does no PATH search, so a bare name is resolved here, before the fork. A name with a
  // slash is used as given.
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    auto found = proc::find_program_on_path(program, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    if (!found) return tl::unexpected(spawn_error(cmd, ENOENT));
    program = found->native();
  }
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Our environment with the command's variables put over it.
  std::vector<std::string> env_texts;
  // This vector must be complete before pointers into it are taken below: growing it moves the
  // strings and could leave those pointers dangling.
  for (const auto& [name, value] : cmd.env_set) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& kv : cmd.env_set) replaced = replaced || kv.first == name;
    // An inherited entry with the same name is left out, so the child doesn't see the variable
    // twice.
    if (!replaced) envp.push_back(*e);
  }
  for (auto& t : env_texts) envp.push_back(t.data());
  envp.push_back(nullptr);

  int in[2], out[2], status[2];
  // Close-on-exec keeps these descriptors out of the worker and out of other programs this process
  // starts.
  if (::pipe2(in, O_CLOEXEC) != 0) return tl::unexpected(spawn_error(cmd, errno));
  fs::UniqueFd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return tl::unexpected(spawn_error(cmd, errno));
  fs::UniqueFd out_r(out[0]), out_w(out[1]);
  // Closed by a successful exec; otherwise the child writes its errno here.
  if (::pipe2(status, O_CLOEXEC) != 0) return tl::unexpected(spawn_error(cmd, errno));
  fs::UniqueFd status_r(status[0]), status_w(status[1]);

  const bool limit = cmd.memory_limit.has_value();
  rlimit as{};
  if (limit) as.rlim_cur = as.rlim_max = static_cast<rlim_t>(*cmd.memory_limit);

  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(spawn_error(cmd, errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    // Signals as a fresh program expects them, whatever this process set.
    struct sigaction dfl {};
    // An ignored signal stays ignored across exec, so the default has to be restored explicitly.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // The blocked-signal mask is inherited across exec too, so it is emptied.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Copies made by dup2() don't carry close-on-exec, so they survive as the worker's standard
    // input and output. Standard error stays the one inherited from this process.
    if (::dup2(in_r.get(), 0) < 0 || ::dup2(out_w.get(), 1) < 0) {
      write_errno(status_w.get(), errno);
      ::_exit(127);
    }
    // Set in the child, so the limit binds the worker and what it starts, not this process.
    if (limit && ::setrlimit(RLIMIT_AS, &as) != 0) {
      write_errno(status_w.get(), errno);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve() failed. _exit() skips the exit handlers and stdio buffers copied
    // from the parent.
    write_errno(status_w.get(), errno);
    ::_exit(127);
  }
  // Also from here, so the group exists before anyone signals it.
  ::setpgid(pid, pid);
  // The parent must drop its copies of the child's ends: with out_w open the worker's exit would
  // never show as end of file, and with status_w open the loop below would never finish.
  in_r.reset();
  out_w.reset();
  status_w.reset();
  int child_errno = 0;
  std::size_t got = 0;
  // Blocks until the child has either executed the program, which closes the pipe with nothing
  // written, or reported its errno.
  while (got < sizeof child_errno) {
    const ssize_t n = ::read(status_r.get(), reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != 0) {
    int st = 0;
    // The failed child is reaped here because no WorkerProcess will exist to do it.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(spawn_error(cmd, child_errno != 0 ? child_errno : EIO));
  }
  // Our end of its input must not block a request past its time limit.
  ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  return WorkerProcess(pid, std::move(in_w), std::move(out_r));
}

// The text has no line end; request() appends the newline that completes the message.
std::string worker_request_line(std::uint64_t id, std::string_view method, const json::json& params) {
  json::json req = json::json::object();
  req["id"] = id;
  req["method"] = std::string(method);
  req["params"] = params;
  return json::write(req);
}

MlResult<json::ordered_json> require_result_field(const std::optional<json::ordered_json>& value) {
  if (!value) return tl::unexpected(WorkerError::protocol("missing result field"));
  return *value;
}

MlResult<json::ordered_json> check_worker_reply(std::string_view line, std::uint64_t id) {
  auto parsed = json::parse(text::trim(line));
  if (!parsed)
    return tl::unexpected(
        WorkerError::protocol(fmt::format("non-JSON response: {}: {}", parsed.error().message(), line)));
  const auto& v = *parsed;
  // Stays empty when the id is missing or isn't an unsigned number, and an empty optional never
  // equals the id sent. Sent 7 with a reply for 6 reads "id mismatch: sent 7, got Some(6)".
  std::optional<std::uint64_t> got;
  if (v.is_object()) {
    auto it = v.find("id");
    if (it != v.end() && it->is_number_unsigned()) got = it->get<std::uint64_t>();
  }
  if (!v.is_object() || v.empty() || got != id)
    return tl::unexpected(WorkerError::protocol(fmt::format(
        "id mismatch: sent {}, got {}", id, got ? fmt::format("Some({})", *got) : std::string("None"))));
  // A null "error" counts as no error. One without a string "message" still fails the request,
  // with an empty text.
  if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
    std::string message;
    if (e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
    return tl::unexpected(WorkerError::remote(std::move(message)));
  }
  std::optional<json::ordered_json> result;
  // A "result" that is present but null is a valid answer; only a missing key is refused.
  if (auto r = v.find("result"); r != v.end()) result = *r;
  return require_result_field(result);
}

// A ticket lock held for the length of a scope. A plain mutex promises no order among waiters,
// while tickets serve callers in the order they drew them.
class JsonLinesWorker::Turn {
 public:
  explicit Turn(const JsonLinesWorker& w) : w_(w) {
    std::unique_lock lock(w_.mutex_);
    const std::uint64_t ticket = w_.next_ticket_++;
    w_.turn_.wait(lock, [&] { return w_.serving_ == ticket; });
  }
  ~Turn() {
    {
      std::lock_guard lock(w_.mutex_);
      ++w_.serving_;
    }
    // Every waiter is woken since each waits for its own number; waking just one might pick a
    // caller whose turn it isn't.
    w_.turn_.notify_all();
  }
  // A copy's destructor would advance the counter a second time and let two callers in at once.
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  const JsonLinesWorker& w_;
};

JsonLinesWorker::JsonLinesWorker(WorkerCommand cmd, WorkerSettings settings)
    : cmd_(std::move(cmd)), settings_(settings) {}

JsonLinesWorker::~JsonLinesWorker() = default;

std::optional<pid_t> JsonLinesWorker::worker_pid() const {
  // Waits behind any request in progress, so this can block for as long as that request runs.
  Turn turn(*this);
  if (!slot_) return std::nullopt;
  return slot_->pid();
}

MlResult<json::ordered_json> JsonLinesWorker::request(std::string_view method, const json::json& params,
                                                      std::chrono::milliseconds limit) {
  // Taken before waiting for our turn: ids are unique and increase in the
  // order requests arrive, and a request that fails before sending leaves a
  // gap.
  const std::uint64_t id = next_id_.fetch_add(1);
  std::string line = worker_request_line(id, method, params);
  line.push_back('\n');

  Turn turn(*this);
  if (!slot_) {
    auto started = spawn_worker(cmd_);
    if (!started) return tl::unexpected(started.error());
    slot_.emplace(std::move(*started));
    // Only the request that starts the worker gets the longer limit: 10 s with a start minimum of
    // 60 s becomes 60 s, and a timeout reports the 60.
    limit = std::max(limit, settings_.start_minimum);
  }
  auto result = exchange(*slot_, line, id, limit);
  // This applies to every failure, including an error the worker itself reported.
  if (!result) slot_.reset();  // kills the worker; the next request starts a new one
  return result;
}

MlResult<json::ordered_json> JsonLinesWorker::exchange(WorkerProcess& p, const std::string& line, std::uint64_t id,
                                                       std::chrono::milliseconds limit) {
  // One deadline covers both writing and reading, so a slow write leaves less time for the reply.
  const auto deadline = Clock::now() + limit;
  const auto timeout = [&] { return tl::unexpected(WorkerError{worker_error::Timeout{limit}}); };
  if (auto w = p.write_all(line, deadline); !w) {
    if (w.error().kind() == WorkerErrorKind::Timeout) return timeout();
    return tl::unexpected(w.error());
  }
  auto reply = p.read_line(deadline);
  if (!reply) return tl::unexpected(reply.error());
  if (!*reply) return timeout();
  const std::string& text = **reply;
  if (text.empty()) return tl::unexpected(WorkerError::protocol("worker closed stdout"));
  if (!text::is_valid_utf8(text))
    return tl::unexpected(WorkerError{worker_error::Io{OsError{EILSEQ, "stream did not contain valid UTF-8"}}});
  return check_worker_reply(text, id);
}

}  // namespace tamrow::ml
