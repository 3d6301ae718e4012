/*
 * Cuts the text into lines and searches each, comment stripped, until one matches.
 */
#include "style-checks/includes.hpp"

namespace tamrow::style {

bool is_main_document(std::string_view text) {
  for (auto line : source_lines(text))
    if (contains(strip_tex_comment(line), "\\documentclass")) return true;
  return false;
}

}  // namespace tamrow::style
