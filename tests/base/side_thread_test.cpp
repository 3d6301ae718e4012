#include "base/side_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace tamrow::proc {
namespace {

using namespace std::chrono_literals;

// Parts handed over one after another, each reading what the owner wrote
// before it and writing what the owner reads after wait, with no lock of
// their own. The owner either waits at once, and so mostly finds the part
// not begun and runs it itself, or first lets the thread begin it: with no
// polling the thread sleeps between every two parts, with polling it takes
// the next while it polls. Each way every part runs once, and where the
// thread began it, on the thread.
TEST(SideThread, RunsEveryPartOnceAndWaitSeesWhatItWrote) {
  struct Case {
    std::chrono::microseconds poll;
    bool thread_begins;
  };
  for (const Case c : {Case{0us, false}, Case{0us, true}, Case{SideThread::kPoll, false}, Case{SideThread::kPoll, true}}) {
    SCOPED_TRACE(testing::Message() << "poll " << c.poll.count() << " us, thread begins " << c.thread_begins);
    SideThread side(c.poll);
    const std::thread::id owner = std::this_thread::get_id();
    std::vector<std::size_t> ran;
    std::size_t handed = 0;
    std::size_t on_owner = 0;
    std::atomic<bool> began{false};
    std::atomic<bool> waiting{false};
    for (std::size_t i = 0; i < 3000; ++i) {
      handed = i;
      began.store(false);
      waiting.store(false);
      ASSERT_TRUE(side.start([&] {
        began.store(true);
        if (std::this_thread::get_id() == owner) ++on_owner;
        // A begun part is still running when its owner comes to wait.
        if (c.thread_begins) {
          while (!waiting.load()) std::this_thread::yield();
          const auto until = std::chrono::steady_clock::now() + 100us;
          while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }
        ran.push_back(handed);
      }));
      if (c.thread_begins) {
        while (!began.load()) std::this_thread::yield();
        waiting.store(true);
      }
      side.wait();
      ASSERT_EQ(ran.size(), i + 1) << "wait returned before its part";
      ASSERT_EQ(ran.back(), i) << "the part saw an older hand-over";
    }
    side.wait();  // with no part under way
    EXPECT_EQ(ran.size(), 3000u);
    if (c.thread_begins) EXPECT_EQ(on_owner, 0u) << "the owner ran a part the thread had begun";
  }
}

// What a part holds goes before wait returns, and a part never waited for
// has run once the thread is gone.
TEST(SideThread, APartsStateIsReleasedBeforeWaitAndTheLastPartRunsBeforeTheThreadEnds) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  {
    SideThread side;
    ASSERT_TRUE(side.start([held = std::move(held)] { (void)*held; }));
    side.wait();
    EXPECT_TRUE(watch.expired()) << "the part's copy of its state outlived its wait";
    ASSERT_TRUE(side.start([&ran] { ran = true; }));
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tamrow::proc
