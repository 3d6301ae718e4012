#pragma once
// Time: a UTC instant with nanosecond resolution, RFC 3339 text in and out,
// civil dates, and the Clock / Sleeper seams through which every wait and
// every "now" goes, so tests run on a manual clock and never sleep.

#include "base/result.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::time {

// Seconds since 1970-01-01T00:00:00Z (negative before) plus 0..999999999
// nanoseconds. Held as two fields rather than one 64-bit nanosecond count,
// which would only reach the years 1677..2262.
struct UtcTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  auto operator<=>(const UtcTime&) const = default;

  static UtcTime from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t);
  // Only meaningful for instants between 1677 and 2262.
  std::chrono::sys_time<std::chrono::nanoseconds> to_sys() const;

  // This instant moved by `d` (which may be negative).
  UtcTime plus(std::chrono::nanoseconds d) const;
  // Whole seconds since the epoch, 0 for instants before it.
  std::uint64_t unix_secs_or_zero() const { return secs < 0 ? 0 : static_cast<std::uint64_t>(secs); }
  // Whole milliseconds since the epoch (floor).
  std::int64_t unix_millis() const { return secs * 1000 + nanos / 1000000; }
};

// The system's real-time clock, read now.
UtcTime utc_now();

// A proleptic Gregorian calendar date.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  auto operator<=>(const CivilDate&) const = default;
};

std::int64_t days_from_civil(const CivilDate& d);
CivilDate civil_from_days(std::int64_t days);
bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);

// Fraction digits of formatted times. Auto writes the fewest of 0, 3, 6
// and 9 digits that hold the nanoseconds exactly; the fixed forms truncate.
enum class Fraction { Auto, None, Millis, Micros, Nanos };
// How UTC is written: "Z" or "+00:00".
enum class Zone { Z, PlusZero };

// "2025-01-31T09:15:02.12Z"-style text. Years outside 0..9999 carry their
// sign and at least four digits ("+10000", "-0001").
std::string format_rfc3339(UtcTime t, Fraction frac = Fraction::Auto, Zone zone = Zone::Z);

// "YYYY-MM-DD" of the instant in UTC.
std::string utc_date(UtcTime t);

// Why a date-time text was refused. Texts: see to_string.
enum class ParseError {
  OutOfRange,     // "input is out of range"
  Invalid,        // "input contains invalid characters"
  TooShort,       // "premature end of input"
  TrailingInput,  // "trailing input"
};
std::string_view to_string(ParseError e);

// Reads RFC 3339 text and returns the instant in UTC. Besides the strict
// form it takes 't' or a blank for 'T', white space before each '-' of the
// date, each ':' of the time, after the seconds and before the offset, an
// offset of "Z", "z", "UTC" in any case, or +hh:mm / -hh:mm / +hhmm, and
// any number of fraction digits (beyond nine they are dropped). An offset is
// required; only white space may follow it.
Result<UtcTime, ParseError> parse_rfc3339(std::string_view text);

// Where code asks for the current time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  UtcTime now() const override { return utc_now(); }
};

// The process-wide real clock, for callers that were given no other.
const Clock& system_clock();

// A clock that moves only when told to. Safe to share between threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcTime start = {}) : now_(start) {}
  UtcTime now() const override;
  void set(UtcTime t);
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  UtcTime now_;
};

// Where code waits (retries, throttles, polls).
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds d) override;
};

// Records every requested wait instead of waiting and, when given a manual
// clock, advances it by the wait so "now" moves as it would have.
class RecordingSleeper final : public Sleeper {
 public:
  explicit RecordingSleeper(ManualClock* clock = nullptr) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override;
  std::vector<std::chrono::nanoseconds> sleeps() const;
  std::chrono::nanoseconds total() const;

 private:
  ManualClock* clock_;
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace tamrow::time
