// Release versions: the precedence table against the running 0.3.7, the
// bump of a release, and precedence cross-checked with Debian's
// node-semver (everything but build metadata, which semver ignores and we
// order ourselves).
#include "base/process.hpp"
#include "daemon/update/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tamrow::update {
namespace {

// Checks parsing, ordering and bump classification of release versions. compare_release_versions
// takes the current version first and the candidate second, as text, and answers whether the
// candidate is strictly newer; text that does not parse gives false, not an error.
// compare_versions works on parsed versions and returns a sign, which the last test compares with
// node-semver run as a child process. That test needs node and its semver package installed and
// fails without them.
TEST(ReleaseVersions, NewerThanTheRunningVersion) {
  // Lower-case v prefixes are dropped, an upper-case V is not. Numbers compare by value, so 0.3.10
  // is above 0.3.7 although it sorts below it as text. A pre-release ranks under its own release:
  // 0.3.7-rc.1 is older than 0.3.7, yet 0.3.8-rc.1 is newer because its patch number is.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"0.3.8", true},        {"v0.3.8", true},       {"vv0.3.8", true},  {"0.3.8-rc.1", true},
      {"0.3.7+build.5", true}, {"0.3.7", false},       {"0.3.7-rc.1", false}, {"0.3.6", false},
      {"V0.3.8", false},      {"0.3", false},         {"", false},        {"01.3.8", false},
      {"0.3.8-", false},      {"0.3.8-rc..1", false}, {"1.0.0", true},    {"0.3.10", true},
  };
  for (const auto& [other, newer] : cases) EXPECT_EQ(compare_release_versions("0.3.7", other), newer) << other;
  // An unparseable current version makes nothing newer.
  EXPECT_FALSE(compare_release_versions("V0.3.7", "0.4.0"));
}

TEST(ReleaseVersions, BuildMetadataIsOrderedAfterEverythingElse) {
  // (lower, higher): equal up to build metadata.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"1.0.0", "1.0.0+0"},             // none below any
      {"1.0.0+2", "1.0.0+10"},          // numeric by value
      {"1.0.0+7", "1.0.0+007"},         // equal value: the shorter text first
      {"1.0.0+99", "1.0.0+a"},          // numeric below alphanumeric
      {"1.0.0+B", "1.0.0+a"},           // ASCII order
      {"1.0.0+a", "1.0.0+a.1"},         // more identifiers above fewer
      {"1.0.0-rc.1+zzz", "1.0.0-rc.2"},  // pre-release decides before build
  };
  // Each pair is tried both ways round, since a comparison that always answered true would pass
  // the first check.
  for (const auto& [lo, hi] : cases) {
    EXPECT_TRUE(compare_release_versions(lo, hi)) << lo << " < " << hi;
    EXPECT_FALSE(compare_release_versions(hi, lo)) << hi << " > " << lo;
  }
  // Equal down to the build metadata is not newer.
  EXPECT_FALSE(compare_release_versions("1.0.0+a.1", "1.0.0+a.1"));
}

TEST(ReleaseVersions, BumpOfARelease) {
  auto running = parse_semver("0.3.7");
  ASSERT_TRUE(running);
  // The highest component that differs decides, so 0.4.0 is a minor bump although its patch number
  // drops from 7 to 0. A release that differs only in build metadata still counts as Patch.
  const std::vector<std::pair<const char*, UpdateBump>> cases = {{"1.0.0", UpdateBump::Major},
                                                                 {"0.4.0", UpdateBump::Minor},
                                                                 {"0.3.8", UpdateBump::Patch},
                                                                 {"0.3.7+build.5", UpdateBump::Patch},
                                                                 {"0.3.8-rc.1", UpdateBump::Patch}};
  for (const auto& [v, bump] : cases) {
    auto release = parse_semver(v);
    ASSERT_TRUE(release) << v;
    EXPECT_EQ(bump_between(*running, *release), bump) << v;
  }
  EXPECT_EQ(bump_name(UpdateBump::Major), "major");
}

// Leading zeros are allowed in build metadata and survive the round trip ("007"), but are an error
// in the three version numbers and in numeric pre-release identifiers. The messages name the
// component at fault.
TEST(ReleaseVersions, TextRoundTripsAndParseErrorsSayWhy) {
  auto v = parse_semver("1.2.3-rc.1.x-y+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), "1.2.3-rc.1.x-y+build.007");
  EXPECT_EQ(parse_semver("1.02.3").error().message(), "invalid leading zero in minor version number");
  EXPECT_EQ(parse_semver("1.2").error().message(), "unexpected end of input while parsing patch version number");
  EXPECT_FALSE(parse_semver("1.2.3-01"));  // numeric pre-release identifiers have no leading zero
  EXPECT_FALSE(parse_semver("1.2.3+a_b"));
}

TEST(ReleaseVersions, PrecedenceAgreesWithNodeSemver) {
  const std::vector<std::string> versions = {
      "0.3.7",      "0.3.8",       "0.3.8-rc.1",  "0.3.8-rc.2",  "0.3.8-rc.10", "0.3.8-alpha", "0.3.8-alpha.1",
      "0.3.8-alpha.beta", "0.3.8-beta", "0.3.8-1",  "0.3.8-2",   "0.3.8-10",    "0.3.8-a-b",  "0.3.8-A",
      "1.0.0",      "0.10.0",      "10.0.0",      "0.3.8-rc.1.1", "0.3.8-0.3.7", "2.0.0-x"};
  // The script prints the comparison of each ordered pair, a in the outer loop and b in the inner.
  // The versions contain no quotes, so they can be pasted into the JavaScript array as they are,
  // and its trailing comma adds no element.
  std::string script = "const s=require('semver');const v=" ;
  script += "[";
  for (const auto& v : versions) script += "'" + v + "',";
  script += "];for(const a of v)for(const b of v)console.log(s.compare(a,b));";
  proc::RunOptions o;
  o.argv = {"node", "-e", script};
  // Lets require('semver') find the system-wide package, which is not next to the script.
  o.env_set = {{"NODE_PATH", "/usr/share/nodejs"}};
  o.timeout = std::chrono::seconds(60);
  auto r = proc::run(o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;
  // One result a line; 20 versions give 400 of them, which the size check below confirms before
  // the results are indexed.
  std::vector<int> oracle;
  std::size_t start = 0;
  while (start < r->out.size()) {
    const auto nl = r->out.find('\n', start);
    oracle.push_back(std::stoi(r->out.substr(start, nl - start)));
    start = nl + 1;
  }
  ASSERT_EQ(oracle.size(), versions.size() * versions.size());
  std::size_t i = 0;
  // The loops must nest as in the script, because i only counts up: the pair (row, column) is
  // result row * 20 + column. Both orders of a pair and each version against itself are covered,
  // and the value must be exactly -1, 0 or 1.
  for (const auto& a : versions) {
    for (const auto& b : versions) {
      auto pa = parse_semver(a), pb = parse_semver(b);
      ASSERT_TRUE(pa && pb) << a << " " << b;
      EXPECT_EQ(compare_versions(*pa, *pb), oracle[i]) << a << " vs " << b;
      ++i;
    }
  }
}

}  // namespace
}  // namespace tamrow::update
