/*
 * Checks how long a registry client waits before trying again, from the server's hint or by
 * doubling.
 */
#include "cite/audit/registry_http.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::audit {
namespace {

using namespace std::chrono_literals;

TEST(RetryDelay, DoublesFromTheBaseAndCapsAt30Seconds) {
  EXPECT_EQ(retry_delay(std::nullopt, 200ms, 1), 200ms);
  EXPECT_EQ(retry_delay(std::nullopt, 200ms, 2), 400ms);
  EXPECT_EQ(retry_delay(std::nullopt, 200ms, 0), 200ms);
  // A huge attempt number must reach the cap without overflowing on the way.
  EXPECT_EQ(retry_delay(std::nullopt, 200ms, 4000000000u), 30s);
  EXPECT_EQ(retry_delay(std::chrono::nanoseconds(120s), 200ms, 1), 30s);
  EXPECT_EQ(retry_delay(std::chrono::nanoseconds(0s), 200ms, 1), 0s);
}

}  // namespace
}  // namespace tamrow::cite::audit
