#pragma once
// The filesystem corpus: a tree of Markdown notes under a project name, one
// "md_chunk" unit per word window of each `.md` file.

#include "base/files.hpp"
#include "base/result.hpp"
#include "rag/unit.hpp"

#include <string>
#include <vector>

namespace tamrow::rag {

// Walks `root` (directories depth first, entries in byte order of their
// names, hidden directories skipped, each directory listed once however
// many links reach it) and cuts every readable UTF-8 `.md` file that holds
// more than HTML comments into word windows. The native id is the path
// below the root joined with "/".
//
// A root or a directory that cannot be listed, or a file that cannot be
// read, fails the scan: a partial list would make the reconcile delete the
// units of what it could not see. Files that are not UTF-8, or hold only
// white space and comments, give no units; neither do dangling links and
// entries that are not regular files.
Res<std::vector<UnitDraft>> filesystem_units(const fs::Path& root, const std::string& project);

// The text with every HTML comment removed (an unclosed one runs to the end).
std::string strip_html_comments(std::string_view text);

}  // namespace tamrow::rag
