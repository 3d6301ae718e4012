#pragma once
// The programs' own structured logger: events with a level, a target (the
// module path of the code that raised them, "tamrow::cli::explain"), a
// message and named fields, inside spans that carry fields of their own.
//
// One process-wide logger feeds two outputs: standard error, one line per
// event, and a daily file "<prefix>.YYYY-MM-DD" (UTC date) written by a
// background thread behind a bounded queue. A full queue drops the new line
// instead of making the caller wait: logging never slows a command down.
//
//   log::info("tamrow::cli", "opened library", {{"root", root.string()}});
//   log::Span span("sync", {{"corpus", "papers"}});
//
// Also here: the crash-log hook, which turns a fatal stop (`log::panic`, an
// uncaught exception, a fatal signal) into a report file "panic-<pid>.log",
// and the process-wide standard-error lock that every whole-line writer to
// standard error takes.

#include "base/result.hpp"
#include "base/time.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace tamrow::log {

// Most severe first; a filter admits a level when it is at least as severe.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };
// A directive's threshold: Off admits nothing.
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level l);

// "<target prefix>=<level>"; an empty target applies to every target.
struct Directive {
  std::string target;
  LevelFilter level = LevelFilter::Off;
};

// A list of directives. An event passes when the directive with the longest
// target prefix that its target begins with admits its level; an event that
// no directive names is rejected.
class Filter {
 public:
  Filter() = default;  // admits nothing
  explicit Filter(std::vector<Directive> directives);

  // Comma-separated directives, each "target=level" or a bare "level"
  // (every target); levels are off, error, warn, info, debug, trace in any
  // case; blanks around entries are ignored. Nothing when the text holds
  // no directive or anything else.
  static std::optional<Filter> parse(std::string_view text);

  bool admits(std::string_view target, Level level) const;
  const std::vector<Directive>& directives() const { return directives_; }
  // The directives back in text form: "tamrow=warn".
  std::string to_string() const;

 private:
  std::vector<Directive> directives_;
};

// The built-in directives picked from --quiet and the count of -v.
struct BuiltinDirectives {
  std::string stderr_directive;
  std::string file_directive;
};
BuiltinDirectives builtin_directives(bool quiet, std::uint8_t verbose);

// The filter of each output: the log-filter variable's directives when it is
// set and parses, otherwise the built-in directive of that output.
struct Filters {
  Filter stderr_filter;
  Filter file_filter;
};
Filters choose_filters(bool quiet, std::uint8_t verbose, const std::optional<std::string>& env_value);

// The environment variable that replaces the built-in directives.
inline constexpr const char* kFilterEnv = "TAMROW_LOG";

struct Field {
  std::string key;
  std::string value;
};

// A span: while it lives, events of this thread show it (with its fields)
// in front of their target. Spans nest.
class Span {
 public:
  Span(std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

// One event as the outputs see it.
struct Event {
  time::UtcTime time;
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::string spans;  // "outer{a=1}:inner", empty outside any span
};

// "2025-01-02T03:04:05.000123Z  WARN sync{corpus=papers}: tamrow::rag: message k=v"
// with the level in colour when asked.
std::string format_line(const Event& e, bool color);

// ---- the file writer ---------------------------------------------------------

// Where the writer thread puts lines, each with the UTC date it was made on.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write(const std::string& date, std::string_view line) = 0;
};

// Appends to "<dir>/<prefix>.<date>", starting the next file with the first
// line of a new date. When the next day's file cannot be opened it says so
// on standard error and keeps writing to the previous one.
class RollingFile final : public LineSink {
 public:
  // Opens the file of `date` at once, so a directory that cannot take it
  // is known before logging relies on it.
  static Res<std::unique_ptr<RollingFile>> open(std::filesystem::path dir, std::string prefix,
                                                const std::string& date);
  ~RollingFile() override;
  void write(const std::string& date, std::string_view line) override;

 private:
  RollingFile(std::filesystem::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
  Status switch_to(const std::string& date);

  std::filesystem::path dir_;
  std::string prefix_;
  std::string date_;
  int fd_ = -1;
};

// A writer thread fed by a bounded queue. Producers never block: a line
// that finds the queue full is dropped. The thread starts with the first
// line queued.
class QueuedWriter {
 public:
  QueuedWriter(std::unique_ptr<LineSink> sink, std::size_t capacity);
  ~QueuedWriter();  // shuts down (bounded waits) when not done yet
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // False when the queue was full and the line was dropped.
  bool try_push(std::string date, std::string line);
  std::uint64_t dropped() const;

  // Queues a stop request, waiting at most `room_wait` for room, then waits
  // at most `done_wait` for the thread to write what was queued before it;
  // the thread is detached either way. False when the request found no room.
  bool shut_down(std::chrono::milliseconds room_wait, std::chrono::milliseconds done_wait);

