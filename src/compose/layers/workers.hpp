#pragma once
// Where the composer runs its layers: an executor takes a job and runs it on
// some other thread. The compose command uses LayerThreads, one thread per
// job, all joined when it is destroyed; the daemon passes its own pool.

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tamrow::compose {

using Executor = std::function<void(std::function<void()>)>;

class LayerThreads {
 public:
  LayerThreads() = default;
  LayerThreads(const LayerThreads&) = delete;
  LayerThreads& operator=(const LayerThreads&) = delete;
  ~LayerThreads();

  void run(std::function<void()> job);
  // An executor bound to this object, which must outlive its use.
  Executor executor();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace tamrow::compose
