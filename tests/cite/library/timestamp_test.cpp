// Entry time stamps: the relaxed forms a file may hold, the errors for the
// rest, and the one written form.

#include "cite/library/entry_toml.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

// Reads the value of `v` from a one-line document.
toml::Read<UtcTime> read_value(const std::string& toml_value) {
  // The argument carries its own quotes. `"2025-01-31T09:15:02Z"` in quotes is a TOML string,
  // while the same characters bare are a TOML date-time, which the reader treats differently.
  auto doc = toml::parse("v = " + toml_value + "\n");
  EXPECT_TRUE(doc) << toml_value;
  return read_entry_datetime(*doc->root.as_table().find("v"));
}

UtcTime at(std::int64_t secs, std::uint32_t nanos = 0) { return UtcTime{secs, nanos}; }

// 2025-01-31T09:15:02Z
constexpr std::int64_t kT = 1738314902;

// Letter case, spaces, the separator and the zone may vary, yet the instant must be the same.
// Offsets are taken off the local time: 11:15:02+02:00 and 07:45:02-01:30 both give 09:15:02 UTC.
// A fraction is scaled to nanoseconds, so `.5` becomes 500000000 and not 5.
TEST(EntryDatetime, AcceptsTheWrittenAndTheRelaxedForms) {
  struct Case {
    const char* toml;
    UtcTime want;
  } cases[] = {
      {R"("2025-01-31T09:15:02Z")", at(kT)},
      {R"('2025-01-31T09:15:02Z')", at(kT)},
      {R"("2025-01-31t09:15:02z")", at(kT)},
      {R"("2025-01-31 11:15:02+02:00")", at(kT)},
      {R"("2025-01-31T11:15:02+0200")", at(kT)},
      {R"("2025-01-31T07:45:02-01:30")", at(kT)},
      {R"("2025-01-31T09:15:02 UTC")", at(kT)},
      {R"("2025-01-31T09:15:02 uTc")", at(kT)},
      {R"("2025 -01 -31T09 :15 :02 Z")", at(kT)},
      {R"("2025-01-31T09:15:02Z  ")", at(kT)},
      {R"("2025-01-31T09:15:02.5Z")", at(kT, 500000000)},
      {R"("2025-01-31T09:15:02.123456789Z")", at(kT, 123456789)},
  };
  for (const auto& c : cases) {
    auto got = read_value(c.toml);
    ASSERT_TRUE(got) << c.toml << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.toml;
  }
}

// A zone is required, so a date and time without one ends too early. The bare TOML date-time is
// refused by type, and is called a map in the message.
TEST(EntryDatetime, RefusesWithTheParserOrTypeMessage) {
  struct Case {
    const char* toml;
    const char* message;
  } cases[] = {
      {R"("2025-01-31T09:15:02")", "premature end of input"},
      {R"("2025-01-31")", "premature end of input"},
      {R"("")", "premature end of input"},
      {R"("2025-01-31T09:15:02Z x")", "trailing input"},
      {R"("2025-13-01T00:00:00Z")", "input is out of range"},
      {R"("2025-01-31T24:00:00Z")", "input is out of range"},
      {R"("2025-01-31X09:15:02Z")", "input contains invalid characters"},
      {"2025-01-31T09:15:02Z", "invalid type: map, expected an RFC 3339 formatted date and time string"},
      {"1738314902", "invalid type: integer `1738314902`, expected an RFC 3339 formatted date and time string"},
      {"true", "invalid type: boolean `true`, expected an RFC 3339 formatted date and time string"},
      {"[]", "invalid type: sequence, expected an RFC 3339 formatted date and time string"},
  };
  for (const auto& c : cases) {
    auto got = read_value(c.toml);
    ASSERT_FALSE(got) << c.toml;
    EXPECT_EQ(got.error().message, c.message) << c.toml;
    EXPECT_EQ(got.error().span.begin.line, 1u) << "the error points at the value: " << c.toml;
  }
}

// The fraction is written in groups of three digits, as few as hold the value exactly: 120000000
// ns gives `.120`, 1000001 ns needs all nine digits, and zero gives no fraction at all.
TEST(EntryDatetime, WritesUtcWithTheFewestExactFractionDigits) {
  struct Case {
    UtcTime t;
    const char* text;
  } cases[] = {
      {at(kT), "2025-01-31T09:15:02Z"},
      {at(kT, 120000000), "2025-01-31T09:15:02.120Z"},
      {at(kT, 500000000), "2025-01-31T09:15:02.500Z"},
      {at(kT, 123456000), "2025-01-31T09:15:02.123456Z"},
      {at(kT, 123456789), "2025-01-31T09:15:02.123456789Z"},
      {at(kT, 1000001), "2025-01-31T09:15:02.001000001Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(-1), "1969-12-31T23:59:59Z"},
      {at(253402300800), "+10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_entry_datetime(c.t), c.text);
    // What is written reads back as the same instant.
    auto back = read_value(std::string("\"") + c.text + "\"");
    // 253402300800 is the first second of the year 10000, written with a plus sign and five year
    // digits. RFC 3339 years have four digits, so reading back is checked only for earlier times.
    if (c.t.secs < 253402300800) {
      ASSERT_TRUE(back) << c.text;
      EXPECT_EQ(*back, c.t) << c.text;
    }
  }
}

}  // namespace
}  // namespace tamrow::cite
