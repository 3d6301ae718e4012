#include "cli/grammar/cite_library_root.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "cite/config/workspace_config.hpp"
#include "paths/paths.hpp"

namespace tamrow::cli {
namespace {

namespace fs = std::filesystem;

// Whether `dir / name` marks a project: any kind of entry counts, a
// dangling link included, except the data root, which from the home
// directory is <home>/.tamrow and holds the global configuration: the walk
// passes over it and goes on above.
bool marks_project(const fs::path& dir, const char* name) {
  return tamrow::fs::link_exists(dir / name) && !paths::is_data_root(dir / name);
}

std::optional<fs::path> enclosing_project(const fs::path& start) {
  fs::path dir = start;
  while (true) {
    if (marks_project(dir, ".tamrow") || marks_project(dir, ".vorlane")) return dir;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

}  // namespace

Res<fs::path> find_cite_library_root(const std::optional<fs::path>& library, const fs::path& start) {
  if (library) return *library;
  if (auto project = enclosing_project(start)) {
    auto config = cite::config::load_workspace_config(*project);
    if (config) {
      if (auto root = cite::config::effective_library_path(config->library)) return *root;
    } else if (config.error().kind() != cite::CiteErrorKind::EntryNotFound) {
      // A project that has a configuration means its library; one that
      // cannot be read is an error, never a quiet switch to another
      // library. The message names the file and the reason.
      return fail(fmt::format("workspace config of {}: {}", project->string(), config.error().message()));
    }
  }
  return paths::resolve_library_root();
}

Res<fs::path> find_cite_library_root(const std::optional<fs::path>& library) {
  if (library) return *library;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return paths::resolve_library_root();
  return find_cite_library_root(library, cwd);
}

}  // namespace tamrow::cli
