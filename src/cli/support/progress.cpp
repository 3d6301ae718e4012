/*
 * Counts finished items and, when enabled, keeps one terminal line on standard error up to date.
 * The constructor draws the first line, step moves the count and redraws through draw and line,
 * and finish replaces the line with a summary. One clock reading covers the whole run, one the
 * current phase and one the last redraw that step made. Writes hold the log's standard error lock,
 * so the line does not mix with output from others that take it.
 */
#include "cli/support/progress.hpp"

#include "base/log.hpp"
#include "output/context.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace tamrow::cli::support {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

std::string seconds_text(std::chrono::milliseconds elapsed) {
  return fmt::format("{:.1f}s", static_cast<double>(elapsed.count()) / 1000.0);
}
}  // namespace

bool progress_wanted() {
  const auto* c = output::try_ctx();
  if (c != nullptr && c->quiet) return false;
  return ::isatty(STDERR_FILENO) == 1;
}

// name_ is declared before label_, so it copies the text before label_ moves it away; swapping the
// two members would break the summary's name.
Progress::Progress(std::string label, std::size_t total, bool enabled)
    : name_(label),
      label_(std::move(label)),
      total_(total),
      enabled_(enabled),
      start_(Clock::now()),
      phase_start_(start_),
      last_draw_(start_) {
  if (enabled_) draw();
}

Progress::~Progress() {
  // A command that ended early (an error) leaves no half-drawn line behind.
  if (enabled_ && drawn_ && !finished_) write("\r\x1b[K");
}

std::string Progress::line(std::string_view label, std::size_t done, std::size_t total,
                           std::chrono::milliseconds elapsed) {
  // Over less than a redraw's interval the rate is noise (or a division by
  // a zero clock reading): the count and the time say all there is.
  if (elapsed < kRedrawEvery) return fmt::format("{}: {}/{} ({})", label, done, total, seconds_text(elapsed));
  // For 120 items after 3000 ms this gives 40.0/s.
  const double rate = static_cast<double>(done) / (static_cast<double>(elapsed.count()) / 1000.0);
  return fmt::format("{}: {}/{} ({:.1f}/s, {})", label, done, total, rate, seconds_text(elapsed));
}

void Progress::step(std::size_t n) {
  done_ += n;
  if (!enabled_) return;
  const auto now = Clock::now();
  // Once the count reaches the total, the throttle no longer applies, so the line still gets to
  // 500/500 when the last item follows a redraw by 5 ms.
  if (now - last_draw_ < kRedrawEvery && done_ < total_) return;
  last_draw_ = now;
  draw();
}

void Progress::reach(std::size_t done) {
  // With done_ at 10, reach(12) steps by 2 and reach(8) does nothing, which also keeps the
  // unsigned subtraction from wrapping.
  if (done > done_) step(done - done_);
}

void Progress::phase(std::string label, std::size_t total) {
  label_ = std::move(label);
  total_ = total;
  done_ = 0;
  phase_start_ = Clock::now();
  if (enabled_ && !finished_) draw();
}

void Progress::draw() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - phase_start_);
  write("\r\x1b[K" + line(label_, done_, total_, elapsed));
  drawn_ = true;
}

void Progress::finish(std::string_view summary) {
  if (!enabled_ || finished_) return;
  finished_ = true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
  write(fmt::format("\r\x1b[K{}: {} in {}\n", name_, summary, seconds_text(elapsed)));
}

void Progress::write(const std::string& text) {
  std::lock_guard<std::recursive_mutex> hold(log::stderr_lock());
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace tamrow::cli::support
