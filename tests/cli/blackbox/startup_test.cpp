// What the built programs load at start. libcurl and the TLS stack behind it
// run set-up code when loaded, so the programs must not link them: the HTTP
// client opens its transfer library on first network use instead.
#include "base/process.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tamrow::testing {
namespace {

// The DT_NEEDED entries of an ELF file, as readelf prints them.
std::vector<std::string> needed_libraries(const std::filesystem::path& program) {
  proc::RunOptions opts;
  opts.argv = {"readelf", "--dynamic", "--wide", program.string()};
  opts.timeout = std::chrono::milliseconds(60000);
  auto run = proc::run(opts);
  EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message());
  if (!run) return {};
  EXPECT_TRUE(run->success()) << run->err;
  std::vector<std::string> out;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const auto open = line.find('[');
    const auto close = line.find(']', open);
    if (open != std::string::npos && close != std::string::npos) out.push_back(line.substr(open + 1, close - open - 1));
  }
  return out;
}

// Both libraries run set-up code when they load (a TLS library; BLAS threads),
// which every command would pay for; they are opened on first use instead.
TEST(Startup, ProgramsDoNotLinkTheNetworkStackOrBlas) {
  for (const auto& program : {Harness::tamrow_binary(), Harness::daemon_binary()}) {
    const auto needed = needed_libraries(program);
    ASSERT_FALSE(needed.empty()) << program << " should need at least the C library";
    for (const auto& lib : needed) {
      EXPECT_EQ(lib.find("libcurl"), std::string::npos) << program << " links " << lib;
      EXPECT_EQ(lib.find("libssl"), std::string::npos) << program << " links " << lib;
      EXPECT_EQ(lib.find("libopenblas"), std::string::npos) << program << " links " << lib;
    }
  }
}

}  // namespace
}  // namespace tamrow::testing
