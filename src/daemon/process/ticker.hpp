#pragma once
// Where the daemon's periodic background work (the health loop, the GPU
// idle reaper) waits for its next turn: on the I/O context's timers when
// serving, on a hand-driven ticker in tests, so no test has to sleep.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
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

// Timers of an I/O context served by a thread of its own, for a run mode
// that has no I/O context to lend (MCP on standard input and output).
// Destroying it stops the thread; pending waits are dropped, never run.
class ThreadTicker final : public Ticker {
 public:
  ThreadTicker();
  ~ThreadTicker() override;
  ThreadTicker(const ThreadTicker&) = delete;
  ThreadTicker& operator=(const ThreadTicker&) = delete;
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  AsioTicker timers_;
  std::thread thread_;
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
