#pragma once
// The compute pool of the in-process models. A model call hands its whole
// batch to the pool with run() and blocks until it is done, so the work
// never runs on the caller's thread; inside, parallel_for() spreads
// independent pieces (attention heads, rows) over the pool's threads, the
// submitting thread taking its share, so nested use cannot deadlock.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tamrow::ml {

class ThreadPool {
 public:
  // 0 threads: one per processor.
  explicit ThreadPool(std::size_t threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t size() const { return workers_.size(); }

  // Runs `job` on a pool thread and waits for it.
  void run(const std::function<void()>& job);

  // Calls body(i) for every i in [0, n), spread over the pool; returns when
  // all calls have returned. Safe to call from a pool thread.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

 private:
  void post(std::function<void()> task);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The pool every in-process model shares, sized on first use from the
// processor count.
std::shared_ptr<ThreadPool> shared_compute_pool();

}  // namespace tamrow::ml
