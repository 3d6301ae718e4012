#pragma once
// Finding the LaTeX projects on disk that may cite library keys, and the
// keys each one uses. Neither scan changes anything; what cannot be read is
// skipped, and symbolic links are never followed, so a link cycle cannot
// keep a walk of a whole home directory going.

#include "cite/error.hpp"

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace tamrow::cite {

// A folder that directly holds .bib files, with the .tex files at or below it.
struct CitingProject {
  std::filesystem::path root;
  std::vector<std::filesystem::path> bib_files;  // directly in root, in listing order
  std::vector<std::filesystem::path> tex_files;  // root and below, in walk order
  friend bool operator==(const CitingProject&, const CitingProject&) = default;
};

// Folders never entered: version control, caches, build output, TeX trees,
// downloads and archives, and our own state.
inline constexpr const char* kSkippedFolders[] = {
    ".git", "node_modules", ".cache", "texmf", "target", "cargo-targets", "Downloads", "archive", ".tamrow", ".vorlane"};

// Every project below `walk_root`, sorted by root path component by
// component. A missing, empty or non-folder root yields no project.
CiteResult<std::vector<CitingProject>> scan_citing_sources(const std::filesystem::path& walk_root);

using KeySet = std::unordered_set<std::string>;

// The keys the project's .bib files define and its .tex files cite
// (`\nocite{*}` names no key: it cites what the .bib files define).
KeySet scan_bib_files(const CitingProject& project);

}  // namespace tamrow::cite
