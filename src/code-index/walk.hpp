#pragma once
// Which files of a project tree the structural tier reads: every regular
// file below the root outside the skipped directories (symbolic links are
// never followed nor listed), narrowed by the request's scope.

#include "base/files.hpp"
#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::code_index {

// The directory names the code-files ingest never enters, at any depth
// (exact, case-sensitive).
inline constexpr std::array<std::string_view, 9> kIgnoredDirs = {
    "target", ".git", "node_modules", ".venv", "venv", "build", "dist", "__pycache__", ".mypy_cache"};

inline constexpr std::size_t kDefaultMaxFiles = 200'000;

struct WalkOptions {
  std::vector<std::string> ignored_dirs{kIgnoredDirs.begin(), kIgnoredDirs.end()};
  // Project-relative path prefixes; empty means the whole tree.
  std::vector<std::string> scope;
  // The most files the walk may find (0: no limit); a tree with more is
  // refused rather than indexed in part.
  std::size_t max_files = kDefaultMaxFiles;
};

struct WalkResult {
  // Paths relative to the root, each directory's entries in byte order.
  std::vector<fs::Path> files;
  std::uint64_t unreadable_dirs = 0;  // below the root, skipped
};

// The regular files below `root`. Fails when the root is no readable
// directory, and with an error whose sys_errno is E2BIG ("more than {}
// files below {}") when the tree holds more files than `max_files`.
Res<WalkResult> walk_source_tree(const fs::Path& root, const WalkOptions& options);

// Whether a project-relative path ("/" separators) lies in one of the
// scope entries: equal to the entry, or below it, once the entry is
// stripped of leading and trailing "/". An entry empty after stripping
// matches nothing.
bool path_in_scope(std::string_view path, const std::vector<std::string>& scope);

// A scope entry that could reach outside the root: one with a ".."
// component. None: every entry is acceptable.
std::optional<std::string> scope_entry_leaving_root(const std::vector<std::string>& scope);

// The records' `file` of a listed path: its text (bytes that are not UTF-8
// become U+FFFD) with every "\" made "/".
std::string file_text_of(const fs::Path& relative);

}  // namespace tamrow::code_index
