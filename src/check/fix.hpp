#pragma once
// The fix pass of `tamrow check --fix`: rewrites the few rule violations
// that have one safe spelling (em dashes, straight double quotes, plain
// math prefixes) in the manuscript's .tex sources.

#include "base/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamrow::check {

struct FixedLine {
  std::string text;
  std::size_t fixes = 0;
};

// One line rewritten: "---" and U+2014 become ", ", the abbreviation table
// applies, straight double quotes become `` and '' alternately.
FixedLine fix_line(std::string_view line);

// Rewrites every .tex source below the project's LaTeX root that has
// something to fix and returns the total number of fixes. Each file is
// replaced atomically with its permission bits kept.
Res<std::size_t> apply_style_fixes(const std::filesystem::path& project_root);

}  // namespace tamrow::check
