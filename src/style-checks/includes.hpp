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

// One \input-like reference: the name as written and, for \import and its
// kin, the directory argument.
struct IncludeRef {
  std::optional<std::string> dir;
  std::string name;
};

// What the include graph needs of one source.
struct IncludeNotes {
  bool is_main = false;
  std::vector<IncludeRef> refs;  // in the body of a main document
};

IncludeNotes note_includes(std::string_view text, const Lines& lines);

// The paths of the sources that a main document reaches (the mains
// included), compared as lexically normal paths. `files` pairs each source's
// path with its notes. Nothing when no source is a main document: then there
// is no telling what belongs to the manuscript.
std::optional<std::set<Path>> included_sources(
    const Path& latex_root, const std::vector<std::pair<Path, const IncludeNotes*>>& files);

}  // namespace tamrow::style
