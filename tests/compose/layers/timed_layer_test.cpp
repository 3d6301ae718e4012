/*
 * Runs layer calls through timed_layer with a scripted clock and checks the status, hits, elapsed
 * milliseconds and captured log line that come out. A table pairs each kind of layer result with
 * the outcome expected of it, and two smaller tests pin the millisecond arithmetic and the status
 * texts. Log capture is shared state, so it has to be reset before each call whose lines are
 * counted.
 */
#include "compose/layers/timed_layer.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace tamrow::compose {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TimedLayer : public ::testing::Test {
 protected:
  void SetUp() override { fixture::reset_log_capture(); }

  // A clock that reads `start`, then `start + took`.
  MonotonicNow clock(std::chrono::nanoseconds took) {
    // Held by shared pointer so that copies of the closure advance one count; a copy with its own
    // counter would read the start time again.
    auto calls = std::make_shared<int>(0);
    return [calls, took] {
      const auto t0 = Clock::time_point(1000s);
      return (*calls)++ == 0 ? t0 : t0 + took;
    };
  }

  std::string only_log_line() {
    const auto lines = fixture::captured_lines();
    EXPECT_EQ(lines.size(), 1u);
    // A missing line is recorded as a failure above, yet execution continues, so front() must not
    // be reached on an empty vector.
    return lines.empty() ? "" : lines.front();
  }
};

using Hits = std::vector<int>;

TEST_F(TimedLayer, OutcomeByLayerResult) {
  struct Case {
    Result<Hits, LayerError> result;
    LayerStatus status;
    Hits hits;
    std::string log_part;  // empty: nothing logged
  };
  std::vector<Case> cases;
  cases.push_back({Hits{3, 1}, LayerStatus::ok(), {3, 1}, ""});
  // Finding nothing is still ok and logs nothing; only an error result changes the status.
  cases.push_back({Hits{}, LayerStatus::ok(), {}, ""});
  cases.push_back({tl::unexpected(LayerError::unavailable("retrieval index missing")),
                   LayerStatus::unavailable("retrieval index missing"), {},
                   "INFO timed_layer{layer_name=semantic layer=semantic}: tamrow::compose::composer: layer unavailable "
                   "layer=semantic reason=retrieval index missing"});
  cases.push_back({tl::unexpected(LayerError::query_failed("timeout")), LayerStatus::errored("layer query failed: timeout"),
                   {}, "WARN timed_layer{layer_name=semantic layer=semantic}: tamrow::compose::composer: layer query failed"});
  cases.push_back({tl::unexpected(LayerError::no_workspace()), LayerStatus::errored("no Tamrow workspace found"), {},
                   "layer query failed"});
  // Context goes in front of the cause, giving "open index: disk".
  cases.push_back({tl::unexpected(LayerError::other(Error("disk").context("open index"))),
                   LayerStatus::errored("open index: disk"), {}, "layer query failed"});

  for (auto& c : cases) {
    // The framework calls SetUp once per test, not per row; without this, lines from earlier rows
    // would break the single-line check.
    SetUp();
    // 1999us is 1.999 ms, so the expected 1 shows truncation where rounding would give 2.
    auto out = timed_layer<int>("semantic", [&] { return c.result; }, clock(1999us));
    EXPECT_EQ(out.status, c.status) << c.status.text();
    EXPECT_EQ(out.hits, c.hits);
    EXPECT_EQ(out.elapsed_ms, 1u);
    if (c.log_part.empty()) {
      EXPECT_TRUE(fixture::captured_lines().empty());
    } else {
      EXPECT_NE(only_log_line().find(c.log_part), std::string::npos) << only_log_line();
    }
  }
}

TEST_F(TimedLayer, ElapsedTimeIsTruncatedAndNeverNegative) {
  const auto t0 = Clock::time_point(50s);
  EXPECT_EQ(elapsed_millis(t0, t0 + 2999999ns), 2u);
  EXPECT_EQ(elapsed_millis(t0, t0), 0u);
  // An end before the start gives 0 instead of a negative or wrapped value.
  EXPECT_EQ(elapsed_millis(t0, t0 - 5ms), 0u);
}

TEST(LayerStatusText, AsTheComposerShowsIt) {
  EXPECT_EQ(LayerStatus::ok().text(), "ok");
  EXPECT_EQ(LayerStatus::unavailable("no index").text(), "unavailable (no index)");
  EXPECT_EQ(LayerStatus::errored("layer query failed: x").text(), "errored (layer query failed: x)");
}

}  // namespace
}  // namespace tamrow::compose
