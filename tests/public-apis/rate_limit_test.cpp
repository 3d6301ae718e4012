/*
 * Tests how requests to a host are spaced, within one process and between several. A table gives
 * listed hosts their interval; a small file for each host holds the last booked slot as decimal
 * wall-clock nanoseconds, and booking a new slot reads it, works out the wait and writes it back.
 * HostRateLimiter joins this with spacing kept in memory, and DirectRateLimiter allows a burst and
 * then an even rate. Time is simulated: a recorded sleep moves the manual clock forward, so
 * expected waits are exact.
 */
#include "public-apis/rate_limit.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tamrow::public_apis {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::int64_t kStartSecs = 1700000000;  // a wall-clock second well after the epoch

// Gives the text a booking file should hold: for kStartSecs + 3 and 500000000 it is
// 1700000003500000000. The digits are made by hand because standard streams do not print 128-bit
// integers.
std::string decimal_ns(std::int64_t secs, std::int64_t extra_ns = 0) {
  const unsigned __int128 v = static_cast<unsigned __int128>(secs) * 1000000000u + extra_ns;
  std::string out;
  unsigned __int128 x = v;
  // The loop body runs before the test so that zero gives "0" and not an empty string.
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(x % 10)));
    x /= 10;
  } while (x != 0);
  return out;
}

TEST(HostTable, MatchesExactHostsAndDotSubdomainsOnly) {
  struct Case {
    const char* host;
    std::optional<std::chrono::milliseconds> interval;
    const char* row_host;  // nullptr: no row
  };
  const Case cases[] = {
      {"export.arxiv.org", 3500ms, "export.arxiv.org"},
      {"www.arxiv.org", 3500ms, "arxiv.org"},
      {"arxiv.org", 3500ms, "arxiv.org"},
      {"notarxiv.org", std::nullopt, nullptr},
      {"api.crossref.org", 1000ms, "api.crossref.org"},
      {"API.CROSSREF.ORG", std::nullopt, nullptr},
      {"www.govinfo.gov", 2000ms, "www.govinfo.gov"},
      {"example.com", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_min_interval(c.host), c.interval);
    const HostRule* rule = match_host_rule(c.host);
    if (c.row_host == nullptr) {
      EXPECT_EQ(rule, nullptr);
    } else {
      ASSERT_NE(rule, nullptr);
      EXPECT_EQ(rule->host, c.row_host);
    }
  }
}

TEST(StateFileName, ReplacesEachOtherCharacterByOneUnderscore) {
  EXPECT_EQ(rate_limit_file_name("export.arxiv.org"), "export.arxiv.org");
  EXPECT_EQ(rate_limit_file_name("host:8080"), "host_8080");
  // The two UTF-8 bytes of one character become one underscore, so characters are counted, not
  // bytes. The literal is split because the "c" that follows would otherwise be read as part of
  // the hex escape.
  EXPECT_EQ(rate_limit_file_name("b\xC3\xBC" "cher.de"), "b_cher.de");
  // Dots stay but the slash goes, which keeps the result a single path component.
  EXPECT_EQ(rate_limit_file_name("../etc"), ".._etc");
}

