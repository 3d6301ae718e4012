#pragma once
// A project's .tamrow/config.toml: where its citation library lives, its
// Zotero link, its audit settings and where rendered output goes. Strict:
// every required key must be there and every value must have its type.

#include "cite/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::cite::config {

struct LibrarySection {
  std::string path;  // as written; see effective_library_path
  bool auto_push_agent_finds_to_zotero = false;
  friend bool operator==(const LibrarySection&, const LibrarySection&) = default;
};

struct ZoteroSection {
  bool enabled = false;
  std::string api_key_env = "ZOTERO_API_KEY";
  std::string user_id_env = "ZOTERO_USER_ID";
  std::string collection;
  friend bool operator==(const ZoteroSection&, const ZoteroSection&) = default;
};

struct AuditSection {
  std::vector<std::string> required_sources;
  std::uint32_t freshness_window_days = 0;
  friend bool operator==(const AuditSection&, const AuditSection&) = default;
};

struct RenderSection {
  // The two paths `cite render` writes to are refused on reading when they
  // are absolute or climb out of the project with "..".
  std::string bibliography_path;
  std::string literature_dir;
  std::string summaries_dir;
  std::string scan_dir = "latex";
  friend bool operator==(const RenderSection&, const RenderSection&) = default;
};

struct WorkspaceConfig {
  std::uint32_t schema_version = 1;
  LibrarySection library;
  ZoteroSection zotero;
  AuditSection audit;
  RenderSection render;
  friend bool operator==(const WorkspaceConfig&, const WorkspaceConfig&) = default;
};

// What `cite render` writes for a project that has no configuration.
WorkspaceConfig default_workspace_config();
CiteResult<std::string> render_workspace_config(const WorkspaceConfig& config);

// Reads <workspace dir>/config.toml of `project_dir` (the workspace directory
// as resolve_workspace_dir picks it). No file, or a workspace directory that
// is the data root (paths::is_data_root): EntryNotFound
// ".tamrow/config.toml in <project_dir>"; unreadable: Io; invalid: TomlParse.
CiteResult<WorkspaceConfig> load_workspace_config(const std::filesystem::path& project_dir);

// The library root that `path` in [library] names: trimmed; none when blank;
// a leading "~/" stands for the home directory when there is one.
std::optional<std::filesystem::path> effective_library_path(const LibrarySection& library);

}  // namespace tamrow::cite::config
