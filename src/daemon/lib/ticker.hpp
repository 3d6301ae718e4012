#pragma once
// Where the daemon's periodic background work (the health loop, the GPU
// idle reaper) waits for its next turn: on the I/O context's timers when
// serving, on a hand-driven ticker in tests, so no test has to sleep.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tamrow::daemon {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Calls `fn` once, `delay` from now.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// Timers of an I/O context; pending waits end with the context.
class AsioTicker final : public Ticker {
 public:
  explicit AsioTicker(boost::asio::io_context& io) : io_(io) {}
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  boost::asio::io_context& io_;
};

// Keeps what was scheduled until the test fires it.
class ManualTicker final : public Ticker {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  // The delays asked for so far, in order.
  std::vector<std::chrono::milliseconds> delays() const;
  std::size_t pending() const;
  // Runs the oldest pending call; false when there is none.
  bool fire_next();

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::function<void()>> pending_;
};

// Calls `fn` every `period`, the first time one period from now, for as
// long as the ticker lives.
void every(Ticker& ticker, std::chrono::milliseconds period, std::function<void()> fn);

}  // namespace tamrow::daemon
