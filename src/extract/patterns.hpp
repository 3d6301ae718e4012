#pragma once
// The fixed regular expressions of claim extraction are compiled once per
// process, on first use, and shared read-only by every caller.

#include "base/regex.hpp"

#include <string_view>
#include <vector>

namespace tamrow::extract {

// Compiles one of our own constant patterns; a failure is a programming
// error and stops the process.
regex::Regex compile_fixed(std::string_view pattern, regex::Flag flags = regex::Flag::dollar_endonly);

// Whether `re` matches anywhere in `text`. Our fixed patterns cannot reach
// the engine's step limit on sentence-sized text; if one ever did, the text
// counts as not matching rather than failing the whole document.
bool matches(const regex::Regex& re, std::string_view text);

// Every non-overlapping match, left to right (empty when the engine gives up).
std::vector<regex::Match> all_matches(const regex::Regex& re, std::string_view text);

}  // namespace tamrow::extract
