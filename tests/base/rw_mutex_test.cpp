// The writer-first read-write mutex: once a writer waits, new readers wait
// behind it, so readers that keep coming cannot hold a writer off.

#include "base/rw_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace tamrow {
namespace {

TEST(WriterFirstSharedMutex, AWaitingWriterShutsOutNewReadersAndGetsInWhenTheOldOnesLeave) {
  WriterFirstSharedMutex m;
  std::shared_lock first_reader(m);
  EXPECT_TRUE(m.try_lock_shared()) << "readers share the lock while no writer waits";
  m.unlock_shared();
  EXPECT_FALSE(m.try_lock());

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock lock(m);
    wrote = true;
  });
  // The writer queues behind the reader; from then on a new reader is
  // refused. The wait is bounded so a reader-first lock fails the test
  // instead of hanging it.
  bool shut_out = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!shut_out && std::chrono::steady_clock::now() < deadline) {
    if (m.try_lock_shared()) {
      m.unlock_shared();
      std::this_thread::yield();
    } else {
      shut_out = true;
    }
  }
  EXPECT_TRUE(shut_out) << "a new reader passed a waiting writer";
  EXPECT_FALSE(wrote.load());
  first_reader.unlock();
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(m.try_lock_shared());
  m.unlock_shared();
}

}  // namespace
}  // namespace tamrow
