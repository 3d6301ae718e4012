/*
 * Filters, formats and delivers log lines, and writes a report when the process crashes. An event
 * that passes the filters picks up the open spans of its thread, goes to standard error on that
 * thread and is queued for a dated file, which one background thread writes so that callers don't
 * wait for the disk. The global logger must be installed before global events have any effect, and
 * its writer shut down before exit, or queued lines may be lost. Crash reports go through a
 * separate hook, and a shared flag lets only the first failure report.
 */
#include "base/log.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <thread>

namespace tamrow::log {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<LevelFilter> parse_level(std::string_view s) {
  const std::string l = text::ascii_lower(s);
  if (l == "off") return LevelFilter::Off;
  if (l == "error") return LevelFilter::Error;
  if (l == "warn") return LevelFilter::Warn;
  if (l == "info") return LevelFilter::Info;
  if (l == "debug") return LevelFilter::Debug;
  if (l == "trace") return LevelFilter::Trace;
  return std::nullopt;
}

std::string_view filter_name(LevelFilter f) {
  switch (f) {
    case LevelFilter::Off: return "off";
    case LevelFilter::Error: return "error";
    case LevelFilter::Warn: return "warn";
    case LevelFilter::Info: return "info";
    case LevelFilter::Debug: return "debug";
    case LevelFilter::Trace: return "trace";
  }
  return "off";
}

// Refuses blanks, control characters and the separators of the filter syntax, so that the text
// from to_string can be parsed again.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c == ' ' || c == '\t' || c == '=' || c == ',' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

// ---- filters -------------------------------------------------------------------

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

// Each comma-separated item is a bare level or target=level: "info, tamrow=debug" gives an empty
// target at info and tamrow at debug. Empty items are skipped, but one bad item rejects the whole
// text, as does text without a single directive.
std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim_blanks(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    Directive d;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(item);
      if (!lvl) return std::nullopt;
      d.level = *lvl;
    } else {
      std::string_view target = trim_blanks(item.substr(0, eq));
      auto lvl = parse_level(trim_blanks(item.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      d.target = std::string(target);
      d.level = *lvl;
    }
    out.push_back(std::move(d));
  }
  if (out.empty()) return std::nullopt;
  return Filter(std::move(out));
}

// Targets match as plain prefixes, so an empty one matches everything and "tamrow" also matches
// "tamrowx". With "info,tamrow=error", a warning from "tamrow::x" is refused: the longer prefix
// wins although the general level would admit it. The comparison needs Level and LevelFilter to
// number their levels alike, with the more detailed ones higher. Without a matching directive
// nothing is admitted.
bool Filter::admits(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    // The longest prefix decides; of equal ones the later directive.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr) return false;
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(best->level);
}

std::string Filter::to_string() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += ',';
    if (!d.target.empty()) out += d.target + "=";
    out += filter_name(d.level);
  }
  return out;
}

// In every row the file level is at least as detailed as the one for standard error. Logger::event
// relies on this, as it drops whatever the file filter refuses before it looks at standard error.
BuiltinDirectives builtin_directives(bool quiet, std::uint8_t verbose) {
  if (quiet) return {"tamrow=error", "tamrow=error"};
  switch (verbose) {
    case 0: return {"tamrow=warn", "tamrow=info"};
    case 1: return {"tamrow=info", "tamrow=debug"};
    case 2: return {"tamrow=debug", "tamrow=trace"};
    default: return {"tamrow=trace", "tamrow=trace"};
  }
}

// An environment value that parses sets both filters and overrules quiet and verbose; one that
// doesn't is ignored. The dereferences at the end need every built-in directive to be valid filter
// text.
Filters choose_filters(bool quiet, std::uint8_t verbose, const std::optional<std::string>& env_value) {
  if (env_value) {
    if (auto f = Filter::parse(*env_value)) return {*f, *f};
  }
  const BuiltinDirectives b = builtin_directives(quiet, verbose);
  return {*Filter::parse(b.stderr_directive), *Filter::parse(b.file_directive)};
}

// ---- spans and lines -------------------------------------------------------------

namespace {
struct SpanFrame {
  std::string name;
  std::vector<Field> fields;
};
// Spans open on this thread, outermost first. A Span must end on the thread where it began and in
// reverse order of opening, since its destructor pops whichever frame is last.
thread_local std::vector<SpanFrame> t_spans;

// Two nested spans can give "load{id=7 kind=x}:parse"; a span without fields shows its name alone.
std::string render_spans() {
  std::string out;
  for (const auto& s : t_spans) {
    if (!out.empty()) out += ':';
    out += s.name;
    if (!s.fields.empty()) {
      out += '{';
      for (std::size_t i = 0; i < s.fields.size(); ++i) {
        if (i) out += ' ';
        out += s.fields[i].key + "=" + s.fields[i].value;
      }
      out += '}';
    }
  }
  return out;
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}
}  // namespace

