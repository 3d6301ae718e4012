#pragma once
// The two questions about a .tex source that the rules and the citation
// check share: where a line's comment begins, and whether the source is a
// main document (one that holds \documentclass).

#include "latex-bridge/cite_context.hpp"
#include "style-checks/style_check.hpp"

#include <string_view>

namespace tamrow::style {

// The line with its comment cut off: from the first '%' that is not escaped
// by a backslash to the end. One rule for the rules and the citation reader.
using latex_bridge::strip_tex_comment;

// True when the text holds \documentclass outside a comment.
bool is_main_document(std::string_view text);

}  // namespace tamrow::style
