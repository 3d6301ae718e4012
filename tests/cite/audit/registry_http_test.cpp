#include "cite/audit/registry_http.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::audit {
namespace {

using namespace std::chrono_literals;

TEST(ParseRetryAfterSeconds, OnlyDeltaSeconds) {
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {"  7\t", 7},
      {"+5", 5},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"12\xC3\xA9", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<missing>"));
    http::Headers h;
    h.add("Content-Type", "text/plain");
    if (value) h.add("Retry-After", *value);
    EXPECT_EQ(parse_retry_after_seconds(h), expected);
  }
}

TEST(RetryDelay, DoublesFromTheBaseAndCapsAt30Seconds) {
  EXPECT_EQ(retry_delay(std::nullopt, 200ms, 1), 200ms);
  EXPECT_EQ(retry_delay(std::nullopt, 200ms, 2), 400ms);
  EXPECT_EQ(retry_delay(std::nullopt, 200ms, 0), 200ms);
  EXPECT_EQ(retry_delay(std::nullopt, 200ms, 4000000000u), 30s);
  EXPECT_EQ(retry_delay(std::chrono::nanoseconds(120s), 200ms, 1), 30s);
  EXPECT_EQ(retry_delay(std::chrono::nanoseconds(0s), 200ms, 1), 0s);
}

TEST(PercentEncode, KeepsIdentifiersInsideTheirPlace) {
  EXPECT_EQ(percent_encode("10.1000/abc-1_2.3~x", "/"), "10.1000/abc-1_2.3~x");
  EXPECT_EQ(percent_encode("10.1000/a b?x=1&y#z", "/"), "10.1000/a%20b%3Fx%3D1%26y%23z");
  EXPECT_EQ(percent_encode("10.1002/(SICI)1097", "/"), "10.1002/%28SICI%291097");
  EXPECT_EQ(percent_encode("../x", ""), "..%2Fx");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace tamrow::cite::audit
