/*
 * Turns UTC instants into RFC 3339 text and back, and supplies real and hand-driven clocks and
 * sleepers. An instant is whole seconds since 1970 plus a nanosecond part that counts forward from
 * them, so a time before 1970 has negative seconds and still a non-negative fraction. Formatting
 * splits the seconds into days and second of day and turns the days into a calendar date; parsing
 * runs the same path backwards through a cursor-based reader that stops at the first error. The
 * manual clock and the recording sleeper each guard their state with a mutex.
 */
#include "base/time.hpp"

#include <ctime>
#include <optional>
#include <thread>

namespace tamrow::time {
namespace {

constexpr std::int64_t kSecsPerDay = 86400;
constexpr std::int64_t kNanosPerSec = 1000000000;
// Years further out than this are refused when reading; it keeps every
// seconds computation far from overflow.
constexpr std::int64_t kMaxYear = 999999;

// Rounds towards minus infinity where C++ division rounds towards zero, so that a - q * b is never
// negative for a positive b. With a = -1 and b = 86400, q starts at 0 and is lowered to -1, which
// leaves remainder 86399.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// One nanosecond before the epoch (ns = -1) becomes secs = -1 and nanos = 999999999.
UtcTime UtcTime::from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t s = floor_div(ns, kNanosPerSec);
  return UtcTime{s, static_cast<std::uint32_t>(ns - s * kNanosPerSec)};
}

std::chrono::sys_time<std::chrono::nanoseconds> UtcTime::to_sys() const {
  return std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(secs * kNanosPerSec + nanos));
}

// Flooring `d` lets one carry step serve both signs. For nanos = 700000000 and d = -800000000, ds
// is -1, rest is 200000000 + 700000000 = 900000000 and carry is 0, so the result lies one second
// lower with nanos 900000000.
UtcTime UtcTime::plus(std::chrono::nanoseconds d) const {
  std::int64_t dn = d.count();
  std::int64_t ds = floor_div(dn, kNanosPerSec);
  std::int64_t rest = dn - ds * kNanosPerSec + nanos;  // 0 .. 2e9-2
  std::int64_t carry = rest / kNanosPerSec;
  return UtcTime{secs + ds + carry, static_cast<std::uint32_t>(rest - carry * kNanosPerSec)};
}

// Reads the wall clock, which can be set back, so two calls need not give rising times.
UtcTime utc_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// Days since 1970-01-01 of a proleptic Gregorian date and back, counting in
// 400-year eras of 146097 days that start on March 1st, so the leap day is
// the last day of each era-year.
std::int64_t days_from_civil(const CivilDate& d) {
  // January and February belong to the era-year that began the previous March.
  std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;                                       // [0, 399]
  std::int64_t mp = (static_cast<std::int64_t>(d.month) + 9) % 12;        // March = 0
  // (153 * mp + 2) / 5 is the number of days before month mp: 0, 31, 61, 92 and so on from March.
  std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d.day) - 1;  // [0, 365]
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;               // [0, 146096]
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 itself era is 4, yoe 369
  // and doy 306, so doe is 135080 and 4 * 146097 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing, else the last day of an era would fall in year 400.
  // For doe = 146096 the sum is 146096 - 100 + 4 - 1 = 145999, which gives yoe 399; doy is then
  // 365, February 29th.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table unchecked; the reader has tested it before
// calling.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

