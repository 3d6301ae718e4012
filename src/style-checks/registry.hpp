#pragma once
// The nineteen style rules of the `check` command, in their fixed order.

#include "style-checks/style_check.hpp"

#include <string>
#include <vector>

namespace tamrow::style {

// Maximum age of an un-reaffirmed \novel mark: 30 days.
inline constexpr std::uint64_t kNovelMaxAgeSeconds = 2592000;
// Overfull boxes up to this many points are tolerated.
inline constexpr float kOverfullThresholdPoints = 5.0f;

std::vector<StyleCheckPtr> all_style_checks();

// The names of the checks above, in the same order.
std::vector<std::string> style_check_names();

}  // namespace tamrow::style
