/*
 * Builds the daemon's logger in three steps: the environment is gathered into options, the filter
 * text is turned into a filter, and the sinks are opened and handed to a logger that is installed
 * for the whole process. Console and file share one filter. Only the file output has a writer with
 * a guard; console lines are written directly by the sink.
 */
#include "daemon/process/logging.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace tamrow::daemon {

namespace {

bool is_level_word(std::string_view w) {
  static constexpr std::array<std::string_view, 6> kLevels{"off", "error", "warn", "info", "debug", "trace"};
  const std::string lower = text::ascii_lower(w);
  for (auto l : kLevels) {
    if (lower == l) return true;
  }
  return false;
}

// Writes whole lines to a descriptor, one writer at a time.
void write_line(int fd, std::string_view line) {
  // One lock for all descriptors, held until the line is finished, so a line written in several
  // pieces is not mixed with another thread's.
  static std::mutex mu;
  std::lock_guard lock(mu);
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed console loses the line, never the daemon
    // write may take only part: if 60 of 100 bytes went out, the next round sends the other 40.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Bare targets are given `=trace` before parsing, while level words in any case stay as they are:
// `tamrow_daemon, WARN` becomes `tamrow_daemon=trace,WARN`.
log::Filter daemon_log_filter(const std::optional<std::string>& value) {
  const log::Filter info(std::vector<log::Directive>{{"", log::LevelFilter::Info}});
  if (!value || !text::is_valid_utf8(*value)) return info;
  std::string rewritten;
  std::size_t start = 0;
  bool any = false;
  // The last item ends at size(), which puts `start` one past it and ends the loop. With `<=`, an
  // empty value still makes one pass, finds no item and leaves `any` false.
  while (start <= value->size()) {
    std::size_t comma = value->find(',', start);
    if (comma == std::string::npos) comma = value->size();
    std::string_view item = text::trim(std::string_view(*value).substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    if (!rewritten.empty()) rewritten += ',';
    rewritten += item;
    if (item.find('=') == std::string_view::npos && !is_level_word(item)) rewritten += "=trace";
    any = true;
  }
  if (!any) return log::Filter();
  auto parsed = log::Filter::parse(rewritten);
  return parsed ? *parsed : info;
}

DaemonLogOptions daemon_log_options_from_env(bool mcp, std::optional<std::filesystem::path> logs_dir) {
  DaemonLogOptions o;
  o.mcp = mcp;
  if (const char* v = std::getenv(log::kFilterEnv)) o.filter_env = std::string(v);
  const char* nc = std::getenv("NO_COLOR");
  // Colour is for a person at a terminal: a console redirected into a
  // file gets plain lines.
  const int console = mcp ? STDERR_FILENO : STDOUT_FILENO;
  o.no_color = (nc != nullptr && nc[0] != '\0') || ::isatty(console) != 1;
  o.logs_dir = std::move(logs_dir);
  return o;
}

Res<std::optional<log::WriterGuard>> init_daemon_logging(const DaemonLogOptions& opts) {
  log::LoggerConfig cfg;
  cfg.file_filter = daemon_log_filter(opts.filter_env);
  // The stderr fields of the configuration serve the console in both modes, even when the sink
  // below writes to standard output.
  cfg.stderr_filter = cfg.file_filter;
  cfg.stderr_color = !opts.no_color;
  const int console = opts.mcp ? STDERR_FILENO : STDOUT_FILENO;
  cfg.stderr_sink = [console](std::string_view line) { write_line(console, line); };
  cfg.clock = opts.clock != nullptr ? opts.clock : &time::system_clock();
  // A directory that cannot be created skips this block, leaving console logging alone; from here
  // on, a failure is returned as an error.
  if (opts.logs_dir && fs::create_private_dirs(*opts.logs_dir)) {
    // Log lines go only to a folder no one else may change, in a folder no
    // one else may rename it in.
    for (const auto& dir : {opts.logs_dir->parent_path(), *opts.logs_dir}) {
      // A relative path of one component, such as `logs`, has an empty parent, which names no
      // directory to check.
      if (dir.empty()) continue;
      if (auto sound = fs::secure_private_dir(dir); !sound) return tl::unexpected(std::move(sound.error()));
    }
    auto file = log::RollingFile::open(*opts.logs_dir, "daemon.log", time::utc_date(cfg.clock->now()));
    if (!file) return failf("initializing rolling file appender failed: {}", file.error().message());
    cfg.file_writer = std::make_unique<log::QueuedWriter>(std::move(*file), 128000);
  }
  auto logger = std::make_unique<log::Logger>(std::move(cfg));
  // Read before the move below, which leaves `logger` empty; null means that no file output was
  // set up.
  log::QueuedWriter* writer = logger->file_writer();
  if (!log::install(std::move(logger))) return fail("failed to set global default subscriber");
  if (writer == nullptr) return std::optional<log::WriterGuard>();
  return std::optional<log::WriterGuard>(log::WriterGuard{writer});
}

}  // namespace tamrow::daemon
