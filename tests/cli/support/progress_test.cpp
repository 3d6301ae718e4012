#include "cli/support/progress.hpp"

#include <gtest/gtest.h>

namespace tamrow::cli::support {
namespace {

using std::chrono::milliseconds;

// A run that ends before the clock can measure it has no rate worth
// printing; once time has passed the rate is items per second.
TEST(ProgressLine, RateOnlyOnceItCanBeMeasured) {
  struct Case {
    std::size_t done;
    milliseconds elapsed;
    std::string line;
  };
  const std::vector<Case> cases = {
      {27, milliseconds(0), "check: 27/27 (0.0s)"},
      {27, milliseconds(99), "check: 27/27 (0.1s)"},
      {27, milliseconds(100), "check: 27/27 (270.0/s, 0.1s)"},
      {10, milliseconds(4000), "check: 10/27 (2.5/s, 4.0s)"},
      {0, milliseconds(2000), "check: 0/27 (0.0/s, 2.0s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Progress::line("check", c.done, 27, c.elapsed), c.line) << c.elapsed.count();
}

}  // namespace
}  // namespace tamrow::cli::support
