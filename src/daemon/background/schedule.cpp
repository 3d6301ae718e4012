/*
 * Repeats a pass at a fixed rate by letting each finished pass arm the timer for the next, with a
 * shared Schedule kept alive by the callbacks that capture it.
 */
#include "daemon/background/schedule.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace tamrow::daemon {

namespace {

struct Schedule : std::enable_shared_from_this<Schedule> {
  Ticker& ticker;
  const time::Clock& clock;
  std::chrono::milliseconds period;
  BlockingRunner run_blocking;
  std::function<void()> pass;
  time::UtcTime start;
  std::uint64_t done = 0;  // passes run so far

  Schedule(Ticker& t, const time::Clock& c, std::chrono::milliseconds p, BlockingRunner r, std::function<void()> f)
      : ticker(t), clock(c), period(p), run_blocking(std::move(r)), pass(std::move(f)), start(c.now()) {}

  void fire() {
    run_blocking([self = shared_from_this()] {
      self->pass();
      ++self->done;
      // Counted from the start, so delays do not add up. With a 10 s period, a first pass ending
      // at 3 s waits 7 s; a second ending at 24 s was due to be followed at 20 s, so the wait is
      // 0.
      const auto due = self->start.plus(std::chrono::duration_cast<std::chrono::nanoseconds>(
          self->period * static_cast<std::int64_t>(self->done)));
      const auto now = self->clock.now();
      std::chrono::milliseconds wait{0};
      if (now < due) {
        // The nanosecond part may be negative: from 11.9 s to 12.1 s is 1000 - 800 = 200 ms.
        const std::int64_t ms = (due.secs - now.secs) * 1000 +
                                (static_cast<std::int64_t>(due.nanos) - static_cast<std::int64_t>(now.nanos)) / 1000000;
        wait = std::chrono::milliseconds(std::max<std::int64_t>(ms, 0));
      }
      self->ticker.after(wait, [self] { self->fire(); });
    });
  }
};

}  // namespace

void run_fixed_rate(Ticker& ticker, const time::Clock& clock, std::chrono::milliseconds period,
                    BlockingRunner run_blocking, std::function<void()> pass) {
  auto s = std::make_shared<Schedule>(ticker, clock, period, std::move(run_blocking), std::move(pass));
  ticker.after(std::chrono::milliseconds{0}, [s] { s->fire(); });
}

}  // namespace tamrow::daemon
