#pragma once
// A thread kept for the short parts of a caller's work that run beside it,
// a few hundred microseconds each, one after another with short gaps. A
// thread started for each part costs its start, and an idle core woken to
// run it (tens to hundreds of microseconds on a virtual machine) costs as
// much as the part itself. A SideThread is started once, and between parts
// it polls for the next for a short while before it sleeps, giving its core
// up at each poll to any thread that wants one, so parts that follow each
// other closely start at once; its owner waits for a part the same way.
// Idle for longer, it sleeps and costs nothing.
//
// One owner at a time: start and wait are called by one thread, or under
// the owner's lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace tamrow::proc {

class SideThread {
 public:
  // How long the thread polls for the next part once one returned, and
  // how long wait polls for the part, before each sleeps.
  static constexpr std::chrono::microseconds kPoll{1000};

  explicit SideThread(std::chrono::microseconds poll = kPoll) : poll_(poll) {}
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  // Runs `part` on the thread and returns at once; false when the thread
  // cannot be started, and then the caller runs the part itself. A part
  // started before must have been waited for.
  bool start(std::function<void()> part);
  // Returns once the part started last has returned (at once when none runs).
  void wait();

 private:
  void run();

  const std::chrono::microseconds poll_;
  std::function<void()> part_;           // written by the owner before `posted_` moves on
  std::atomic<std::uint32_t> posted_{0};  // parts handed over
  std::atomic<std::uint32_t> done_{0};    // parts returned
  std::atomic<bool> stopping_{false};
  std::thread thread_;                    // started with the first part
};

}  // namespace tamrow::proc
