#pragma once
// The fix pass of `tamrow check --fix`: rewrites the few rule violations
// that have one safe spelling (em dashes, straight double quotes, plain
// math prefixes) in the manuscript's .tex sources.

#include "base/result.hpp"
#include "style-checks/prose.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// What the fix of one line knows of the lines before it in its paragraph.
struct FixState {
  // A quotation opened on an earlier line and not closed yet: the first
  // straight quote of this line closes it.
  bool quote_open = false;
};

// One line rewritten where it is prose: "---" and U+2014 with the blanks
// around them become ", " (a run of four dashes or more stays as written),
// the abbreviation table applies, straight double quotes become `` and ''
// alternately. What is not prose to the rules (style::non_prose_spans:
// link targets, inline code, typewriter text, file names, keys, escaped
// characters), the spans of `math`, a '"' followed by a backquote or an
// apostrophe (a German quotation mark wherever '"' is a shorthand, and no
// straight quotation anywhere) and the comment from the first unescaped '%'
// are kept as written. `state` carries an open quotation from line to line.
FixedLine fix_line(std::string_view line, const FixOptions& options, FixState& state,
                   const std::vector<style::LineSpan>& math);
// The same for a line on its own: no quotation open before it, and the
// math that opens and closes on it.
FixedLine fix_line(std::string_view line, const FixOptions& options = {});

// A whole source rewritten line by line: protected blocks and comment
// lines are copied, math is followed from line to line, and a quotation
// stays open until it closes or the paragraph ends. Lines are cut as the
// rules cut them and joined with line feeds; a final line feed is kept.
FixedLine fix_source(std::string_view text, const FixOptions& options = {});

// A source with something to fix that the pass left as it was, and why.
struct UnfixedSource {
  std::filesystem::path file;  // as the walk found it, below the LaTeX root
  std::string reason;
  friend bool operator==(const UnfixedSource&, const UnfixedSource&) = default;
};

struct FixPass {
  std::size_t fixes = 0;  // the fixes written
  std::vector<UnfixedSource> not_fixed{};
};

// The lock file a fix pass holds in the LaTeX root while it runs.
inline constexpr const char* kFixLockName = ".tamrow-fix.lock";

// Rewrites every .tex source below the project's LaTeX root that has
// something to fix and returns the total number of fixes. Each file is
// replaced atomically with its permission bits kept. A source that is a
// link is fixed where it lives when that lies inside the project or the
// LaTeX root; one that leads elsewhere (a cloned paper can carry a link to
// any file of the user's) is left alone and named in `not_fixed`. The pass
// holds the manuscript's fix lock, and first removes the temporaries of
// sources that a pass which died before its rename left behind.
Res<FixPass> apply_style_fixes(const std::filesystem::path& project_root);

}  // namespace tamrow::check
