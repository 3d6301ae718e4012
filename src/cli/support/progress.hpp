#pragma once
// Progress of a long command on a terminal: "label: 120/500 (38.2/s, 3s)"
// redrawn in place on standard error, then one summary line with the
// elapsed time. Off a terminal (a pipe, a file, an agent) nothing is
// written, so standard error stays free for what went wrong and standard
// output holds only the answer.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tamrow::cli::support {

// Whether progress is shown at all: standard error is a terminal and the
// user did not ask for --quiet.
bool progress_wanted();

class Progress {
 public:
  // Disabled progress does nothing; every call is cheap.
  Progress(std::string label, std::size_t total, bool enabled);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more item done; the line is redrawn at most ten times a second.
  void step(std::size_t n = 1);
  // As step, for a caller that counts itself: `done` items in all.
  void reach(std::size_t done);
  // Another phase of the same run: the line shows `label` and counts to
  // `total` from zero, its rate and time taken over the phase; the summary
  // keeps the first label and the whole run's time.
  void phase(std::string label, std::size_t total);
  // Clears the line and writes "{label}: {summary} in {seconds}s".
  void finish(std::string_view summary);

  // The line for `done` of `total` after `elapsed`, as it is drawn; the
  // rate is left out until a tenth of a second has passed.
  static std::string line(std::string_view label, std::size_t done, std::size_t total,
                          std::chrono::milliseconds elapsed);

 private:
  void draw();
  void write(const std::string& text);

  std::string name_;   // the run's, for the summary
  std::string label_;  // the phase's, for the line
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  bool enabled_ = false;
  bool drawn_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point phase_start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace tamrow::cli::support
