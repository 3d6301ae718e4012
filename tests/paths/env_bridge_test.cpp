#include "paths/env_bridge.hpp"

#include "base/process.hpp"
#include "paths/install.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace tamrow::paths {
namespace {

constexpr const char* kChildMarker = "TAMROW_TEST_BRIDGE_CHILD";

// Runs inside a child copy of this test program (the bridge changes the
// process environment and keeps a once-per-process flag, so each case needs
// a fresh process): bridges twice and prints every bridged variable.
TEST(BridgeChild, Run) {
  if (std::getenv(kChildMarker) == nullptr) GTEST_SKIP() << "only runs as a child";
  bridge_legacy_env_vars();
  bridge_legacy_env_vars();
  for (auto suffix : kBridgedEnvSuffixes) {
    for (const char* prefix : {"TAMROW_", "VORLANE_"}) {
      const std::string name = prefix + std::string(suffix);
      if (const char* v = std::getenv(name.c_str())) std::cout << "ENV " << name << "=" << v << "\n";
    }
  }
}

struct ChildOutcome {
  std::map<std::string, std::string> env;
  std::string err;
};

ChildOutcome run_bridge(const std::vector<std::string>& env) {
  proc::RunOptions opts;
  opts.argv = {current_exe().value().string(), "--gtest_filter=BridgeChild.Run"};
  std::vector<std::string> full = {"PATH=/usr/bin:/bin", std::string(kChildMarker) + "=1"};
  full.insert(full.end(), env.begin(), env.end());
  opts.env_replace = full;
  auto r = proc::run(opts);
  EXPECT_TRUE(r.has_value());
  ChildOutcome out;
  if (!r) return out;
  EXPECT_TRUE(r->success()) << r->describe() << "\n" << r->out << r->err;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ENV ", 0) != 0) continue;
    const auto eq = line.find('=');
    out.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
  }
  out.err = r->err;
  return out;
}

std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

TEST(EnvBridgeTest, SuffixTableHasNoHolesOrRepeats) {
  // The array's size is fixed; a forgotten entry would be an empty name.
  std::set<std::string_view> seen;
  for (auto s : kBridgedEnvSuffixes) {
    EXPECT_FALSE(s.empty());
    EXPECT_TRUE(seen.insert(s).second) << s;
  }
  EXPECT_EQ(kBridgedEnvSuffixes.front(), "ADMIN_KEY");
  EXPECT_EQ(kBridgedEnvSuffixes.back(), "NLI_MODEL");
}

TEST(EnvBridgeTest, PrimaryWinsAndIsMirroredWithoutWarning) {
  auto out = run_bridge({"TAMROW_FORMAT=json", "VORLANE_FORMAT=human"});
  EXPECT_EQ(out.env["TAMROW_FORMAT"], "json");
  EXPECT_EQ(out.env["VORLANE_FORMAT"], "json");
  EXPECT_EQ(count(out.err, kLegacyEnvWarning), 0u) << out.err;
}

TEST(EnvBridgeTest, LegacyFillsEmptyPrimaryAndWarnsOncePerProcess) {
  auto out = run_bridge({"TAMROW_FORMAT=", "VORLANE_FORMAT=json", "VORLANE_ROOT=/x",
                         "VORLANE_NLI_MODEL=m"});
  EXPECT_EQ(out.env["TAMROW_FORMAT"], "json");
  EXPECT_EQ(out.env["TAMROW_ROOT"], "/x");
  EXPECT_EQ(out.env["TAMROW_NLI_MODEL"], "m");
  // Three legacy values and two bridge runs: still one line.
  EXPECT_EQ(count(out.err, std::string(kLegacyEnvWarning) + "\n"), 1u) << out.err;
}

TEST(EnvBridgeTest, EmptyOrUnsetPairsStayAsTheyWere) {
  auto out = run_bridge({"TAMROW_LIBRARY=", "VORLANE_SOCKET=", "TAMROW_UNBRIDGED=1",
                         "VORLANE_UNBRIDGED=2", "VORLANE_CONFIG=\xff"});
  EXPECT_EQ(out.env.at("TAMROW_LIBRARY"), "");
  EXPECT_EQ(out.env.count("VORLANE_LIBRARY"), 0u);
  EXPECT_EQ(out.env.count("TAMROW_SOCKET"), 0u);
  // A legacy value that is not UTF-8 is as good as unset.
  EXPECT_EQ(out.env.count("TAMROW_CONFIG"), 0u);
  EXPECT_EQ(count(out.err, kLegacyEnvWarning), 0u) << out.err;
}

}  // namespace
}  // namespace tamrow::paths