Span::Span(std::string name, std::vector<Field> fields) {
  t_spans.push_back({std::move(name), std::move(fields)});
}
Span::~Span() { t_spans.pop_back(); }

std::string format_line(const Event& e, bool color) {
  std::string out = time::format_rfc3339(e.time, time::Fraction::Micros);
  out += ' ';
  const std::string_view name = level_name(e.level);
  // Level names must not exceed five letters, or the unsigned subtraction would wrap. INFO and
  // WARN get one leading space, which keeps the columns aligned.
  std::string padded(5 - name.size(), ' ');
  padded += name;
  if (color) {
    out += level_colour(e.level);
    out += padded;
    out += "\x1b[0m";
  } else {
    out += padded;
  }
  out += ' ';
  if (!e.spans.empty()) {
    out += e.spans;
    out += ": ";
  }
  out += e.target;
  out += ": ";
  out += e.message;
  for (const auto& f : e.fields) {
    out += ' ';
    out += f.key;
    out += '=';
    out += f.value;
  }
  out += '\n';
  return out;
}

// ---- rolling file ------------------------------------------------------------------

Res<std::unique_ptr<RollingFile>> RollingFile::open(std::filesystem::path dir, std::string prefix,
                                                    const std::string& date) {
  std::unique_ptr<RollingFile> f(new RollingFile(std::move(dir), std::move(prefix)));
  if (auto st = f->switch_to(date); !st) return tl::unexpected(st.error());
  return f;
}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens and checks the new file before closing the old one, so a failure leaves fd_ and date_ as
// they were.
Status RollingFile::switch_to(const std::string& date) {
  const std::filesystem::path p = dir_ / (prefix_ + "." + date);
  // Never through a link: one placed in the folder would have the lines
  // appended to a file of someone else's choosing.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0 && errno == ELOOP)
    return failf("{} is a symbolic link, which logs are never written through: remove it", p.string());
  if (fd < 0) return fail_errno(errno, fmt::format("open {}", p.string()));
  // Nor into a file another account placed there (in a folder that others
  // could write to before it was restricted): they would read every line.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so the value from fstat is saved first.
    const int e = errno;
    ::close(fd);
    return fail_errno(e, fmt::format("stat {}", p.string()));
  }
  // A FIFO or a device may sit under the name; O_NONBLOCK in the open call keeps a FIFO without a
  // reader from blocking there.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failf("{} is not a regular file, which logs are never written to: remove it", p.string());
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return failf("{} belongs to another account (uid {}), which logs are never written to: remove it", p.string(),
                 st.st_uid);
  }
  // The mode given to open applies only to a file it creates, so an existing one that group or
  // others can access is tightened here. Failing to do so doesn't stop logging.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  date_ = date;
  return {};
}

// The date travels with the line, so one queued just before the date changes still reaches its own
// file. If switching fails, fd_ keeps the earlier file, and lines go on into it until the date
// changes again.
void RollingFile::write(const std::string& date, std::string_view line) {
  if (date != date_) {
    if (auto st = switch_to(date); !st) {
      std::lock_guard lock(stderr_lock());
      std::fprintf(stderr, "Couldn't create writer for logs: %s\n", st.error().message().c_str());
      // Remember the date so the failure is reported once, not per line.
      date_ = date;
    }
  }
  if (fd_ < 0) return;
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write never reaches the command
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- queued writer ---------------------------------------------------------------

struct QueuedWriter::State {
  // A stop request travels through the same queue as the lines, so those queued before it are
  // written first.
  struct Item {
    bool stop = false;
    std::string date;
    std::string line;
  };
  // Guards the queue, `dropped`, `done` and `started`. The sink is used without it, by the writer
  // thread alone.
  std::mutex mu;
  std::condition_variable has_item;
  std::condition_variable has_room;
  std::condition_variable finished;
  std::deque<Item> queue;
  std::size_t capacity = 0;
  std::uint64_t dropped = 0;
  bool done = false;
  // The thread starts with the first line: a run that logs nothing to the
  // file (most commands) never pays for one.
  bool started = false;
  std::unique_ptr<LineSink> sink;

  // Body of the writer thread. The lock is released before the sink writes, so callers can go on
  // queueing while the disk is slow.
  void run() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mu);
        has_item.wait(lock, [&] { return !queue.empty(); });
        item = std::move(queue.front());
        queue.pop_front();
        has_room.notify_all();
      }
      if (item.stop) break;
      sink->write(item.date, item.line);
    }
    std::lock_guard lock(mu);
    done = true;
    finished.notify_all();
  }
};

