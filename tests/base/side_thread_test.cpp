#include "base/side_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace tamrow::proc {
namespace {

using namespace std::chrono_literals;

// Parts handed over one after another, each reading what the owner wrote
// before it and writing what the owner reads after wait, with no lock of
// their own: with no polling the thread sleeps between every two parts,
// with polling it takes the next while it polls.
TEST(SideThread, RunsEveryPartOnceAndWaitSeesWhatItWrote) {
  for (const auto poll : {0us, SideThread::kPoll}) {
    SCOPED_TRACE(poll.count());
    SideThread side(poll);
    std::vector<std::size_t> ran;
    std::size_t handed = 0;
    for (std::size_t i = 0; i < 3000; ++i) {
      handed = i;
      ASSERT_TRUE(side.start([&ran, &handed] { ran.push_back(handed); }));
      side.wait();
      ASSERT_EQ(ran.size(), i + 1) << "wait returned before its part";
      ASSERT_EQ(ran.back(), i) << "the part saw an older hand-over";
    }
    side.wait();  // with no part under way
    EXPECT_EQ(ran.size(), 3000u);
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
