/*
 * Builds the one-line texts that model and worker errors are shown with. OsError pairs an errno
 * with its text, WorkerError::message() visits the variant to put a fixed phrase before the cause,
 * and format_limit() supplies the duration in the timeout text.
 */
#include "ml/worker_error.hpp"

#include "base/json_read.hpp"
#include "base/overloaded.hpp"

#include <cstring>

namespace tamrow::ml {

OsError OsError::from_errno(int err) { return OsError{err, std::strerror(err)}; }

OsError OsError::from(const Error& e) {
  if (e.sys_errno() != 0) return from_errno(e.sys_errno());
  // Code 0 marks an error that came without an errno.
  return OsError{0, e.message()};
}

std::string format_limit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // The three-digit padding keeps the place value: 1050 ms gives "050", trimmed to "05", so
  // "1.05s" and not "1.5s".
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

std::string WorkerError::message() const {
  namespace we = worker_error;
  // Without a generic handler, an alternative added to the variant fails to compile until it gets
  // its text here.
  return std::visit(
      overloaded{
          [](const we::Spawn& e) {
            // The path in its quoted, escaped form, so an odd directory name
            // (blanks, quotes, bytes that are not UTF-8) is shown exactly.
            return fmt::format("failed to spawn {} worker at {}: {}", e.worker,
                               json::debug_quoted(e.path.native()), e.source.message);
          },
          [](const we::Io& e) { return fmt::format("io: {}", e.source.message); },
          [](const we::Timeout& e) {
            return fmt::format("worker timed out after {}", format_limit(e.limit));
          },
          [](const we::Remote& e) { return fmt::format("worker returned an error: {}", e.message); },
          [](const we::Protocol& e) { return fmt::format("protocol violation: {}", e.message); },
          [](const we::Serialisation& e) { return fmt::format("json: {}", e.source.message()); },
          [](const we::Download& e) { return fmt::format("download failed: {}", e.message); },
      },
      value);
}

}  // namespace tamrow::ml
