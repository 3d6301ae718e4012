#pragma once
// The one retry loop for requests to outside services. Each attempt says
// what it would answer if it were the last and whether another try is worth
// it; the loop sleeps between tries through an injected Sleeper (the
// server's wait when it named one, else an exponential back-off, both
// capped), so tests run the whole loop without waiting.

#include "base/time.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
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

}  // namespace tamrow::retry
