#pragma once
// The two questions about a .tex source that the rules and the citation
// check share: where a line's comment begins, and whether the source is a
// main document (one that holds \documentclass).

#include "style-checks/style_check.hpp"

#include <string_view>

namespace tamrow::style {

// The line with its comment cut off: from the first '%' that is not escaped
// by a backslash to the end.
std::string_view strip_tex_comment(std::string_view line);

// True when the text holds \documentclass outside a comment.
bool is_main_document(std::string_view text);

}  // namespace tamrow::style
