/*
 * Spaces out requests, both within this process and between processes of the same user. One
 * limiter allows a number of calls per second with a burst; the other keeps a minimum interval per
 * host. The host limiter first admits a caller against an in-memory time on the steady clock,
 * then, for hosts with a rule or an explicit spacing, books a slot in a locked file using the wall
 * clock and sleeps until it. When the file cannot be used the booked wait is zero, so only the
 * in-process spacing remains.
 */
#include "public-apis/rate_limit.hpp"

#include "base/files.hpp"
#include "base/setting.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace tamrow::public_apis {

namespace {

using u128 = unsigned __int128;
constexpr u128 kU128Max = ~static_cast<u128>(0);

std::int64_t clock_nanos(const time::Clock& c) {
  const time::UtcTime t = c.now();
  return t.secs * 1000000000LL + static_cast<std::int64_t>(t.nanos);
}

u128 wall_nanos(const time::Clock& c) {
  const time::UtcTime t = c.now();
  // A wall clock before 1970 counts as zero, since the unsigned result cannot hold a negative
  // time.
  if (t.secs < 0) return 0;
  return static_cast<u128>(t.secs) * 1000000000u + t.nanos;
}

std::string u128_to_decimal(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    // Digits come out lowest first and are reversed at the end; zero is handled above because the
    // loop would produce no digit for it.
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Elapsed time for in-process spacing must not jump with the wall clock.
class SteadyClock final : public time::Clock {
 public:
  time::UtcTime now() const override {
    // The steady clock's starting point is arbitrary, so these values are only good for
    // differences. They must not be written to the booking file, which other processes read.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return time::UtcTime{ns / 1000000000LL, static_cast<std::uint32_t>(ns % 1000000000LL)};
  }
};

const time::Clock& steady_clock_instance() {
  static const SteadyClock c;
  return c;
}

time::Sleeper& real_sleeper() {
  static time::RealSleeper s;
  return s;
}

using Fd = fs::UniqueFd;

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data, so the rest is offered again; an interrupted call is
    // simply repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

const std::vector<HostRule>& host_table() {
  using std::chrono::milliseconds;
  // Lookup takes the first entry that fits, so where one host is a subdomain of another the more
  // specific entry has to come first.
  static const std::vector<HostRule> table = {
      {std::string(kArxivApiHost), milliseconds(3500)},
      {std::string(kArxivSiteHost), milliseconds(3500)},
      {std::string(kCrossrefApiHost), milliseconds(1000)},
      {"api.govinfo.gov", milliseconds(3600)},
      {"api.congress.gov", milliseconds(3600)},
      {"www.govinfo.gov", milliseconds(2000)},
      {"www.ecfr.gov", milliseconds(1500)},
      {"www.federalregister.gov", milliseconds(1000)},
  };
  return table;
}

const HostRule* match_host_rule(std::string_view host) {
  for (const HostRule& rule : host_table()) {
    if (host == rule.host) return &rule;
    // Subdomains share the rule, but only at a label boundary: "a.api.congress.gov" matches
    // "api.congress.gov", while "xapi.congress.gov" does not. Bytes are compared exactly, so an
    // upper-case host name finds no rule.
    if (host.size() > rule.host.size() && host.ends_with(rule.host) &&
        host[host.size() - rule.host.size() - 1] == '.')
      return &rule;
  }
  return nullptr;
}

std::optional<std::chrono::milliseconds> host_min_interval(std::string_view host) {
  const HostRule* rule = match_host_rule(host);
  if (rule == nullptr) return std::nullopt;
  return rule->interval;
}

std::string rate_limit_file_name(std::string_view host) {
  std::string out;
  std::size_t pos = 0;
  while (pos < host.size()) {
    // Works by decoded character, so a letter of several bytes becomes a single "_"; "a:80"
    // becomes "a_80". Two hosts that differ only in replaced characters share one file, and with
    // it one booking.
    const text::Decoded d = text::decode_next(host, pos);
    const char32_t c = d.cp;
    const bool keep = d.valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.');
    out.push_back(keep ? static_cast<char>(c) : '_');
    pos += d.length;
  }
  return out;
}

std::optional<unsigned __int128> parse_booking(std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  u128 v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently to a small,
    // plausible time. One bad character or an overflow discards the whole booking.
    if (v > (kU128Max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

bool ensure_private_dir(const std::filesystem::path& dir) {
  if (!fs::create_dirs(dir, 0700)) return false;
  // Owner and mode are checked and changed through this one descriptor, so all three concern the
  // same directory even if the path is replaced meanwhile. A symbolic link as the last component
  // is refused.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Drops group and other permissions from an existing directory, for example 0755 to 0700, and
  // leaves the owner's bits as they are.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) return false;
  return true;
}

std::filesystem::path default_rate_limit_dir() {
  if (auto root = paths::resolve_data_root()) return *root / "cache" / ".ratelimit";
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  // A name of our own per user: the shared temporary directory is writable by
  // everyone, so a fixed name could be planted by someone else.
  return base / ("tamrow-ratelimit-" + std::to_string(::geteuid()));
}

Nanos book_cross_process_slot(const std::filesystem::path& dir, std::string_view host, Nanos interval,
                              unsigned __int128 now_ns) {
  // Here and at each failure below, zero means "do not wait": trouble with the file never blocks a
  // request.
  if (!ensure_private_dir(dir)) return Nanos::zero();
  const std::filesystem::path file = dir / rate_limit_file_name(host);
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Nanos::zero();
  int rc;
  do {
    // Held from reading the old booking to writing the new one; otherwise two processes could read
    // the same time and take the same slot. Each call opens the file itself, so threads of one
    // process exclude each other too.
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Nanos::zero();
  // The lock goes with the descriptor when it is closed below.

  std::string content;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Nanos::zero();
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > 4096) break;  // not a booking; overwritten below
  }

  const u128 step = static_cast<u128>(std::max<std::int64_t>(interval.count(), 0));
  u128 slot = now_ns;
  if (auto stored = parse_booking(content)) {
    // The next slot is one interval after the stored one, or now if that has passed. With 1000 ms
    // stored, an interval of 3500 ms and the time at 2000 ms, the slot is 4500 ms and the wait
    // 2500 ms. The sum saturates instead of wrapping.
    const u128 candidate = *stored > kU128Max - step ? kU128Max : *stored + step;
    slot = std::max(slot, candidate);
  }
  // Bounds the wait when the file holds a time far ahead, for instance after the wall clock was
  // set back.
  const u128 horizon = now_ns + static_cast<u128>(std::chrono::nanoseconds(kMaxBookingAhead).count());
  slot = std::min(slot, horizon);

  // Reading moved the offset, so it has to return to the start, and the old text has to go, or a
  // shorter number would keep leftover digits behind it.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Nanos::zero();
  if (::ftruncate(fd.get(), 0) != 0) return Nanos::zero();
  if (!write_all(fd.get(), u128_to_decimal(slot))) return Nanos::zero();
  ::flock(fd.get(), LOCK_UN);
  return Nanos(static_cast<std::int64_t>(slot - now_ns));
}

// ---- DirectRateLimiter --------------------------------------------------------

DirectRateLimiter::DirectRateLimiter(std::uint32_t per_second, const time::Clock& clock, time::Sleeper& sleeper)
    : clock_(clock), sleeper_(sleeper) {
  // Zero is raised to one, which also avoids a division by zero.
  const std::uint32_t n = std::max<std::uint32_t>(per_second, 1);
  period_ = Nanos(1000000000LL / n);
  // Lets n calls through at once after a pause. For n = 4 the period is 250 ms and the tolerance
  // 750 ms: four calls at time 0 move `tat_` to 1000 ms, and the fifth has to wait until 250 ms.
  tolerance_ = period_ * static_cast<std::int64_t>(n - 1);
}

void DirectRateLimiter::wait() {
  for (;;) {
    Nanos remaining{};
    {
      std::lock_guard lock(mu_);
      const std::int64_t now = clock_nanos(clock_);
      const std::int64_t tat = tat_.value_or(now);
      const std::int64_t earliest = tat - tolerance_.count();
      if (now >= earliest) {
        // Starting from the later of the two keeps idle time from adding up to a burst larger than
        // n.
        tat_ = std::max(tat, now) + period_.count();
        return;
      }
      remaining = Nanos(earliest - now);
    }
    // Sleeps without the lock so other threads can check meanwhile, then tests again, because one
    // of them may have taken the slot.
    sleeper_.sleep_for(remaining);
  }
}

std::shared_ptr<DirectRateLimiter> new_direct_rate_limiter(std::uint32_t n) {
  return std::make_shared<DirectRateLimiter>(n, steady_clock_instance(), real_sleeper());
}

void wait_direct_rate_limit(DirectRateLimiter& limiter) { limiter.wait(); }

// ---- HostRateLimiter ------------------------------------------------------------

HostRateLimiter::HostRateLimiter(HostRateLimiterOptions opts) : opts_(std::move(opts)) {
  // Fills in defaults for what the caller left out. Clocks and sleeper are kept as plain pointers,
  // so supplied ones have to outlive the limiter.
  if (opts_.monotonic == nullptr) opts_.monotonic = &steady_clock_instance();
  if (opts_.wall == nullptr) opts_.wall = &time::system_clock();
  if (opts_.sleeper == nullptr) opts_.sleeper = &real_sleeper();
  if (!opts_.state_dir) opts_.state_dir = default_rate_limit_dir;
}

void HostRateLimiter::admit_in_process(const std::string& host, Nanos interval) {
  for (;;) {
    Nanos remaining{};
    {
      std::lock_guard lock(mu_);
      const std::int64_t now = clock_nanos(*opts_.monotonic);
      auto it = last_admitted_.find(host);
      if (it == last_admitted_.end()) {
        // The first request for a host goes at once. The key is the exact host string, not the
        // matched rule, so a subdomain and its parent are spaced separately.
        last_admitted_.emplace(host, now);
        return;
      }
      const std::int64_t next = it->second + interval.count();
      if (now >= next) {
        // Records the actual admission time, so a long pause earns no extra requests afterwards.
        it->second = now;
        return;
      }
      remaining = Nanos(next - now);
    }
    // Sleep outside the lock; whoever re-checks first after its sleep goes.
    opts_.sleeper->sleep_for(remaining);
  }
}

void HostRateLimiter::book_and_wait(std::string_view host, Nanos interval) {
  // The slot is already written when the sleep begins, and the file lock is released, so other
  // processes can book later slots meanwhile.
  const Nanos wait = book_cross_process_slot(opts_.state_dir(), host, interval, wall_nanos(*opts_.wall));
  if (wait > Nanos::zero()) opts_.sleeper->sleep_for(wait);
}

void HostRateLimiter::wait(std::string_view host) {
  const HostRule* rule = match_host_rule(host);
  const Nanos interval = rule != nullptr ? Nanos(rule->interval) : Nanos(opts_.default_interval);
  admit_in_process(std::string(host), interval);
  // Hosts without a rule are spaced by the default interval within this process only and touch no
  // file.
  if (rule != nullptr) book_and_wait(host, interval);
}

void HostRateLimiter::wait(std::string_view host, Nanos min_spacing) {
  if (min_spacing <= Nanos::zero()) {
    wait(host);
    return;
  }
  const HostRule* rule = match_host_rule(host);
  const Nanos table = rule != nullptr ? Nanos(rule->interval) : Nanos(opts_.default_interval);
  // The caller can widen the interval but not narrow it: against a rule of 1000 ms, 3000 ms gives
  // 3000 and 500 ms gives 1000. Unlike the other overload, this one books a slot even for a host
  // without a rule.
  const Nanos interval = std::max(table, min_spacing);
  admit_in_process(std::string(host), interval);
  book_and_wait(host, interval);
}

std::chrono::milliseconds default_host_interval_setting(const char* text) {
  if (text == nullptr || *text == '\0') return kDefaultHostInterval;
  const auto ms = setting::parse_unsigned(text, {.allow_plus = false});
  // Values above one hour fall back to the default, as unreadable text does; they are not cut down
  // to the limit.
  if (!ms || *ms > 3600000) return kDefaultHostInterval;
  return std::chrono::milliseconds(*ms);
}

HostRateLimiter& process_host_rate_limiter() {
  // Created on the first call and never deleted, so it is not torn down at program exit. The
  // environment is read only then; later changes to the variable have no effect.
  static HostRateLimiter* limiter = [] {
    HostRateLimiterOptions o;
    o.default_interval = default_host_interval_setting(std::getenv(kDefaultHostIntervalEnv));
    return new HostRateLimiter(std::move(o));
  }();
  return *limiter;
}

void wait_host_rate_limit(std::string_view host) { process_host_rate_limiter().wait(host); }

}  // namespace tamrow::public_apis
