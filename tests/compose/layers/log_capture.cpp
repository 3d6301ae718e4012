/*
 * Collects the program's log lines in one list guarded by a mutex. The first reset installs the
 * logger, and later resets only clear the list, so a test must reset before it logs.
 */
#include "log_capture.hpp"

#include "base/log.hpp"

#include <memory>
#include <mutex>

namespace tamrow::compose::fixture {

namespace {
std::mutex mu;
std::vector<std::string> lines;
}  // namespace

void reset_log_capture() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    log::LoggerConfig cfg;
    cfg.file_filter = *log::Filter::parse("trace");
    cfg.stderr_filter = *log::Filter::parse("trace");
    cfg.stderr_color = false;
    cfg.stderr_sink = [](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    };
    log::install(std::make_unique<log::Logger>(std::move(cfg)));
  });
  std::lock_guard<std::mutex> lock(mu);
  lines.clear();
}

std::vector<std::string> captured_lines() {
  std::lock_guard<std::mutex> lock(mu);
  return lines;
}

std::vector<std::string> captured_lines_with(std::string_view part) {
  std::vector<std::string> out;
  // captured_lines() returns a copy, so moving strings out of it leaves the shared list as it was.
  for (auto& l : captured_lines()) {
    if (l.find(part) != std::string::npos) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace tamrow::compose::fixture
