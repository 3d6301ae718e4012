#pragma once
// The one retry loop for requests to outside services. Each attempt says
// what it would answer if it were the last and whether another try is worth
// it; the loop sleeps between tries through an injected Sleeper (the
// server's wait when it named one, else an exponential back-off, both
// capped), so tests run the whole loop without waiting.

#include "base/time.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tamrow::retry {

// No wait between tries is longer than this by default, whatever the
// server asks for.
inline constexpr std::chrono::seconds kMaxWait{30};

// The wait before retry `attempt` (1 for the first): the server's wait when
// given, else `base` doubled per earlier attempt; never above `cap`.
std::chrono::nanoseconds backoff_delay(std::optional<std::chrono::nanoseconds> server_wait,
                                       std::chrono::nanoseconds base, std::uint32_t attempt,
                                       std::chrono::nanoseconds cap = kMaxWait);

struct Policy {
  std::uint32_t max_retries = 0;  // tries after the first
  std::chrono::nanoseconds backoff_base{};
  std::chrono::nanoseconds cap = kMaxWait;
  time::Sleeper* sleeper = nullptr;  // must be set
};

// What one attempt came to: `outcome` is the answer when no further try
// follows; `retry` asks for another try when one is left.
template <class T>
struct Attempt {
  T outcome;
  bool retry = false;
  std::optional<std::chrono::nanoseconds> server_wait{};
};

template <class T>
Attempt<T> done(T outcome) {
  return Attempt<T>{std::move(outcome), false, std::nullopt};
}

template <class T>
Attempt<T> again(T outcome, std::optional<std::chrono::nanoseconds> server_wait = std::nullopt) {
  return Attempt<T>{std::move(outcome), true, server_wait};
}

// Calls `attempt(n)` for n = 1, 2, ... until an attempt is done or asks for
// a retry when max_retries are used up; answers that attempt's outcome.
template <class F>
auto with_retries(const Policy& policy, F&& attempt) {
  for (std::uint32_t n = 1;; ++n) {
    auto a = attempt(n);
    if (!a.retry || n > policy.max_retries) return std::move(a.outcome);
    const auto delay = backoff_delay(a.server_wait, policy.backoff_base, n, policy.cap);
    if (delay > std::chrono::nanoseconds::zero()) policy.sleeper->sleep_for(delay);
  }
}

// A service that failed at the transport level (no name, no route, no
// answer) this many requests in a row is not asked again for the rest of a
// run: one more try per item would only repeat the same failure.
inline constexpr unsigned kTransportFailuresBeforeGivingUp = 3;

// The run's view of one service across many requests. Each request's
// outcome is recorded; once the service is given up on, the items it would
// have been asked about are counted instead, and reported in one line.
class GiveUpGate {
 public:
  explicit GiveUpGate(std::string service) : service_(std::move(service)) {}

  bool given_up() const { return given_up_; }
  // After a request: a transport failure lengthens the streak, anything
  // else (an answer, even "not found" or an error status) ends it.
  void record(bool transport_failure, std::string_view error = {});
  // One item left unasked because the service was given up on.
  void skip() { ++not_checked_; }

  const std::string& service() const { return service_; }
  std::size_t not_checked() const { return not_checked_; }
  const std::string& last_error() const { return last_error_; }
  // "{n} {items} not checked: {service} failed 3 times in a row ({last
  // error}); run again when it can be reached".
  std::string summary(std::string_view items) const;

 private:
  std::string service_;
  unsigned streak_ = 0;
  bool given_up_ = false;
  std::size_t not_checked_ = 0;
  std::string last_error_;
};

}  // namespace tamrow::retry
