#pragma once
// One logger for the whole test program, writing every line into a list the
// tests read back.

#include <string>
#include <string_view>
#include <vector>

namespace tamrow::compose::fixture {

// Installs the capturing logger (once) and forgets what was captured.
void reset_log_capture();
std::vector<std::string> captured_lines();
std::vector<std::string> captured_lines_with(std::string_view part);

}  // namespace tamrow::compose::fixture
