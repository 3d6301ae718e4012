/*
 * Checks calendar conversion, RFC 3339 formatting and parsing, instant arithmetic and the clocks.
 * An instant is a UtcTime: whole seconds since 1970 plus nanoseconds that count forward, also
 * before the epoch. Most tests are tables of inputs and wanted results, many built on one shared
 * second, kJan31. Formatting and parsing are tested apart and then against each other, and the
 * manual clock and recording sleeper let time pass without waiting.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tamrow::time {
namespace {

using namespace std::chrono_literals;

// 2025-01-31T09:15:02Z
constexpr std::int64_t kJan31 = 1738314902;

// Years are counted astronomically, with a year 0 that is a leap year: from -1-12-31 to 0-03-01 is
// 1 + 31 + 29 = 61 days, and -719468 - 61 = -719529.
TEST(CivilDate, RoundTripsAcrossErasAndLeapDays) {
  struct Case {
    CivilDate date;
    std::int64_t days;
  } cases[] = {
      {{1970, 1, 1}, 0},
      {{1969, 12, 31}, -1},
      {{2000, 2, 29}, 11016},
      {{2000, 3, 1}, 11017},
      {{1900, 3, 1}, -25508},  // 1900 is not a leap year
      {{0, 3, 1}, -719468},
      {{-1, 12, 31}, -719529},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.date), c.days) << c.date.year << "-" << c.date.month;
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
  }
  // Every day over several centuries maps back to itself and steps by one.
  CivilDate prev = civil_from_days(-150000);
  // The 300000 days span more than two full Gregorian cycles of 146097 days, so each kind of
  // century year is met.
  for (std::int64_t d = -149999; d < 150000; ++d) {
    CivilDate cur = civil_from_days(d);
    ASSERT_EQ(days_from_civil(cur), d);
    bool next_day = cur.day == prev.day + 1 && cur.month == prev.month;
    // The month length is taken from the previous day's year, so February ends on the 29th in 2000
    // and on the 28th in 1900.
    bool next_month = cur.day == 1 && prev.day == days_in_month(prev.year, prev.month);
    ASSERT_TRUE(next_day || next_month) << d;
    prev = cur;
  }
}

// Auto writes 0, 3, 6 or 9 digits, the fewest that lose nothing: 120000000 ns gives .120, 1000001
// ns needs all nine. The fixed widths cut instead of rounding: 123456789 ns in micros is .123456,
// not .123457. Years beyond four digits or below zero carry a sign.
TEST(FormatRfc3339, FractionDigitsAndZone) {
  struct Case {
    UtcTime t;
    Fraction frac;
    Zone zone;
    const char* want;
  } cases[] = {
      {{kJan31, 0}, Fraction::Auto, Zone::Z, "2025-01-31T09:15:02Z"},
      {{kJan31, 120000000}, Fraction::Auto, Zone::Z, "2025-01-31T09:15:02.120Z"},
      {{kJan31, 500000000}, Fraction::Auto, Zone::Z, "2025-01-31T09:15:02.500Z"},
      {{kJan31, 123456000}, Fraction::Auto, Zone::Z, "2025-01-31T09:15:02.123456Z"},
      {{kJan31, 1000001}, Fraction::Auto, Zone::Z, "2025-01-31T09:15:02.001000001Z"},
      {{kJan31, 123456789}, Fraction::None, Zone::Z, "2025-01-31T09:15:02Z"},
      {{kJan31, 123456789}, Fraction::Millis, Zone::Z, "2025-01-31T09:15:02.123Z"},
      {{kJan31, 123456789}, Fraction::Micros, Zone::Z, "2025-01-31T09:15:02.123456Z"},
      {{kJan31, 0}, Fraction::Nanos, Zone::Z, "2025-01-31T09:15:02.000000000Z"},
      {{kJan31, 0}, Fraction::Auto, Zone::PlusZero, "2025-01-31T09:15:02+00:00"},
      {{kJan31, 5000}, Fraction::Auto, Zone::PlusZero, "2025-01-31T09:15:02.000005+00:00"},
      {{-1, 0}, Fraction::Auto, Zone::Z, "1969-12-31T23:59:59Z"},
      {{0, 0}, Fraction::Auto, Zone::Z, "1970-01-01T00:00:00Z"},
      {{253402300800, 0}, Fraction::Auto, Zone::Z, "+10000-01-01T00:00:00Z"},
      {{-62198755200, 0}, Fraction::Auto, Zone::Z, "-0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t, c.frac, c.zone), c.want);
}

TEST(UtcDate, IsTheUtcCalendarDay) {
  EXPECT_EQ(utc_date({kJan31, 0}), "2025-01-31");
  // This is one nanosecond before the epoch, so the day is still the last of 1969.
  EXPECT_EQ(utc_date({-1, 999999999}), "1969-12-31");
  EXPECT_EQ(utc_date({951782400, 0}), "2000-02-29");
}

// The parser takes more than the formatter writes: T in either case or a blank, an offset without
// its colon, UTC as a zone, and blanks before separators. Fraction digits past the ninth are
// dropped.
TEST(ParseRfc3339, AcceptedForms) {
  struct Case {
    const char* text;
    // The offset is subtracted: 04:00:02-05:15 is 09:15:02 UTC. It may change the day, as
    // 00:30+01:00 on the 31st is 23:30 on the 30th, 1800 seconds before midnight.
    UtcTime want;
  } cases[] = {
      {"2025-01-31T09:15:02Z", {kJan31, 0}},
      {"2025-01-31t09:15:02z", {kJan31, 0}},
      {"2025-01-31 09:15:02Z", {kJan31, 0}},
      {"2025-01-31T11:15:02+02:00", {kJan31, 0}},
      {"2025-01-31 11:15:02+0200", {kJan31, 0}},
      {"2025-01-31T04:00:02-05:15", {kJan31, 0}},
      {"2025-01-31T09:15:02 UTC", {kJan31, 0}},
      {"2025-01-31T09:15:02utc", {kJan31, 0}},
      {"2025 -01 -31T09 :15 :02 Z  ", {kJan31, 0}},
      {"2025-01-31T09:15:02.5Z", {kJan31, 500000000}},
      {"2025-01-31T09:15:02.123456789Z", {kJan31, 123456789}},
      {"2025-01-31T09:15:02.1234567891234Z", {kJan31, 123456789}},
      {"2025-01-31T00:30:00+01:00", {kJan31 - 9 * 3600 - 15 * 60 - 2 - 1800, 0}},
      {"2000-02-29T00:00:00Z", {951782400, 0}},
      {"+10000-01-01T00:00:00Z", {253402300800, 0}},
      {"-0001-01-01T00:00:00Z", {-62198755200, 0}},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << to_string(r.error());
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseRfc3339, RefusedFormsNameTheReason) {
  struct Case {
    const char* text;
    // The exact wording is compared, so changing a message means changing this table. Second 60 is
    // out of range, which leaves no room for leap seconds, and an offset must have its minutes.
    const char* want;
  } cases[] = {
      {"2025-01-31T09:15:02", "premature end of input"},
      {"2025-01-31T09:15:02   ", "premature end of input"},
      {"2025-01-31", "premature end of input"},
      {"2025-01-31T09:15:02.", "premature end of input"},
      {"2025-01-31T09:15:02+02", "premature end of input"},
      {"", "premature end of input"},
      {"2025-01-31X09:15:02Z", "input contains invalid characters"},
      {"2025/01/31T09:15:02Z", "input contains invalid characters"},
      {"25-01-31T09:15:02Z", "input contains invalid characters"},
      {"2025-1-31T09:15:02Z", "input contains invalid characters"},
      {"2025-01-31T09:15:02.xZ", "input contains invalid characters"},
      {"2025-01-31T09:15:02Q", "input contains invalid characters"},
      {"2025-01-31T09:15:02+02-00", "input contains invalid characters"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-00-01T00:00:00Z", "input is out of range"},
      {"2025-02-29T00:00:00Z", "input is out of range"},
      {"2025-04-31T00:00:00Z", "input is out of range"},
      {"2025-01-31T24:00:00Z", "input is out of range"},
      {"2025-01-31T23:60:00Z", "input is out of range"},
      {"2025-01-31T23:59:60Z", "input is out of range"},
      {"2025-01-31T09:15:02+02:60", "input is out of range"},
      {"2025-01-31T09:15:02+24:00", "input is out of range"},
      {"2025-01-31T09:15:02Zx", "trailing input"},
      {"2025-01-31T09:15:02Z 1", "trailing input"},
      {"2025-01-31T09:15:02+02:00:00", "trailing input"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r) << c.text << " parsed as " << format_rfc3339(*r);
    EXPECT_EQ(to_string(r.error()), c.want) << c.text;
  }
}

TEST(ParseRfc3339, FormattedTextReadsBackToTheSameInstant) {
  // The fractions need nine, six, three or no digits under Auto, so each width is read back.
  UtcTime times[] = {{kJan31, 0}, {kJan31, 1}, {kJan31, 999999999}, {-1, 5000}, {4102444800, 7000000}};
  for (auto t : times) {
    for (auto zone : {Zone::Z, Zone::PlusZero}) {
      auto text = format_rfc3339(t, Fraction::Auto, zone);
      auto back = parse_rfc3339(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, t) << text;
    }
  }
}

TEST(UtcTime, ArithmeticAndSysTimeAgree) {
  UtcTime t{kJan31, 900000000};
  // Nanoseconds stay within 0 to 999999999 and the seconds carry: 900 ms + 200 ms gives one second
  // more and 100 ms, while 900 ms - 950 ms borrows a second and leaves 950 ms.
  EXPECT_EQ(t.plus(200ms), (UtcTime{kJan31 + 1, 100000000}));
  EXPECT_EQ(t.plus(-1s), (UtcTime{kJan31 - 1, 900000000}));
  EXPECT_EQ(t.plus(-950ms), (UtcTime{kJan31 - 1, 950000000}));
  // Conversion rounds the seconds down: -1 ns becomes second -1 with 999999999 ns. Truncation
  // would give second 0 and a negative remainder.
  EXPECT_EQ(UtcTime::from_sys(t.to_sys()), t);
  EXPECT_EQ(UtcTime::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(-1ns)),
            (UtcTime{-1, 999999999}));
  // Instants before 1970 clamp to 0, as the result is unsigned.
  EXPECT_EQ((UtcTime{-5, 0}).unix_secs_or_zero(), 0u);
  EXPECT_EQ(t.unix_millis(), kJan31 * 1000 + 900);
}

TEST(Clock, SystemClockIsNearTheStandardClock) {
  auto before = UtcTime::from_sys(std::chrono::system_clock::now());
  auto now = system_clock().now();
  auto after = UtcTime::from_sys(std::chrono::system_clock::now());
  // Equal readings are allowed, since the calls may fall within one clock tick. The test assumes
  // that the system clock is not set back between them.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Clock, RecordingSleeperAdvancesTheManualClock) {
  ManualClock clock(UtcTime{kJan31, 0});
  // The sleeper keeps working on this clock through a pointer, so the clock is declared first and
  // outlives it.
  RecordingSleeper sleeper(&clock);
  Sleeper& s = sleeper;
  s.sleep_for(1500ms);
  s.sleep_for(0ms);
  s.sleep_for(2s);
  // 1.5 s + 0 s + 2 s = 3.5 s. The zero sleep moves nothing but is still recorded.
  EXPECT_EQ(clock.now(), (UtcTime{kJan31 + 3, 500000000}));
  EXPECT_EQ(sleeper.sleeps(),
            (std::vector<std::chrono::nanoseconds>{1500ms, 0ms, 2s}));
  EXPECT_EQ(sleeper.total(), 3500ms);
  // set replaces the time outright and may go backwards, unlike the sleeps above.
  clock.set(UtcTime{1, 2});
  EXPECT_EQ(clock.now(), (UtcTime{1, 2}));
}

}  // namespace
}  // namespace tamrow::time
