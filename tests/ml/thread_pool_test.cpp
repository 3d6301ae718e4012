#include "ml/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tamrow::ml {
namespace {

// Every index runs exactly once, also when parallel_for is called from a
// pool thread that run() occupies (as every model call does), and with a
// pool of one thread, where nothing may wait for a second worker.
TEST(ThreadPool, EveryIndexOnceOffTheCallersThread) {
  for (std::size_t threads : {1u, 3u}) {
    ThreadPool pool(threads);
    std::vector<std::atomic<int>> hits(1000);
    std::thread::id worker;
    pool.run([&] {
      worker = std::this_thread::get_id();
      pool.parallel_for(hits.size(), [&](std::size_t i) {
        pool.parallel_for(2, [&](std::size_t) {});  // nested use
        hits[i].fetch_add(1);
      });
    });
    EXPECT_NE(worker, std::this_thread::get_id());
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << threads << " threads, index " << i;
  }
}

// Two callers at once on one pool both finish.
TEST(ThreadPool, ConcurrentCallers) {
  ThreadPool pool(2);
  std::atomic<int> total{0};
  auto call = [&] { pool.run([&] { pool.parallel_for(500, [&](std::size_t) { total.fetch_add(1); }); }); };
  std::thread a(call), b(call);
  a.join();
  b.join();
  EXPECT_EQ(total.load(), 1000);
}

}  // namespace
}  // namespace tamrow::ml
