/*
 * Parses, prints and ranks version texts. parse_semver cuts a text into its three numbers and the
 * optional pre-release and build lists, and the two helpers above it validate those pieces.
 * Numeric identifiers stay text, so they may exceed 64 bits and are compared digit by digit.
 * compare_release_versions strips any "v", parses both sides and asks compare_versions for a
 * strict increase, while bump_between looks at the numbers alone.
 */
#include "daemon/update/version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tamrow::update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }
bool identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Res<std::uint64_t> number(std::string_view s, std::string_view what) {
  if (s.empty()) return failf("empty {} version number", what);
  if (!all_digits(s)) return failf("invalid character in {} version number", what);
  // "0" passes, "01" does not.
  if (s.size() > 1 && s[0] == '0') return failf("invalid leading zero in {} version number", what);
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. At v = 1844674407370955161 a digit of 5 meets
    // the bound exactly and gives the 64-bit maximum, while a 6 lowers the bound to
    // 1844674407370955160 and fails.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return failf("value of {} version number exceeds u64::MAX", what);
    v = v * 10 + d;
  }
  return v;
}

Res<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
  const std::string_view what = pre ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // Also catches a trailing dot: "rc." leaves an empty remainder for the next pass. An entirely
    // empty part, as in "1.2.3-", fails here on the first pass.
    if (id.empty()) return failf("empty identifier segment in {}", what);
    if (!std::all_of(id.begin(), id.end(), identifier_char)) return failf("unexpected character in {}", what);
    // Only pre-release identifiers made wholly of digits are held to this: "rc.01" is refused,
    // "0a" passes, and so does "01" in build metadata.
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0')
      return failf("invalid leading zero in pre-release identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

int compare_numbers_as_text(std::string_view a, std::string_view b) {
  // Leading zeros do not change the value; once values are equal the
  // shorter text ranks first.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  const std::string_view sa = strip(a), sb = strip(b);
  // Without leading zeros, more digits means a larger value, so "10" ranks above "9". At equal
  // length, text order is numeric order.
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  if (const int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c = 0;
    if (na && nb) c = compare_numbers_as_text(a[i], b[i]);
    else if (na != nb) c = na ? -1 : 1;
    else c = a[i].compare(b[i]) < 0 ? -1 : (a[i] == b[i] ? 0 : 1);
    if (c != 0) return c;
  }
  // All shared positions were equal, so the longer list wins: "alpha" ranks below "alpha.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string SemVer::text() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  auto join = [&](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    s += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) s += '.';
      s += ids[i];
    }
  };
  join('-', pre);
  join('+', build);
  return s;
}

Res<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  SemVer v;
  std::string_view core = text;
  std::string_view pre, build;
  // The flags tell "1.2.3-", which is an error, from "1.2.3", which has no pre-release at all.
  bool has_pre = false, has_build = false;
  // The "+" must be cut off first, because build metadata may hold hyphens: "1.2.3+a-b" has the
  // build "a-b" and no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return fail("unexpected end of input while parsing minor version number");
  const auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return fail("unexpected end of input while parsing patch version number");
  auto major = number(core.substr(0, d1), "major");
  if (!major) return tl::unexpected(major.error());
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return tl::unexpected(minor.error());
  auto patch = number(core.substr(d2 + 1), "patch");
  if (!patch) return tl::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = identifiers(pre, true);
    if (!ids) return tl::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = identifiers(build, false);
    if (!ids) return tl::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::string_view strip_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A version without pre-release ranks above one with it.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (const int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // The reverse of the pre-release rule: 1.0.0-rc.1 ranks below 1.0.0, which ranks below 1.0.0+1.
  // A release that only adds build metadata therefore counts as newer.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

bool compare_release_versions(std::string_view current, std::string_view other) {
  auto c = parse_semver(strip_v(current));
  auto o = parse_semver(strip_v(other));
  // The other version goes first, so a positive result means it is the newer one.
  return c && o && compare_versions(*o, *c) > 0;
}

std::string_view bump_name(UpdateBump bump) {
  switch (bump) {
    case UpdateBump::Patch: return "patch";
    case UpdateBump::Minor: return "minor";
    case UpdateBump::Major: return "major";
  }
  return "patch";
}

UpdateBump bump_between(const SemVer& running, const SemVer& release) {
  // Expects a release that ranks above the running version, as check_for_update ensures. From
  // 1.9.0 to 2.0.0 is Major although the minor number falls.
  if (release.major > running.major) return UpdateBump::Major;
  if (release.minor > running.minor) return UpdateBump::Minor;
  return UpdateBump::Patch;
}

}  // namespace tamrow::update
