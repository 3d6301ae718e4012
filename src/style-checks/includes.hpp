#pragma once
// Which .tex sources below the LaTeX root belong to the manuscript: the main
// documents (those that hold \documentclass) and every file they bring in
// through \input, \include, \subfile, \import and \subimport, followed
// transitively.

#include "style-checks/style_check.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamrow::style {

// The line with its comment cut off: from the first '%' that is not escaped
// by a backslash to the end.
std::string_view strip_tex_comment(std::string_view line);

// True when the text holds \documentclass outside a comment.
bool is_main_document(std::string_view text);

// The paths of `sources` that a main document reaches (the mains included),
// compared as lexically normal paths. Nothing when no source is a main
// document: then there is no telling what belongs to the manuscript.
std::optional<std::set<Path>> included_sources(const Path& latex_root,
                                               const std::vector<TexSource>& sources);

}  // namespace tamrow::style
