#pragma once
// A project's own .tamrow.toml: where its bibliography is rendered and where
// its Lean formalization lives. Read from one directory only (never its
// parents); the system never writes it.

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tamrow::cite::config {

struct CitationAuditSection {
  // Relative to the project directory; an empty text is a set value.
  std::optional<std::string> bibliography;
  friend bool operator==(const CitationAuditSection&, const CitationAuditSection&) = default;
};

struct FormalizeSection {
  // Relative to the current directory, or absolute.
  std::optional<std::string> lean_root;
  friend bool operator==(const FormalizeSection&, const FormalizeSection&) = default;
};

struct ProjectMeta {
  CitationAuditSection citation_audit;
  FormalizeSection formalize;
  friend bool operator==(const ProjectMeta&, const ProjectMeta&) = default;
};

// The metadata of `dir` after taking over a legacy .vorlane.toml; none when
// there is no file. Errors are plain messages, "read {path}: {cause}" or
// "parse {path}: {TOML report}". A `bibliography` that is absolute or
// climbs out of the project with ".." is a parse error.
Res<std::optional<ProjectMeta>> load_project_meta(const std::filesystem::path& dir);

}  // namespace tamrow::cite::config
