/*
 * Loads the optional settings file that belongs to one project directory. A missing file is a
 * normal result, an empty optional, while an unreadable or malformed one is an error that names
 * the path.
 */
#include "cite/config/project_meta.hpp"

#include "base/files.hpp"
#include "base/toml_read.hpp"
#include "cite/config/file_text.hpp"
#include "paths/paths.hpp"

namespace tamrow::cite::config {

namespace {

const toml::Record<CitationAuditSection> kCitationAudit{
    "struct CitationAuditSection",
    {toml::opt("bibliography", &CitationAuditSection::bibliography, detail::read_project_relative_path)}};

const toml::Record<FormalizeSection> kFormalize{
    "struct FormalizeSection", {toml::opt("lean_root", &FormalizeSection::lean_root, toml::read_string)}};

// These records are namespace constants, initialised in the order they are defined in this file,
// so the two section records have to stay above this one.
const toml::Record<ProjectMeta> kProjectMeta{
    "struct ProjectMeta",
    {
        toml::dflt("citation_audit", &ProjectMeta::citation_audit, toml::record_of(kCitationAudit)),
        toml::dflt("formalize", &ProjectMeta::formalize, toml::record_of(kFormalize)),
    }};

}  // namespace

Res<std::optional<ProjectMeta>> load_project_meta(const std::filesystem::path& dir) {
  // Must run before the existence test, or a directory that holds just the legacy file would be
  // taken for one without settings.
  paths::migrate_legacy_project_files(dir);
  const auto path = dir / ".tamrow.toml";
  if (!fs::path_exists(path)) return std::optional<ProjectMeta>{};
  auto text = detail::read_utf8(path);
  if (!text) {
    const auto* io = text.error().as<cite_error::Io>();
    return failf("read {}: {}", fs::display(path), io ? io->message : text.error().message());
  }
  auto meta = toml::read_document(*text, [](const toml::Value& root) {
    return toml::read_record(root, kProjectMeta);
  });
  if (!meta) return failf("parse {}: {}", fs::display(path), meta.error().render());
  return std::optional<ProjectMeta>(std::move(*meta));
}

}  // namespace tamrow::cite::config
