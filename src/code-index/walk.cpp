/*
 * Lists the files of a project tree and judges paths against a request's scope. The walk collects
 * paths relative to the root, and `file_text_of` gives such a path the "/"-separated text that
 * `path_in_scope` compares. Scope does not narrow the walk itself, so files outside it still count
 * toward the file limit.
 */
#include "code-index/walk.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace tamrow::code_index {

Res<WalkResult> walk_source_tree(const fs::Path& root, const WalkOptions& options) {
  WalkResult result;
  fs::WalkOptions walk;
  walk.follow_symlinks = false;
  walk.include_directories = false;
  walk.skip_unreadable = true;
  walk.on_skip = [&](const Error&) { ++result.unreadable_dirs; };
  // Compares the directory's last component only, so an ignored name is pruned at whatever depth
  // it occurs.
  walk.descend = [&](const fs::WalkEntry& e) {
    const std::string name = text::from_utf8_lossy(e.path.filename().native());
    return std::find(options.ignored_dirs.begin(), options.ignored_dirs.end(), name) == options.ignored_dirs.end();
  };
  walk.max_entries = options.max_files;
  auto entries = fs::walk(root, walk);
  if (!entries) {
    // Only the limit error is reworded, to name the limit and the root; others pass through
    // unchanged.
    if (entries.error().sys_errno() == E2BIG)
      return tl::unexpected(Error(fmt::format("more than {} files below {}", options.max_files, root.string()), E2BIG));
    return tl::unexpected(std::move(entries.error()));
  }
  for (auto& e : *entries)
    if (e.type == fs::EntryType::File && !e.is_symlink) result.files.push_back(std::move(e.relative));
  return result;
}

bool path_in_scope(std::string_view path, const std::vector<std::string>& scope) {
  for (const auto& raw : scope) {
    std::string_view entry = raw;
    while (!entry.empty() && entry.front() == '/') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (path == entry) return true;
    // The "/" test keeps to whole components: "src/code" takes in "src/code/a.rs" but not
    // "src/code-index/a.rs".
    if (path.size() > entry.size() && path.starts_with(entry) && path[entry.size()] == '/') return true;
  }
  return false;
}

std::optional<std::string> scope_entry_leaving_root(const std::vector<std::string>& scope) {
  for (const auto& entry : scope) {
    std::string_view rest = entry;
    while (true) {
      const auto cut = rest.find_first_of("/\\");
      // Whole components are compared, so "a/../b" is returned but "..a/b" is not. On the last
      // component `cut` is npos and `substr` takes all that remains.
      if (rest.substr(0, cut) == "..") return entry;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return std::nullopt;
}

std::string file_text_of(const fs::Path& relative) {
  std::string out = text::from_utf8_lossy(relative.native());
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace tamrow::code_index
