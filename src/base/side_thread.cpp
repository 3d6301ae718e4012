#include "base/side_thread.hpp"

#include <system_error>

namespace tamrow::proc {

namespace {

// Polls until `value` differs from `from` or `limit` passed; then sleeps
// until it differs. Returns the new value. Each poll gives the core up to
// any thread that waits for one: on a busy machine a poll that kept its
// core would take it from the very thread it waits for.
std::uint32_t await_change(const std::atomic<std::uint32_t>& value, std::uint32_t from,
                           std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    const std::uint32_t now = value.load(std::memory_order_acquire);
    if (now != from) return now;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::yield();
  }
  value.wait(from, std::memory_order_acquire);
  return value.load(std::memory_order_acquire);
}

}  // namespace

SideThread::~SideThread() {
  if (!thread_.joinable()) return;
  wait();
  stopping_.store(true, std::memory_order_relaxed);
  posted_.fetch_add(1, std::memory_order_release);
  posted_.notify_one();
  thread_.join();
}

bool SideThread::start(std::function<void()> part) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&SideThread::run, this);
    } catch (const std::system_error&) {
      return false;
    }
  }
  part_ = std::move(part);
  posted_.fetch_add(1, std::memory_order_release);
  posted_.notify_one();
  return true;
}

void SideThread::wait() {
  const std::uint32_t posted = posted_.load(std::memory_order_relaxed);
  std::uint32_t done = done_.load(std::memory_order_acquire);
  while (done != posted) done = await_change(done_, done, poll_);
}

void SideThread::run() {
  std::uint32_t seen = 0;
  while (true) {
    seen = await_change(posted_, seen, poll_);
    if (stopping_.load(std::memory_order_relaxed)) return;
    part_();
    part_ = nullptr;  // what the part holds goes before the owner hears it returned
    done_.fetch_add(1, std::memory_order_release);
    done_.notify_one();
  }
}

}  // namespace tamrow::proc