TEST(Booking, ParsesOnlyPlainDecimalNanoseconds) {
  struct Case {
    const char* text;
    std::optional<unsigned __int128> value;
  };
  // All bits set is 2^128 - 1, the largest value that parses. The last case is one more and must
  // give nothing instead of wrapping to 0.
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  const Case cases[] = {
      {"123", 123},
      {"  42\n", 42},
      {"+7", 7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {"340282366920938463463374607431768211455", max},
      {"340282366920938463463374607431768211456", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_booking(c.text), c.value);
  }
}

// One "process": its own in-process state, a clock shared with its sleeper.
struct Fixture {
  // Order matters here: sleeper takes the address of clock, and dir is built from tmp. A limiter
  // from make() keeps pointers to clock and sleeper, so the fixture has to outlive it.
  testing::TempDir tmp;
  time::ManualClock clock{time::UtcTime{kStartSecs, 0}};
  time::RecordingSleeper sleeper{&clock};
  // These directories do not exist at first; the first booking creates them.
  std::filesystem::path dir = tmp.path() / "root" / "cache" / ".ratelimit";

  HostRateLimiter make() {
    HostRateLimiterOptions o;
    // One clock serves as both monotonic and wall time, so the spacing in memory and the bookings
    // on disk advance together.
    o.monotonic = &clock;
    o.wall = &clock;
    o.sleeper = &sleeper;
    o.state_dir = [d = dir] { return d; };
    return HostRateLimiter(std::move(o));
  }
  // A missing file reads as an empty string, which equals no booking.
  std::string state(const std::string& host) const {
    std::ifstream in(dir / host);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(HostRateLimiter, SpacesATableHostAndRecordsTheSlot) {
  Fixture f;
  HostRateLimiter limiter = f.make();
  limiter.wait("export.arxiv.org");
  EXPECT_TRUE(f.sleeper.sleeps().empty());
  EXPECT_EQ(f.state("export.arxiv.org"), decimal_ns(kStartSecs));

  limiter.wait("export.arxiv.org");
  ASSERT_EQ(f.sleeper.sleeps(), std::vector<nanoseconds>{3500ms});
  EXPECT_EQ(f.state("export.arxiv.org"), decimal_ns(kStartSecs + 3, 500000000));

  // After a long pause nothing waits, and only one request goes at once.
  f.clock.advance(60s);
  // The clock now stands 63.5 s after the start, well past the next free slot. The first call goes
  // at once and the second waits the full 3.5 s: idle time earns no burst.
  limiter.wait("export.arxiv.org");
  limiter.wait("export.arxiv.org");
  EXPECT_EQ(f.sleeper.sleeps(), (std::vector<nanoseconds>{3500ms, 3500ms}));
}

TEST(HostRateLimiter, UnknownHostsAreSpacedInProcessOnly) {
  Fixture f;
  HostRateLimiter limiter = f.make();
  limiter.wait("example.com");
  limiter.wait("example.org");  // another host never waits for the first
  limiter.wait("example.com");
  EXPECT_EQ(f.sleeper.sleeps(), std::vector<nanoseconds>{1000ms});
  // Without a table row or a spacing given by the caller, nothing is written to disk.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "example.com"));
}

// The unlisted hosts' spacing is a setting (a local stand-in need not be
// spaced); the table's hosts keep theirs whatever it says.
TEST(HostRateLimiter, UnlistedHostSpacingIsASettingThatSparesTheTable) {
  Fixture f;
  HostRateLimiterOptions o;
  o.monotonic = &f.clock;
  o.wall = &f.clock;
  o.sleeper = &f.sleeper;
  o.state_dir = [d = f.dir] { return d; };
  o.default_interval = 0ms;
  HostRateLimiter limiter(std::move(o));
  limiter.wait("127.0.0.1");
  limiter.wait("127.0.0.1");
  EXPECT_TRUE(f.sleeper.sleeps().empty());
  limiter.wait("export.arxiv.org");
  limiter.wait("export.arxiv.org");
  EXPECT_EQ(f.sleeper.sleeps(), std::vector<nanoseconds>{3500ms});

  struct Case {
    const char* text;
    // Unusable text falls back to the default of 1000 ms instead of failing: a sign, an exponent,
    // a value one above an hour, or one too large for 64 bits. Zero is valid and turns the spacing
    // off.
    std::chrono::milliseconds want;
  } cases[] = {{nullptr, 1000ms}, {"", 1000ms},   {"0", 0ms},        {"250", 250ms},
               {"-5", 1000ms},    {"1e3", 1000ms}, {"3600001", 1000ms}, {"99999999999999999999", 1000ms}};
  for (const auto& c : cases) EXPECT_EQ(default_host_interval_setting(c.text), c.want) << (c.text ? c.text : "null");
}

TEST(HostRateLimiter, TwoProcessesShareTheBookingFile) {
  Fixture f;
  HostRateLimiter first = f.make();
  HostRateLimiter second = f.make();  // separate in-process state, same file
  first.wait("export.arxiv.org");
  // This limiter has no memory of the first one's request, so its wait can come only from the
  // file.
  second.wait("export.arxiv.org");
  EXPECT_EQ(f.sleeper.sleeps(), std::vector<nanoseconds>{3500ms});
  EXPECT_EQ(f.state("export.arxiv.org"), decimal_ns(kStartSecs + 3, 500000000));
}

TEST(HostRateLimiter, ClientSpacingAppliesAcrossProcessesForAnyHost) {
  Fixture f;
  HostRateLimiter first = f.make();
  HostRateLimiter second = f.make();
  first.wait("127.0.0.1", 3100ms);
  first.wait("127.0.0.1", 3100ms);   // in-process spacing
  // The first limiter's last slot is 3.1 s after the start, which is also the current time. The
  // second books 6.2 s and therefore waits 3.1 s.
  second.wait("127.0.0.1", 3100ms);  // booked after the first run's last slot
  EXPECT_EQ(f.sleeper.sleeps(), (std::vector<nanoseconds>{3100ms, 3100ms}));
  // The table's interval wins when it is the larger one.
  first.wait("export.arxiv.org", 3100ms);
  first.wait("export.arxiv.org", 3100ms);
  EXPECT_EQ(f.sleeper.sleeps().back(), nanoseconds(3500ms));
}

TEST(CrossProcessBooking, HonoursNearBookingsAndCapsFarOnes) {
  struct Case {
    const char* name;
    std::string content;
    nanoseconds wait;
    std::string stored_after;
  };
  // The next slot is the stored one plus the interval, but not before now: 10 s ahead plus 3.5 s
  // gives a wait of 13.5 s, and 100 s ago gives none. Two hours ahead is cut to 60 s, so a bad or
  // far-off booking cannot block a host for long. Text that does not parse counts as no booking.
  const Case cases[] = {
      {"booked 10 s ahead", decimal_ns(kStartSecs + 10), 13500ms, decimal_ns(kStartSecs + 13, 500000000)},
      {"booked long ago", decimal_ns(kStartSecs - 100), 0ns, decimal_ns(kStartSecs)},
      {"booked two hours ahead", decimal_ns(kStartSecs + 7200), 60s, decimal_ns(kStartSecs + 60)},
      {"garbage", "soon", 0ns, decimal_ns(kStartSecs)},
      {"negative", "-5", 0ns, decimal_ns(kStartSecs)},
      {"padded with a plus", " +" + decimal_ns(kStartSecs) + "\n", 3500ms, decimal_ns(kStartSecs + 3, 500000000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    tmp.write("export.arxiv.org", c.content);
    const unsigned __int128 now = static_cast<unsigned __int128>(kStartSecs) * 1000000000u;
    // The call returns the wait without sleeping. What it stores is the slot itself, now plus that
    // wait, so the next caller queues behind it.
    EXPECT_EQ(book_cross_process_slot(tmp.path(), "export.arxiv.org", 3500ms, now), c.wait);
    EXPECT_EQ(tmp.read("export.arxiv.org"), c.stored_after);
  }
}

TEST(CrossProcessBooking, StateIsPrivateAndLinksAreNotFollowed) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "state";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const unsigned __int128 now = static_cast<unsigned __int128>(kStartSecs) * 1000000000u;

  EXPECT_EQ(book_cross_process_slot(dir, "api.crossref.org", 1000ms, now), 0ns);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directory was set to 0755 above, so 0700 shows that booking tightens one that already
  // exists. The mask drops the file-type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "api.crossref.org").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A planted link in place of a state file is refused, its target untouched.
  const auto victim = tmp.write("victim", "keep");
  std::filesystem::create_symlink(victim, dir / "export.arxiv.org");
  // A refusal looks like a free slot: the wait is zero and no error is returned.
  EXPECT_EQ(book_cross_process_slot(dir, "export.arxiv.org", 3500ms, now), 0ns);
  EXPECT_EQ(tmp.read("victim"), "keep");

  // A link in place of the directory is refused too.
  const auto elsewhere = tmp.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, tmp.path() / "linked");
  EXPECT_EQ(book_cross_process_slot(tmp.path() / "linked", "arxiv.org", 3500ms, now), 0ns);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "arxiv.org"));
}

TEST(HostRateLimiter, AnUnusableStateDirectoryCostsNoWait) {
  Fixture f;
  // The state path runs through "root", so with a plain file there its directories cannot be made.
  // The 3.5 s wait below then comes from the in-process spacing alone.
  f.tmp.write("root", "a file where the data root should be");  // ENOTDIR below it
  HostRateLimiter limiter = f.make();
  limiter.wait("export.arxiv.org");
  limiter.wait("export.arxiv.org");
  EXPECT_EQ(f.sleeper.sleeps(), std::vector<nanoseconds>{3500ms});
}

TEST(DirectRateLimiter, BurstOfNThenEvenSpacing) {
  time::ManualClock clock{time::UtcTime{kStartSecs, 0}};
  time::RecordingSleeper sleeper{&clock};
  // Five per second means a period of 200 ms. Five calls pass at once; the sixth and seventh wait
  // one period each, since the sixth call's sleep has already moved the clock.
  DirectRateLimiter limiter(5, clock, sleeper);
  for (int i = 0; i < 5; ++i) limiter.wait();
  EXPECT_TRUE(sleeper.sleeps().empty());
  limiter.wait();
  limiter.wait();
  EXPECT_EQ(sleeper.sleeps(), (std::vector<nanoseconds>{200ms, 200ms}));

  DirectRateLimiter zero(0, clock, sleeper);  // raised to one per second
  EXPECT_EQ(zero.period(), nanoseconds(1s));
}

}  // namespace
}  // namespace tamrow::public_apis
