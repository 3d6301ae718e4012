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

struct FixOptions {
  // The document's language makes '"' a shorthand prefix ("a, "s, "`):
  // straight quotes are then left as written, each with the character of
  // its shorthand.
  bool babel_shorthands = false;
};

// One line rewritten where it is prose: "---" and U+2014 with the blanks
// around them become ", ", the abbreviation table applies, straight double
// quotes become `` and '' alternately. What is not prose to the rules
// (style::non_prose_spans: link targets, inline code, typewriter text, file
// names, keys, escaped characters) and the comment from the first
// unescaped '%' are kept as written.
FixedLine fix_line(std::string_view line, const FixOptions& options = {});

// The lock file a fix pass holds in the LaTeX root while it runs.
inline constexpr const char* kFixLockName = ".tamrow-fix.lock";

// Rewrites every .tex source below the project's LaTeX root that has
// something to fix and returns the total number of fixes. Each file is
// replaced atomically with its permission bits kept. The pass holds the
// manuscript's fix lock, and first removes the temporaries of sources that
// a pass which died before its rename left behind.
Res<std::size_t> apply_style_fixes(const std::filesystem::path& project_root);

}  // namespace tamrow::check
