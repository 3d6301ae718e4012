/*
 * Wraps the regex engine so that a pattern that fails to compile panics, while a failed search
 * reads as finding nothing.
 */
#include "extract/patterns.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

namespace tamrow::extract {

regex::Regex compile_fixed(std::string_view pattern, regex::Flag flags) {
  auto re = regex::Regex::compile(pattern, flags);
  if (!re) log::panic(fmt::format("built-in pattern {} does not compile: {}", pattern, re.error().to_error().message()));
  return std::move(*re);
}

bool matches(const regex::Regex& re, std::string_view text) {
  auto m = re.is_match(text);
  // The first test asks whether the engine finished, the second whether it found a match.
  return m && *m;
}

std::vector<regex::Match> all_matches(const regex::Regex& re, std::string_view text) {
  auto m = re.find_all(text);
  if (!m) return {};
  return std::move(*m);
}

}  // namespace tamrow::extract
