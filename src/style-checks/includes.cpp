#include "style-checks/includes.hpp"

namespace tamrow::style {

std::string_view strip_tex_comment(std::string_view line) {
  // Each backslash escapes the character after it, so a '%' is escaped
  // exactly when the run of backslashes just before it is odd.
  for (auto at = line.find('%'); at != std::string_view::npos; at = line.find('%', at + 1)) {
    std::size_t run = 0;
    while (run < at && line[at - 1 - run] == '\\') ++run;
    if (run % 2 == 0) return line.substr(0, at);
  }
  return line;
}

bool is_main_document(std::string_view text) {
  for (auto line : source_lines(text))
    if (contains(strip_tex_comment(line), "\\documentclass")) return true;
  return false;
}

}  // namespace tamrow::style
