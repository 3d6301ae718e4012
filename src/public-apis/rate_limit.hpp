#pragma once
// Request spacing for the public scholarly and legal services.
//
// Two mechanisms work together before every outward request:
//   - an in-process limiter keyed by host, so that all tasks of one process
//     send to a host at most once per that host's minimum interval;
//   - a booking in a small state file per host, so that the command-line
//     program, the daemon and several runs side by side space their requests
//     to one service as if they were one process.
// `wait_host_rate_limit` runs both; `DirectRateLimiter` is the unkeyed
// requests-per-second limiter a batch shares among its tasks.
//
// Nothing here fails: a booking that cannot be made costs no wait. Every
// wait goes through an injected Sleeper and every "now" through injected
// clocks, so tests never sleep.

#include "base/time.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::public_apis {

using Nanos = std::chrono::nanoseconds;

// One row of the host table: a service's host and its minimum interval.
struct HostRule {
  std::string host;
  std::chrono::milliseconds interval;
};

inline constexpr std::string_view kArxivApiHost = "export.arxiv.org";
inline constexpr std::string_view kArxivSiteHost = "arxiv.org";
inline constexpr std::string_view kCrossrefApiHost = "api.crossref.org";

// The spacing of a host that no row names, in-process only.
inline constexpr std::chrono::milliseconds kDefaultHostInterval{1000};

// A booking is never honoured further ahead than this: a state file written
// by a process with a wrong clock, or tampered with, must not stall every
// later run for an hour.
inline constexpr std::chrono::seconds kMaxBookingAhead{60};

// The eight rows in match order.
const std::vector<HostRule>& host_table();

// The first row whose host equals `host` or is a dot-separated suffix of it
// (byte-exact, case-sensitive); none for other hosts.
const HostRule* match_host_rule(std::string_view host);
std::optional<std::chrono::milliseconds> host_min_interval(std::string_view host);

// The state-file name of a host: every character that is not an ASCII
// letter, digit, '-' or '.' becomes one '_' (one per character, not per byte).
std::string rate_limit_file_name(std::string_view host);

// Reads a state file's text: decimal nanoseconds since the Unix epoch, one
// optional leading '+', surrounding white space allowed; anything else
// (empty, signs alone, '-', letters, more than 128 bits) is no booking.
std::optional<unsigned __int128> parse_booking(std::string_view text);

// Books the next slot of `host` in `dir/<file name>` and returns how long the
// caller must still wait before sending. `now_ns` is the wall clock in
// nanoseconds since the epoch. The slot is the later of now and the stored
// booking plus `interval`, but never more than kMaxBookingAhead after now.
// The directory must already be the caller's own; the file is opened without
// following links and created 0600. Any failure gives zero.
Nanos book_cross_process_slot(const std::filesystem::path& dir, std::string_view host, Nanos interval,
                              unsigned __int128 now_ns);

// Makes (or checks) the per-user state directory: created 0700 with its
// parents; refused when it is a symlink, not a directory, or owned by
// another user; group and other permission bits are removed.
bool ensure_private_dir(const std::filesystem::path& dir);

// The state directory: "<data root>/cache/.ratelimit", or, when the data
// root cannot be resolved, "tamrow-ratelimit-<uid>" in TMPDIR (else /tmp).
std::filesystem::path default_rate_limit_dir();

// The unkeyed limiter of a batch: n requests per second with a burst of n.
class DirectRateLimiter {
 public:
  DirectRateLimiter(std::uint32_t per_second, const time::Clock& clock, time::Sleeper& sleeper);
  // Returns once one more request is admitted.
  void wait();
  Nanos period() const { return period_; }

 private:
  const time::Clock& clock_;
  time::Sleeper& sleeper_;
  Nanos period_;
  Nanos tolerance_;
  std::mutex mu_;
  std::optional<std::int64_t> tat_;  // theoretical arrival time, clock nanos
};

// `n` below 1 is raised to 1. Uses the real clocks.
std::shared_ptr<DirectRateLimiter> new_direct_rate_limiter(std::uint32_t n);
void wait_direct_rate_limit(DirectRateLimiter& limiter);

struct HostRateLimiterOptions {
  // Elapsed time for the in-process spacing (a monotonic clock in real use).
  const time::Clock* monotonic = nullptr;
  // The wall clock that state-file bookings are written in.
  const time::Clock* wall = nullptr;
  time::Sleeper* sleeper = nullptr;
  // Where the state files live; asked again before each booking.
  std::function<std::filesystem::path()> state_dir;
  // The in-process spacing of hosts the table does not name. The table's
  // own hosts always keep their intervals.
  std::chrono::milliseconds default_interval = kDefaultHostInterval;
};

// The environment variable that sets the spacing, in whole milliseconds, of
// hosts the table does not name (a mirror, a local stand-in); the table's
// hosts are unaffected.
inline constexpr const char* kDefaultHostIntervalEnv = "TAMROW_UNLISTED_HOST_INTERVAL_MS";

// The spacing that variable's text asks for: decimal digits only, at most
// one hour; anything else keeps kDefaultHostInterval.
std::chrono::milliseconds default_host_interval_setting(const char* text);

// The process-wide limiter set.
class HostRateLimiter {
 public:
  explicit HostRateLimiter(HostRateLimiterOptions opts);

  // Returns once a request to `host` may be sent: in-process admission at
  // the host's interval, then, for hosts of the table, the cross-process
  // booking and its wait.
  void wait(std::string_view host);

  // The same for a client that asks for its own spacing: the interval is the
  // larger of the table's (or the default) and `min_spacing`, and the
  // booking is made whatever the host, so two runs of that client side by
  // side stay at its polite rate too. A zero spacing is plain wait(host).
  void wait(std::string_view host, Nanos min_spacing);

 private:
  void admit_in_process(const std::string& host, Nanos interval);
  void book_and_wait(std::string_view host, Nanos interval);

  HostRateLimiterOptions opts_;
  std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> last_admitted_;  // monotonic nanos
};

// The limiter shared by every client of this process (real clocks, real
// sleeps, state under the data root, the unlisted hosts' spacing from
// kDefaultHostIntervalEnv). Built on first use, never destroyed.
HostRateLimiter& process_host_rate_limiter();
void wait_host_rate_limit(std::string_view host);

}  // namespace tamrow::public_apis
