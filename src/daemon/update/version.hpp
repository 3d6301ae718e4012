#pragma once
// Release versions: Semantic Versioning 2.0.0 texts, optionally behind
// lower-case "v" characters, their precedence, and how far a release steps
// from the running one.

#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers

  std::string text() const;  // "1.2.3-rc.1+build.5"
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses a Semantic Versioning 2.0.0 text (no "v": see strip_v). The error
// says what is wrong ("unexpected end of input while parsing major version
// number", "invalid leading zero in minor version number", ...).
Res<SemVer> parse_semver(std::string_view text);

// `text` without its leading lower-case "v" characters; an upper-case "V"
// stays, so such a text never parses.
std::string_view strip_v(std::string_view text);

// Negative, zero or positive as `a` ranks below, with or above `b`:
// major, minor and patch numerically, then pre-release by Semantic
// Versioning precedence, then build metadata (identifiers left to right,
// numeric ones by value with leading zeros ignored and then the shorter
// text first, numeric below alphanumeric, alphanumeric in ASCII order, more
// identifiers above fewer, none below any).
int compare_versions(const SemVer& a, const SemVer& b);

// True only when both texts parse (after strip_v) and `other` ranks
// strictly above `current`.
bool compare_release_versions(std::string_view current, std::string_view other);

enum class UpdateBump { Patch, Minor, Major };

// "patch", "minor", "major".
std::string_view bump_name(UpdateBump bump);

// Major when the major number grows, else minor when the minor number
// grows, else patch (pre-release and build steps included).
UpdateBump bump_between(const SemVer& running, const SemVer& release);

}  // namespace tamrow::update
