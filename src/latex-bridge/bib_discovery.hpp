#pragma once
// Choosing the one .bib file that serves a main .tex file: the file a
// declaration names when it exists, else declared names first, then the
// one nearest the main, then the shortest path.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::latex_bridge {

// The main's directory or the nearest of its first three ancestors that holds
// a `.git` (file or directory); the main's directory when none does.
std::filesystem::path find_project_root(const std::filesystem::path& main_path);

// Directories that project walks never enter (VCS, caches, build output).
bool is_ignored_dir_name(std::string_view name);

// Every .bib file below `root` in walk order, without following links,
// bounded to 6000 directories and 6 levels.
std::vector<std::filesystem::path> find_bib_candidates(const std::filesystem::path& root);

// Adds the lower-cased stems named by \addbibresource{...} and \bibliography{...}.
void scan_bibliography_declarations(std::string_view text, std::set<std::string>& stems);

// The stems declared by the main and every file it includes.
std::set<std::string> declared_bibliography_stems(const std::filesystem::path& main_path,
                                                  std::string_view main_text);

// Candidates sorted by (not declared, tree distance to the main, path length),
// stable on the walk order.
std::vector<std::filesystem::path> rank_bib_candidates(const std::filesystem::path& main_path,
                                                       std::vector<std::filesystem::path> candidates,
                                                       const std::set<std::string>& declared);

// Every existing file that a declaration of the main or of a file it
// includes names from the main's directory (".bib" added to a name without
// it), in declaration order, each once.
std::vector<std::filesystem::path> declared_bibliography_files(const std::filesystem::path& main_path);

// The first file a declaration of the main or of a file it includes names
// from the main's directory (".bib" added to a name without it) when one
// exists, else the best candidate, or none when the project holds no .bib
// file.
std::optional<std::filesystem::path> choose_bibliography(const std::filesystem::path& main_path);

}  // namespace tamrow::latex_bridge
