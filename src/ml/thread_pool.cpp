/*
 * Worker threads take tasks from one locked queue, and callers wait on completion signals. run()
 * posts one task and sleeps until it ends; parallel_for() posts helpers that compete with the
 * caller for indices from a shared counter.
 */
#include "ml/thread_pool.hpp"

#include <atomic>

namespace tamrow::ml {

ThreadPool::ThreadPool(std::size_t threads) {
  // hardware_concurrency() may return 0.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so no worker can miss it between testing its condition and sleeping.
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void ThreadPool::work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping; tasks already queued are run first.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void ThreadPool::run(const std::function<void()>& job) {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  post([&] {
    job();
    // Notifying under the lock keeps `done_cv` alive until the call is over, since run() cannot
    // return before the lock is free.
    std::lock_guard lock(m);
    done = true;
    done_cv.notify_one();
  });
  std::unique_lock lock(m);
  done_cv.wait(lock, [&] { return done; });
}

void ThreadPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  if (n == 1 || workers_.size() == 1) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  // Shared by the helpers; they may still hold it after we return when they
  // found nothing left to do, hence the shared pointer.
  struct State {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::mutex m;
    std::condition_variable cv;
  };
  auto state = std::make_shared<State>();
  // A helper that starts late draws an index of n or more and never touches `body`, which may be
  // gone by then.
  auto drain = [state, n, &body] {
    std::size_t done = 0;
    for (std::size_t i = state->next.fetch_add(1); i < n; i = state->next.fetch_add(1)) {
      body(i);
      ++done;
    }
    if (done != 0 && state->finished.fetch_add(done) + done == n) {
      std::lock_guard lock(state->m);
      state->cv.notify_all();
    }
  };
  // The caller is the extra thread: 4 workers and n = 10 give 3 helpers.
  const std::size_t helpers = std::min(workers_.size(), n) - 1;
  for (std::size_t h = 0; h < helpers; ++h) post(drain);
  drain();
  std::unique_lock lock(state->m);
  state->cv.wait(lock, [&] { return state->finished.load() == n; });
}

std::shared_ptr<ThreadPool> shared_compute_pool() {
  static std::mutex m;
  // Weak, so the pool ends with its last user and a later call builds a new one.
  static std::weak_ptr<ThreadPool> pool;
  std::lock_guard lock(m);
  auto p = pool.lock();
  if (!p) {
    p = std::make_shared<ThreadPool>();
    pool = p;
  }
  return p;
}

}  // namespace tamrow::ml
