#include "base/retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrow::retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(BackoffDelay, ServerWaitOrDoublingBothCapped) {
  struct Case {
    std::optional<nanoseconds> server;
    std::uint32_t attempt;
    nanoseconds cap;
    nanoseconds want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1, kMaxWait, 200ms}, {std::nullopt, 2, kMaxWait, 400ms},
      {std::nullopt, 3, kMaxWait, 800ms}, {std::nullopt, 0, kMaxWait, 200ms},
      {std::nullopt, 4000000000u, kMaxWait, 30s},  // ends at the cap, no overflow
      {120s, 1, kMaxWait, 30s},                    // the server cannot ask for more than the cap
      {0s, 3, kMaxWait, 0s},                       // "retry now" is honoured
      {std::nullopt, 5, 1s, 1s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoff_delay(c.server, 200ms, c.attempt, c.cap), c.want)
        << "attempt " << c.attempt << " server " << (c.server ? c.server->count() : -1);
  }
}

// An attempt script: what each try answers, in order.
struct Scripted {
  std::vector<Attempt<std::string>> script;
  std::vector<std::uint32_t> seen{};
  Attempt<std::string> operator()(std::uint32_t n) {
    seen.push_back(n);
    return script.at(n - 1);
  }
};

TEST(WithRetries, RetriesUntilDoneOrOutOfTriesSleepingBetween) {
  struct Case {
    const char* name;
    std::uint32_t max_retries;
    std::vector<Attempt<std::string>> script;
    std::string want;
    std::vector<nanoseconds> sleeps;
  };
  const std::vector<Case> cases = {
      {"first try", 2, {done<std::string>("ok")}, "ok", {}},
      {"second try", 2, {again<std::string>("503"), done<std::string>("ok")}, "ok", {100ms}},
      {"server wait", 2, {again<std::string>("429", 7s), done<std::string>("ok")}, "ok", {7s}},
      {"out of tries", 2,
       {again<std::string>("e1"), again<std::string>("e2"), again<std::string>("e3")}, "e3", {100ms, 200ms}},
      {"no retries", 0, {again<std::string>("e1")}, "e1", {}},
      {"a final answer is not retried", 2, {done<std::string>("404")}, "404", {}},
      {"zero wait sleeps not at all", 1, {again<std::string>("e", 0s), done<std::string>("ok")}, "ok", {}},
  };
  for (const auto& c : cases) {
    time::RecordingSleeper sleeper;
    Scripted attempt{c.script};
    const Policy policy{.max_retries = c.max_retries, .backoff_base = 100ms, .sleeper = &sleeper};
    EXPECT_EQ(with_retries(policy, std::ref(attempt)), c.want) << c.name;
    EXPECT_EQ(sleeper.sleeps(), c.sleeps) << c.name;
    EXPECT_EQ(attempt.seen.size(), c.script.size()) << c.name;
  }
}

// Only failures in a row count: an answer in between starts the streak
// again, and the summary names the service, the count and the last error.
TEST(GiveUpGate, GivesUpAfterThreeTransportFailuresInARow) {
  GiveUpGate g("Crossref");
  g.record(true, "transport: refused");
  g.record(true, "transport: refused");
  g.record(false);  // an answer (even "not found") ends the streak
  g.record(true, "transport: refused");
  g.record(true, "transport: refused");
  EXPECT_FALSE(g.given_up());
  g.record(true, "transport: timed out");
  EXPECT_TRUE(g.given_up());
  g.record(false);  // once given up, the run does not ask again
  EXPECT_TRUE(g.given_up());
  g.skip();
  g.skip();
  EXPECT_EQ(g.not_checked(), 2u);
  EXPECT_EQ(g.summary("citations"),
            "2 citations not checked: Crossref failed 3 times in a row (transport: timed out); run again when it "
            "can be reached");
}

}  // namespace
}  // namespace tamrow::retry