QueuedWriter::QueuedWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  // A capacity of 0 would refuse every line, so it counts as 1.
  state_->capacity = capacity == 0 ? 1 : capacity;
}

QueuedWriter::~QueuedWriter() {
  if (!stopped_) shut_down(std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
}

// Doesn't wait for room: when the queue is full the line is counted as dropped and false is
// returned.
bool QueuedWriter::try_push(std::string date, std::string line) {
  std::lock_guard lock(state_->mu);
  if (state_->queue.size() >= state_->capacity) {
    ++state_->dropped;
    return false;
  }
  state_->queue.push_back({false, std::move(date), std::move(line)});
  // Tested under the lock, so only one thread is started. It is detached and holds its own shared
  // pointer, which keeps the state alive if this object goes first.
  if (!state_->started) {
    state_->started = true;
    std::thread([s = state_] { s->run(); }).detach();
  }
  state_->has_item.notify_one();
  return true;
}

std::uint64_t QueuedWriter::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

// Queues the stop request once there is room, then waits for the thread to finish what came before
// it. False means no room appeared within room_wait. True means the stop was queued or not needed;
// it doesn't tell whether the thread finished within done_wait. Later calls return true at once.
bool QueuedWriter::shut_down(std::chrono::milliseconds room_wait, std::chrono::milliseconds done_wait) {
  if (stopped_) return true;
  stopped_ = true;
  std::unique_lock lock(state_->mu);
  if (!state_->started) return true;  // nothing was queued: no thread to stop
  // The stop request may use the one slot beyond capacity: it is never dropped
  // for want of room if room appears in time.
  if (!state_->has_room.wait_for(lock, room_wait, [&] { return state_->queue.size() < state_->capacity; }))
    return false;
  state_->queue.push_back({true, {}, {}});
  state_->has_item.notify_one();
  state_->finished.wait_for(lock, done_wait, [&] { return state_->done; });
  return true;
}

// ---- the logger --------------------------------------------------------------------

Logger::Logger(LoggerConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.clock == nullptr) cfg_.clock = &time::system_clock();
}

bool Logger::enabled(std::string_view target, Level level) const { return cfg_.file_filter.admits(target, level); }

// Spans are rendered here, on the calling thread, because the writer thread can't see this
// thread's stack. The line for the file is formatted separately, without colour codes.
void Logger::event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  if (!enabled(target, level)) return;
  Event e{cfg_.clock->now(), level, std::string(target), std::string(message), std::move(fields), render_spans()};
  if (cfg_.stderr_filter.admits(target, level)) {
    const std::string line = format_line(e, cfg_.stderr_color);
    if (cfg_.stderr_sink) {
      cfg_.stderr_sink(line);
    } else {
      std::lock_guard lock(stderr_lock());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  if (cfg_.file_writer) cfg_.file_writer->try_push(time::utc_date(e.time), format_line(e, false));
}

namespace {
std::atomic<Logger*> g_logger{nullptr};
}

bool install(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  // Never freed: the writer thread may outlive main's locals and static
  // destruction must not pull the logger from under it.
  Logger* raw = logger.get();
  // Only the first logger is installed. Ownership is released after the exchange succeeds, so a
  // logger that comes too late is still freed by its unique_ptr.
  if (!g_logger.compare_exchange_strong(expected, raw)) return false;
  logger.release();
  return true;
}

Logger* global() { return g_logger.load(); }

bool enabled(std::string_view target, Level level) {
  Logger* l = global();
  return l != nullptr && l->enabled(target, level);
}

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  if (Logger* l = global()) l->event(level, target, message, std::move(fields));
}

std::optional<WriterGuard> set_up_logging(const SetupOptions& opts) {
  Filters f = choose_filters(opts.quiet, opts.verbose, opts.filter_env);
  LoggerConfig cfg;
  cfg.file_filter = std::move(f.file_filter);
  cfg.stderr_filter = std::move(f.stderr_filter);
  cfg.stderr_color = !opts.no_color;
  cfg.clock = opts.clock != nullptr ? opts.clock : &time::system_clock();
  // Without a usable folder or file, logging goes on to standard error alone and no guard is
  // returned.
  if (opts.logs_dir && fs::create_private_dirs(*opts.logs_dir)) {
    auto file = RollingFile::open(*opts.logs_dir, opts.file_prefix, time::utc_date(cfg.clock->now()));
    if (file) cfg.file_writer = std::make_unique<QueuedWriter>(std::move(*file), opts.queue_capacity);
  }
  auto logger = std::make_unique<Logger>(std::move(cfg));
  // Fetched before the logger is moved away. It is used only if install succeeds, since a refused
  // logger is destroyed along with its writer.
  QueuedWriter* writer = logger->file_writer();
  if (!install(std::move(logger))) return std::nullopt;
  if (writer == nullptr) return std::nullopt;
  return WriterGuard{writer};
}

