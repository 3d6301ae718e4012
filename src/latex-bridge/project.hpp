#pragma once
// The manuscript project model: markers of the .tex sources and .aux
// records, the .bib entries below the LaTeX root, literature PDFs and
// summaries.

#include "base/result.hpp"
#include "latex-bridge/bib_parser.hpp"
#include "latex-bridge/tex_scanner.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::latex_bridge {

struct LatexProject {
  std::filesystem::path root;
  std::vector<ManuscriptMarker> markers;
  std::vector<BibEntry> bib_entries;
  std::vector<std::filesystem::path> literature_pdfs;
  std::vector<std::filesystem::path> summaries;
  // The sources passed over because they are not regular files (a FIFO
  // named like a chapter), each as "<path> (a FIFO, not a regular file)".
  std::vector<std::string> not_read;
};

// `<project>/latex` unless TAMROW_LATEX_ROOT names another place (absolute,
// or relative to the project root). Touches no file.
std::filesystem::path resolve_latex_root(const std::filesystem::path& project_root);

// Every non-directory entry below `root`, depth first with the most recently
// found subdirectory walked first, in the file system's listing order. Links
// to directories are followed, but a directory is walked at most once (by its
// resolved identity), so link cycles end. Never fails.
std::vector<std::filesystem::path> list_files_recursive(const std::filesystem::path& root);

// Never fails: whatever cannot be read is left out.
LatexProject load_latex_project(const std::filesystem::path& project_root);
// The same reading, for commands that must not take an unreadable project
// for an empty one: a LaTeX root that is missing or not a directory, a
// directory below it that cannot be listed, or a .tex, .aux or .bib file
// that cannot be read or is not UTF-8 is the error. Either reading passes
// over a source that is not a regular file and names it in `not_read`.
Res<LatexProject> load_latex_project_checked(const std::filesystem::path& project_root);

// The extension of a file name: the text after its last dot, none when the
// only dot is the first character. Compared exactly by callers.
std::string_view file_extension(std::string_view name);

}  // namespace tamrow::latex_bridge
