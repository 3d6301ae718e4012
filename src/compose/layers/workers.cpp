/*
 * Starts one thread per job and keeps it in a mutex-guarded list, which the destructor takes over
 * and joins.
 */
#include "compose/layers/workers.hpp"

namespace tamrow::compose {

LayerThreads::~LayerThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void LayerThreads::run(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  // A job must not throw: an exception leaving a std::thread ends the process.
  threads_.emplace_back(std::move(job));
}

Executor LayerThreads::executor() {
  return [this](std::function<void()> job) { run(std::move(job)); };
}

}  // namespace tamrow::compose