 private:
  struct State;
  std::shared_ptr<State> state_;
  bool stopped_ = false;
};

// ---- the logger ----------------------------------------------------------------

struct LoggerConfig {
  Filter file_filter;    // applied to every event first
  Filter stderr_filter;  // applied on top of it for standard error
  bool stderr_color = true;
  // Where standard-error lines go (whole lines with their "\n"); the real
  // standard error, under the standard-error lock, when empty.
  std::function<void(std::string_view)> stderr_sink{};
  // The file output; none leaves it out.
  std::unique_ptr<QueuedWriter> file_writer{};
  const time::Clock* clock = nullptr;  // the system clock when null
};

class Logger {
 public:
  explicit Logger(LoggerConfig cfg);

  // Cheap test made before any formatting.
  bool enabled(std::string_view target, Level level) const;
  void event(Level level, std::string_view target, std::string_view message,
             std::vector<Field> fields = {});

  QueuedWriter* file_writer() { return cfg_.file_writer.get(); }

 private:
  LoggerConfig cfg_;
};

// Installs the process-wide logger; later calls replace nothing and return
// false. Until one is installed, events go nowhere.
bool install(std::unique_ptr<Logger> logger);
Logger* global();

bool enabled(std::string_view target, Level level);
void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});
inline void error(std::string_view target, std::string_view m, std::vector<Field> f = {}) { event(Level::Error, target, m, std::move(f)); }
inline void warn(std::string_view target, std::string_view m, std::vector<Field> f = {}) { event(Level::Warn, target, m, std::move(f)); }
inline void info(std::string_view target, std::string_view m, std::vector<Field> f = {}) { event(Level::Info, target, m, std::move(f)); }
inline void debug(std::string_view target, std::string_view m, std::vector<Field> f = {}) { event(Level::Debug, target, m, std::move(f)); }
inline void trace(std::string_view target, std::string_view m, std::vector<Field> f = {}) { event(Level::Trace, target, m, std::move(f)); }

// What set-up hands back when the file output exists; its holder shuts the
// writer down at a successful end.
struct WriterGuard {
  QueuedWriter* writer = nullptr;
};

struct SetupOptions {
  bool quiet = false;
  std::uint8_t verbose = 0;
  std::optional<std::string> filter_env{};  // the log-filter variable's value
  bool no_color = false;  // NO_COLOR set to a non-empty value, or standard error is no terminal
  // "<data root>/logs"; none leaves the file output out.
  std::optional<std::filesystem::path> logs_dir{};
  std::string file_prefix = "cli.log";
  std::size_t queue_capacity = 128000;
  const time::Clock* clock = nullptr;
};

// Builds the two outputs as the options say and installs the logger. The
// file output is left out, silently, when there is no logs directory, it
// cannot be created, or the day's file cannot be opened.
std::optional<WriterGuard> set_up_logging(const SetupOptions& opts);
// The options from the process environment (TAMROW_LOG, NO_COLOR).
SetupOptions setup_options_from_env(bool quiet, std::uint8_t verbose,
                                    std::optional<std::filesystem::path> logs_dir);

// The successful end: 100 ms to queue the stop, 1000 ms to finish the lines
// before it.
void shut_down_log_writer(WriterGuard guard);
// For paths that end the process directly: gives the installed logger's
// queued lines the same bounded chance to reach the file.
void drain_before_exit();

// ---- standard error and fatal stops -------------------------------------------

// Held while a whole line goes to standard error, so lines of different
// writers (log events, failure envelopes, progress lines) never interleave.
std::recursive_mutex& stderr_lock();

// "tamrow panic\nversion:   ...\nlocation:  ...\nmessage:   ...\nbacktrace:\n...\n"
std::string crash_report(std::string_view version, std::string_view location, std::string_view message,
                         std::string_view backtrace);
// The current thread's call stack as text, one frame a line.
std::string capture_backtrace();

// From now on a fatal stop writes "<logs_dir>/panic-<pid>.log" (creating the
// directory) and prints the report on standard error before the process
// ends. Covers log::panic, uncaught exceptions and fatal signals.
void install_crash_log_hook(std::filesystem::path logs_dir, std::string version);

// Where a call was made. std::source_location is missing from some of the
// compiler and library pairs the project builds with (clang 14 over
// libstdc++ 12); there the compiler's builtins, used as default arguments,
// name the outermost call just the same.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;
#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation current(std::source_location where = std::source_location::current()) {
    return SourceLocation{where.file_name(), where.line(), where.column()};
  }
#else
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) {
    return SourceLocation{file, line, column};
  }
#endif
};

// A broken invariant: report it (through the hook when installed) and abort.
[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());

}  // namespace tamrow::log
