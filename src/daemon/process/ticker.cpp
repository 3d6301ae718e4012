/*
 * Runs callbacks after a delay, on boost::asio timers or from a queue drained by hand.
 * ThreadTicker forwards to an AsioTicker over its own context, and periodic work is a chain of
 * one-shot calls.
 */
#include "daemon/process/ticker.hpp"

#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace tamrow::daemon {

void AsioTicker::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
  // The handler owns the timer, because destroying it would cancel the wait.
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

// The work guard keeps run() from returning while no timer is pending.
ThreadTicker::ThreadTicker()
    : work_(boost::asio::make_work_guard(io_)), timers_(io_), thread_([this] { io_.run(); }) {}

ThreadTicker::~ThreadTicker() {
  // A callback already running finishes before join() returns.
  io_.stop();
  thread_.join();
}

void ThreadTicker::after(std::chrono::milliseconds delay, std::function<void()> fn) { timers_.after(delay, std::move(fn)); }

void ManualTicker::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  delays_.push_back(delay);
  pending_.push_back(std::move(fn));
}

std::vector<std::chrono::milliseconds> ManualTicker::delays() const {
  std::lock_guard lock(mu_);
  return delays_;
}

std::size_t ManualTicker::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool ManualTicker::fire_next() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return false;
    fn = std::move(pending_.front());
    pending_.erase(pending_.begin());
  }
  fn();  // outside the lock: it may schedule the next turn
  return true;
}

void every(Ticker& ticker, std::chrono::milliseconds period, std::function<void()> fn) {
  ticker.after(period, [&ticker, period, fn = std::move(fn)]() mutable {
    // The next wait starts after fn returns: a 10 s period with a 3 s call begins turns 13 s
    // apart.
    fn();
    every(ticker, period, std::move(fn));
  });
}

}  // namespace tamrow::daemon