SetupOptions setup_options_from_env(bool quiet, std::uint8_t verbose, std::optional<std::filesystem::path> logs_dir) {
  SetupOptions o;
  o.quiet = quiet;
  o.verbose = verbose;
  if (const char* v = std::getenv(kFilterEnv)) o.filter_env = std::string(v);
  // NO_COLOR counts only when it is set to something other than an empty string.
  const char* nc = std::getenv("NO_COLOR");
  // Colour only for a person at a terminal, never into a redirected file.
  o.no_color = (nc != nullptr && nc[0] != '\0') || ::isatty(STDERR_FILENO) != 1;
  o.logs_dir = std::move(logs_dir);
  return o;
}

void shut_down_log_writer(WriterGuard guard) {
  if (guard.writer == nullptr) return;
  if (!guard.writer->shut_down(std::chrono::milliseconds(100), std::chrono::milliseconds(1000))) {
    // Standard output carries the command's answer; a notice there would
    // corrupt a JSON line for whoever reads it.
    std::lock_guard lock(stderr_lock());
    std::fprintf(stderr, "Failed to send shutdown signal to logging worker. Error: Shutdown\n");
  }
}

// Finds the writer through the global logger, so no guard is needed. If the guard was used
// already, shut_down returns at once.
void drain_before_exit() {
  if (Logger* l = global()) {
    if (QueuedWriter* w = l->file_writer()) w->shut_down(std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
  }
}

// Recursive, so that a thread already holding it can still write a crash report. The mutex is
// never destroyed, so the detached writer thread can lock it even during static destruction.
std::recursive_mutex& stderr_lock() {
  static auto* m = new std::recursive_mutex();
  return *m;
}

// ---- crash reports ------------------------------------------------------------------

std::string crash_report(std::string_view version, std::string_view location, std::string_view message,
                         std::string_view backtrace) {
  return fmt::format("tamrow panic\nversion:   {}\nlocation:  {}\nmessage:   {}\nbacktrace:\n{}\n", version, location,
                     message, backtrace);
}

namespace {

struct FrameWalk {
  void** frames;
  int capacity;
  int count;
  int skip;
};

// Called by the unwinder for each frame: _URC_NO_REASON asks for the next one, and the other code
// ends the walk, here when the array is full or the address is zero.
_Unwind_Reason_Code take_frame(struct _Unwind_Context* context, void* arg) {
  auto* walk = static_cast<FrameWalk*>(arg);
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  if (walk->count == walk->capacity) return _URC_END_OF_STACK;
  const _Unwind_Ptr ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  walk->frames[walk->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// The return addresses of the callers, innermost first, through the
// unwinder linked into the program. glibc's backtrace() would first load
// the shared unwinder library: at every start if it were warmed up there,
// or inside a signal handler if it were not. Needs no allocation.
[[gnu::noinline]] int collect_frames(void** frames, int capacity) {
  // Skipping one frame is right only while this function isn't inlined; otherwise a real caller
  // would be dropped.
  FrameWalk walk{frames, capacity, 0, 1};  // the first frame is this one
  _Unwind_Backtrace(take_frame, &walk);
  return walk.count;
}

}  // namespace

std::string capture_backtrace() {
  void* frames[128];
  const int n = collect_frames(frames, 128);
  std::string out;
  // The strings share one allocated block, so a single free releases them all. If that allocation
  // fails, the frames are listed as "?".
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += fmt::format("  {:>2}: {}\n", i, symbols != nullptr ? symbols[i] : "?");
  }
  std::free(static_cast<void*>(symbols));
  return out;
}

namespace {

struct CrashHook {
  std::filesystem::path dir;
  std::string dir_text;  // for the signal path, which must not allocate
  std::string version;
  std::terminate_handler previous_terminate = nullptr;
};

// "<dir>/panic-<pid>.log" with the id of the process that fails now (a
// child forked after the hook was installed has its own), in `out`; false
// when it does not fit. Plain formatting only: the signal path uses it.
bool crash_file_path(const CrashHook& h, char* out, std::size_t size) {
  const int n = std::snprintf(out, size, "%s/panic-%ld.log", h.dir_text.c_str(), static_cast<long>(::getpid()));
  // snprintf returns the full length even when it had to cut the text, so a result of `size` or
  // more means a truncated path, which must not be opened.
  return n > 0 && static_cast<std::size_t>(n) < size;
}

// Created or truncated, but never through a link planted under the name.
int open_crash_file(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
}
std::atomic<CrashHook*> g_hook{nullptr};
// Set by the first failure and never cleared, so the SIGABRT from the abort that ends a panic
// doesn't truncate the report just written.
std::atomic<bool> g_in_panic{false};

// Continues after partial writes and interruptions; on another error the rest is given up
// silently, as a failing process has nowhere to report it.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Allocates freely, so it is for panic and std::terminate, not for signal handlers. If the file
// can't be opened, standard error still gets the report.
void run_hook(const CrashHook& h, std::string_view location, std::string_view message) {
  const std::string report = crash_report(h.version, location, message, capture_backtrace());
  (void)fs::create_private_dirs(h.dir);
  char path[4096];
  const int fd = crash_file_path(h, path, sizeof path) ? open_crash_file(path) : -1;
  if (fd >= 0) {
    write_all(fd, report);
    ::close(fd);
  }
  std::lock_guard lock(stderr_lock());
  // write_all bypasses stdio, so buffered text is flushed first to keep the order.
  std::fflush(stderr);
  write_all(STDERR_FILENO, report);
  write_all(STDERR_FILENO, "\n");
}

// Rethrowing the current exception is how its text is reached; a type outside std::exception, or a
// call without an exception, keeps the default message. The previous handler runs after the
// report, and std::abort ends the process should it return.
void on_terminate() {
  std::string message = "unknown panic payload";
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  CrashHook* h = g_hook.load();
  if (h != nullptr && !g_in_panic.exchange(true)) run_hook(*h, "unknown", message);
  if (h != nullptr && h->previous_terminate != nullptr) h->previous_terminate();
  std::abort();
}

// Fatal signals: only plain system calls from here on. The path was fixed
// at install, and the frames are walked without allocating.
void on_fatal_signal(int sig) {
  CrashHook* h = g_hook.load();
  // A fault during a report, or the abort after one, skips straight to the default action of the
  // signal.
  if (h != nullptr && !g_in_panic.exchange(true)) {
    char head[256];
    const int len = std::snprintf(head, sizeof head,
                                  "tamrow panic\nversion:   %s\nlocation:  unknown\nmessage:   fatal signal %d\nbacktrace:\n",
                                  h->version.c_str(), sig);
    void* frames[64];
    const int n = collect_frames(frames, 64);
    (void)::mkdir(h->dir_text.c_str(), 0700);
    char path[4096];
    const int fd = crash_file_path(*h, path, sizeof path) ? open_crash_file(path) : -1;
    if (fd >= 0) {
      write_all(fd, std::string_view(head, static_cast<std::size_t>(len)));
      ::backtrace_symbols_fd(frames, n, fd);
      ::close(fd);
    }
    write_all(STDERR_FILENO, std::string_view(head, static_cast<std::size_t>(len)));
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void install_crash_log_hook(std::filesystem::path logs_dir, std::string version) {
  auto* h = new CrashHook{logs_dir, logs_dir.string(), std::move(version), nullptr};
  CrashHook* expected = nullptr;
  // The first call wins and later ones change nothing. The hook is published before the handlers
  // are set, so that they find it, and is then never freed, since they may need it at any time.
  if (!g_hook.compare_exchange_strong(expected, h)) {
    delete h;
    return;
  }
  h->previous_terminate = std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND restores the default action on entry, so a second fault with the same signal
    // inside the handler ends the process instead of looping.
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
}

// Ends the process in every case, but only the first failure reports. The short notice is printed
// with or without a hook, after any full report.
void panic(std::string_view message, SourceLocation where) {
  const std::string location = fmt::format("{}:{}:{}", where.file, where.line, where.column);
  const bool first = !g_in_panic.exchange(true);
  if (CrashHook* h = g_hook.load(); h != nullptr && first) run_hook(*h, location, message);
  if (first) {
    // The plain notice that a stop without the hook gives as well.
    std::lock_guard lock(stderr_lock());
    std::fprintf(stderr, "tamrow panicked at %s:\n%.*s\n", location.c_str(), static_cast<int>(message.size()),
                 message.data());
    std::fflush(stderr);
  }
  std::abort();
}

}  // namespace tamrow::log
