/*
 * Pins down how the identifiers in ids.hpp are read, written and generated. Ulid text is parsed,
 * compared and written back, and its 48-bit time, 16-bit high and 64-bit low random parts are
 * checked against known values. Generated Ulids take their time from a hand-set clock, so that
 * part is exact and the randomness is tested by distinctness. Uuid is tested through its raw bytes
 * and its text.
 */
#include "base/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tamrow::ids {
namespace {

// The near misses in length are 25 and 27 characters, one either side of the required 26. I, L and
// O are refused outright rather than read as 1 and 0.
TEST(Ulid, ParseRefusesBadText) {
  struct Case {
    std::string text;
    UlidError want;
  } cases[] = {
      {"", UlidError::InvalidLength},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", UlidError::InvalidLength},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAVV", UlidError::InvalidLength},
      // Length is judged before characters.
      {"!!!", UlidError::InvalidLength},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA!", UlidError::InvalidChar},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", UlidError::InvalidChar},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", UlidError::InvalidChar},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAL", UlidError::InvalidChar},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAO", UlidError::InvalidChar},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA ", UlidError::InvalidChar},
      // 26 digits hold 130 bits: a first digit above 7 overflows 128.
      {"80000000000000000000000000", UlidError::InvalidChar},
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", UlidError::InvalidChar},
  };
  for (const auto& c : cases) {
    auto r = Ulid::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
  EXPECT_EQ(to_string(UlidError::InvalidLength), "invalid length");
  EXPECT_EQ(to_string(UlidError::InvalidChar), "invalid character");
}

TEST(Ulid, TextRoundTripsAndReadsEitherCase) {
  const std::string text = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto upper = Ulid::parse(text);
  auto lower = Ulid::parse("01arz3ndektsv4rrffq69g5fav");
  ASSERT_TRUE(upper);
  ASSERT_TRUE(lower);
  EXPECT_EQ(*upper, *lower);
  EXPECT_EQ(upper->to_string(), text);
  EXPECT_EQ(lower->to_string(), text);
  // The time part of this id is 2016-07-30T23:54:10.259Z.
  EXPECT_EQ(upper->timestamp_ms(), 1469922850259u);

  // A leading 7 gives 3 bits and the 25 Zs give 5 each: 3 + 125 = 128, all ones, so the three
  // parts sit at their maxima.
  auto max = Ulid::parse("7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->timestamp_ms(), (1ull << 48) - 1);
  EXPECT_EQ(max->random_hi(), 0xffff);
  EXPECT_EQ(max->random_lo(), ~0ull);
  EXPECT_EQ(Ulid().to_string(), "00000000000000000000000000");
}

TEST(Ulid, PartsLandInTheirBits) {
  Ulid u = Ulid::from_parts(0x0123456789ab, 0xcdef, 0x0011223344556677);
  EXPECT_EQ(u.timestamp_ms(), 0x0123456789abu);
  EXPECT_EQ(u.random_hi(), 0xcdef);
  EXPECT_EQ(u.random_lo(), 0x0011223344556677u);
  auto back = Ulid::parse(u.to_string());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, u);
}

TEST(Ulid, GeneratedIdsCarryTheClockAndFreshRandomness) {
  // 123999999 ns is 123.999999 ms and must be cut to 123; rounding would give 124. The clock is
  // not advanced, so the 50 ids share one time and differ by randomness alone.
  time::ManualClock clock(time::UtcTime{1738314902, 123999999});
  std::set<std::string> seen;
  std::set<std::uint64_t> random_lows;
  for (int i = 0; i < 50; ++i) {
    Ulid u = Ulid::generate(clock);
    EXPECT_EQ(u.timestamp_ms(), 1738314902123u);
    EXPECT_EQ(u.to_string().size(), 26u);
    seen.insert(u.to_string());
    random_lows.insert(u.random_lo());
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(random_lows.size(), 50u);

  // Before the epoch the time part is zero rather than a wrapped value.
  time::ManualClock early(time::UtcTime{-10, 0});
  EXPECT_EQ(Ulid::generate(early).timestamp_ms(), 0u);

  // Ordering follows time first.
  time::ManualClock later(time::UtcTime{1738314903, 0});
  // The clocks give 1738314902123 and 1738314903000 ms, so the result holds whatever the random
  // parts are.
  EXPECT_LT(Ulid::generate(clock), Ulid::generate(later));
}

TEST(Uuid, V4HasVersionVariantAndLowerCaseLayout) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Uuid u = Uuid::generate_v4();
    // In the text, byte 6 starts at index 14 and byte 8 at index 19, so the checks on s[14] and
    // s[19] mirror these two. Top bits 10 leave 8, 9, a or b as the first digit.
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(u.bytes()[8] >> 6, 2);
    std::string s = u.to_string();
    ASSERT_EQ(s.size(), 36u);
    for (size_t k = 0; k < s.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(s[k], '-') << s;
      } else {
        EXPECT_TRUE((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'a' && s[k] <= 'f')) << s;
      }
    }
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace tamrow::ids