namespace {

// Years outside 0..9999 carry a sign, which the reader needs to accept more than four digits:
// 12000 gives "+12000", -5 gives "-0005".
std::string format_year(std::int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  if (y < 0) return fmt::format("-{:04}", -y);
  return fmt::format("+{}", y);
}

// Appends `v` as exactly `width` decimal digits (v < 10^width).
void append_digits(std::string& out, std::int64_t v, int width) {
  // Filled from the right, so short values get leading zeros; `width` may be at most 20 and `v`
  // must not be negative.
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

// Written digit by digit: every row of a graph and every citation of a
// report carries a time, and a run of many citations formats millions.
std::string format_rfc3339(UtcTime t, Fraction frac, Zone zone) {
  // Flooring keeps the second of day within 0..86399: secs = -1 gives day -1 and 86399, written as
  // 1969-12-31T23:59:59.
  std::int64_t days = floor_div(t.secs, kSecsPerDay);
  std::int64_t sod = t.secs - days * kSecsPerDay;
  CivilDate d = civil_from_days(days);
  std::string out;
  out.reserve(36);
  if (d.year >= 0 && d.year <= 9999) append_digits(out, d.year, 4);
  else out = format_year(d.year);
  out += '-';
  append_digits(out, d.month, 2);
  out += '-';
  append_digits(out, d.day, 2);
  out += 'T';
  append_digits(out, sod / 3600, 2);
  out += ':';
  append_digits(out, sod / 60 % 60, 2);
  out += ':';
  append_digits(out, sod % 60, 2);
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120000000 is written ".120",
  // 1500000 ".001500" and 1500 ".000001500".
  if (frac == Fraction::Auto) {
    if (t.nanos == 0) frac = Fraction::None;
    else if (t.nanos % 1000000 == 0) frac = Fraction::Millis;
    else if (t.nanos % 1000 == 0) frac = Fraction::Micros;
    else frac = Fraction::Nanos;
  }
  // A fixed precision cuts off and does not round, so 999999999 as Millis is ".999" and no carry
  // can reach the seconds already written.
  switch (frac) {
    case Fraction::Auto:
    case Fraction::None: break;
    case Fraction::Millis: out += '.'; append_digits(out, t.nanos / 1000000, 3); break;
    case Fraction::Micros: out += '.'; append_digits(out, t.nanos / 1000, 6); break;
    case Fraction::Nanos: out += '.'; append_digits(out, t.nanos, 9); break;
  }
  out += zone == Zone::Z ? "Z" : "+00:00";
  return out;
}

std::string utc_date(UtcTime t) {
  CivilDate d = civil_from_days(floor_div(t.secs, kSecsPerDay));
  return fmt::format("{}-{:02}-{:02}", format_year(d.year), d.month, d.day);
}

std::string_view to_string(ParseError e) {
  switch (e) {
    case ParseError::OutOfRange: return "input is out of range";
    case ParseError::Invalid: return "input contains invalid characters";
    case ParseError::TooShort: return "premature end of input";
    case ParseError::TrailingInput: return "trailing input";
  }
  return "input contains invalid characters";
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A single-use cursor over the text: `i_` moves forward past what has been accepted. The helpers
// return an empty optional on success, and read() passes on the first error it gets.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view s) : s_(s) {}

  Result<UtcTime, ParseError> read() {
    std::int64_t year = 0;
    if (auto e = read_year(year)) return tl::unexpected(*e);
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (auto e = separator('-')) return tl::unexpected(*e);
    if (auto e = field(month, 1, 12)) return tl::unexpected(*e);
    if (auto e = separator('-')) return tl::unexpected(*e);
    if (auto e = field(day, 1, 31)) return tl::unexpected(*e);

    if (at_end()) return tl::unexpected(ParseError::TooShort);
    // White space is not skipped here because a blank may itself be the separator between date and
    // time.
    char sep = s_[i_];
    if (sep != 'T' && sep != 't' && sep != ' ') return tl::unexpected(ParseError::Invalid);
    ++i_;

    if (auto e = field(hour, 0, 23)) return tl::unexpected(*e);
    if (auto e = separator(':')) return tl::unexpected(*e);
    if (auto e = field(minute, 0, 59)) return tl::unexpected(*e);
    if (auto e = separator(':')) return tl::unexpected(*e);
    // A leap second (60) has no place in a count of seconds since the epoch.
    if (auto e = field(second, 0, 59)) return tl::unexpected(*e);

    std::uint32_t nanos = 0;
    if (auto e = read_fraction(nanos)) return tl::unexpected(*e);
    skip_space();

    std::int64_t offset = 0;
    if (auto e = read_offset(offset)) return tl::unexpected(*e);
    skip_space();
    if (!at_end()) return tl::unexpected(ParseError::TrailingInput);

    // field() lets any day up to 31 through; the month's real length is tested once the whole text
    // has been read, so a syntax error is reported ahead of a date such as February 30th.
    if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
      return tl::unexpected(ParseError::OutOfRange);
    std::int64_t days = days_from_civil(
        CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)});
    // The offset is how far local time runs ahead of UTC, hence subtracted:
    // 1970-01-01T00:30:00+01:00 gives 1800 - 3600 = -1800, which falls on the previous day.
    std::int64_t secs = days * kSecsPerDay + hour * 3600 + minute * 60 + second - offset;
    return UtcTime{secs, nanos};
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  void skip_space() {
    while (!at_end() && is_space(s_[i_])) ++i_;
  }

  // Optional white space, then `c`.
  std::optional<ParseError> separator(char c) {
    skip_space();
    if (at_end()) return ParseError::TooShort;
    if (s_[i_] != c) return ParseError::Invalid;
    ++i_;
    return std::nullopt;
  }

  // Takes exactly `count` digits with no white space before them; further digits are left for the
  // next step to refuse.
  std::optional<ParseError> digits(int count, std::int64_t& value) {
    value = 0;
    for (int k = 0; k < count; ++k) {
      if (at_end()) return ParseError::TooShort;
      if (!is_digit(s_[i_])) return ParseError::Invalid;
      value = value * 10 + (s_[i_++] - '0');
    }
    return std::nullopt;
  }

  std::optional<ParseError> field(int& out, int lo, int hi) {
    std::int64_t v = 0;
    if (auto e = digits(2, v)) return e;
    if (v < lo || v > hi) return ParseError::OutOfRange;
    out = static_cast<int>(v);
    return std::nullopt;
  }

  // Four digits, or a sign and at least four digits for years beyond 0..9999.
  std::optional<ParseError> read_year(std::int64_t& year) {
    if (at_end()) return ParseError::TooShort;
    if (s_[i_] != '+' && s_[i_] != '-') {
      std::int64_t v = 0;
      if (auto e = digits(4, v)) return e;
      year = v;
      return std::nullopt;
    }
    bool negative = s_[i_++] == '-';
    std::int64_t v = 0;
    if (auto e = digits(4, v)) return e;
    while (!at_end() && is_digit(s_[i_])) {
      v = v * 10 + (s_[i_++] - '0');
      // Tested after each digit, so a long run of digits is refused before `v` can overflow.
      if (v > kMaxYear) return ParseError::OutOfRange;
    }
    year = negative ? -v : v;
    return std::nullopt;
  }

  // Adds into `nanos`, which must be zero on entry. The fraction may be absent, but a point needs
  // a digit after it. ".25" adds 2 * 100000000 and 5 * 10000000.
  std::optional<ParseError> read_fraction(std::uint32_t& nanos) {
    if (at_end() || s_[i_] != '.') return std::nullopt;
    ++i_;
    if (at_end()) return ParseError::TooShort;
    if (!is_digit(s_[i_])) return ParseError::Invalid;
    std::uint32_t scale = 100000000;
    while (!at_end() && is_digit(s_[i_])) {
      nanos += static_cast<std::uint32_t>(s_[i_++] - '0') * scale;
      scale /= 10;  // digits past the ninth add nothing
    }
    return std::nullopt;
  }

  // Accepts "Z", "UTC" in either case, or a signed offset whose colon may be left out: "+0530"
  // gives 5 * 3600 + 30 * 60 = 19800 seconds.
  std::optional<ParseError> read_offset(std::int64_t& offset) {
    if (at_end()) return ParseError::TooShort;
    char c = s_[i_];
    if (c == 'Z' || c == 'z') {
      ++i_;
      offset = 0;
      return std::nullopt;
    }
    if (s_.size() - i_ >= 3) {
      std::string_view w = s_.substr(i_, 3);
      auto up = [](char ch) { return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch); };
      if (up(w[0]) == 'U' && up(w[1]) == 'T' && up(w[2]) == 'C') {
        i_ += 3;
        offset = 0;
        return std::nullopt;
      }
    }
    if (c != '+' && c != '-') return ParseError::Invalid;
    ++i_;
    std::int64_t hh = 0, mm = 0;
    if (auto e = digits(2, hh)) return e;
    if (!at_end() && s_[i_] == ':') ++i_;
    if (auto e = digits(2, mm)) return e;
    if (hh > 23 || mm > 59) return ParseError::OutOfRange;
    offset = (hh * 3600 + mm * 60) * (c == '-' ? -1 : 1);
    return std::nullopt;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<UtcTime, ParseError> parse_rfc3339(std::string_view text) {
  return Rfc3339Reader(text).read();
}

const Clock& system_clock() {
  // Never destroyed: a thread still logging while the process exits reads
  // the time after static objects are gone.
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

UtcTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::set(UtcTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

// Reads and writes under one lock, so no concurrent advance is lost.
void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ = now_.plus(d);
}

void RealSleeper::sleep_for(std::chrono::nanoseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

// Records every request, zero and negative ones too, though just positive ones move the clock. The
// inner block releases `mu_` before the clock is called, so this lock is not held during that
// call.
void RecordingSleeper::sleep_for(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
  }
  if (clock_ != nullptr && d.count() > 0) clock_->advance(d);
}

// Returns a copy, which the caller can walk without the lock while other threads go on recording.
std::vector<std::chrono::nanoseconds> RecordingSleeper::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::chrono::nanoseconds RecordingSleeper::total() const {
  std::lock_guard lock(mu_);
  std::chrono::nanoseconds sum{0};
  for (auto d : sleeps_) sum += d;
  return sum;
}

}  // namespace tamrow::time
