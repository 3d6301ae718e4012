/*
 * Holds the per-project configuration: its defaults, its TOML form in both directions, and the
 * lookup of the library directory. Loading finds the workspace directory, turns down one that is
 * really the data root, and reads the document through the records below. Rendering lists the same
 * keys by hand, so a field added to a section has to be added to its record and to
 * render_workspace_config alike. The functions keep no configuration between calls.
 */
#include "cite/config/workspace_config.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/toml_read.hpp"
#include "base/toml_write.hpp"
#include "cite/config/file_text.hpp"
#include "paths/paths.hpp"

namespace tamrow::cite::config {

namespace {

// Built on first use rather than at start-up: most runs of the program
// never read these files.
struct WorkspaceRecords {
  const toml::Record<LibrarySection> kLibrary{
      "struct LibrarySection",
      {
          toml::req("path", &LibrarySection::path, toml::read_string),
          toml::dflt("auto_push_agent_finds_to_zotero", &LibrarySection::auto_push_agent_finds_to_zotero,
                     toml::read_bool),
      }};

  const toml::Record<ZoteroSection> kZotero{
      "struct ZoteroSection",
      {
          toml::dflt("enabled", &ZoteroSection::enabled, toml::read_bool),
          toml::dflt("api_key_env", &ZoteroSection::api_key_env, toml::read_string),
          toml::dflt("user_id_env", &ZoteroSection::user_id_env, toml::read_string),
          toml::dflt("collection", &ZoteroSection::collection, toml::read_string),
      }};

  const toml::Record<AuditSection> kAudit{
      "struct AuditSection",
      {
          toml::req("required_sources", &AuditSection::required_sources, toml::seq_of(toml::read_string)),
          toml::req("freshness_window_days", &AuditSection::freshness_window_days, toml::read_u32),
      }};

  // The bibliography and the summaries are output of later commands, so their readers refuse an
  // absolute path. The literature and scan directories use the plain string reader and may be
  // absolute.
  const toml::Record<RenderSection> kRender{
      "struct RenderSection",
      {
          toml::req("bibliography_path", &RenderSection::bibliography_path,
                    detail::read_project_relative_path),
          toml::req("literature_dir", &RenderSection::literature_dir, toml::read_string),
          toml::req("summaries_dir", &RenderSection::summaries_dir, detail::read_project_relative_path),
          toml::dflt("scan_dir", &RenderSection::scan_dir, toml::read_string),
      }};

  // The five keys are required here even where a section's own keys all have defaults: an empty
  // [zotero] table is enough, but leaving the header out is an error. The section records are
  // declared first because they are passed on during construction.
  const toml::Record<WorkspaceConfig> kWorkspace{
      "struct WorkspaceConfig",
      {
          toml::req("schema_version", &WorkspaceConfig::schema_version, toml::read_u32),
          toml::req("library", &WorkspaceConfig::library, toml::record_of(kLibrary)),
          toml::req("zotero", &WorkspaceConfig::zotero, toml::record_of(kZotero)),
          toml::req("audit", &WorkspaceConfig::audit, toml::record_of(kAudit)),
          toml::req("render", &WorkspaceConfig::render, toml::record_of(kRender)),
      }};
};

const WorkspaceRecords& workspace_records() {
  static const WorkspaceRecords r;
  return r;
}

}  // namespace

// Fills in the fields named here; the others, such as the whole Zotero section, keep the initial
// values of their struct. The output paths must stay relative, or a document rendered from these
// defaults would be refused on loading.
WorkspaceConfig default_workspace_config() {
  WorkspaceConfig c;
  c.schema_version = 1;
  c.library.path = "~/.tamrow/library";
  c.audit.required_sources = {"crossref"};
  c.audit.freshness_window_days = 90;
  c.render.bibliography_path = "latex/shared/bibliography.bib";
  c.render.literature_dir = "literature";
  c.render.summaries_dir = "summaries";
  c.render.scan_dir = "latex";
  return c;
}

// Writes each section even when it holds nothing but defaults, because the loader requires all the
// section tables to be present.
CiteResult<std::string> render_workspace_config(const WorkspaceConfig& c) {
  toml::Table library;
  library.set("path", c.library.path)
      .set("auto_push_agent_finds_to_zotero", c.library.auto_push_agent_finds_to_zotero);
  toml::Table zotero;
  zotero.set("enabled", c.zotero.enabled)
      .set("api_key_env", c.zotero.api_key_env)
      .set("user_id_env", c.zotero.user_id_env)
      .set("collection", c.zotero.collection);
  toml::Array sources;
  for (const auto& s : c.audit.required_sources) sources.emplace_back(s);
  toml::Table audit;
  audit.set("required_sources", std::move(sources))
      .set("freshness_window_days", c.audit.freshness_window_days);
  toml::Table render;
  render.set("bibliography_path", c.render.bibliography_path)
      .set("literature_dir", c.render.literature_dir)
      .set("summaries_dir", c.render.summaries_dir)
      .set("scan_dir", c.render.scan_dir);
  toml::Table root;
  root.set("schema_version", c.schema_version)
      .set("library", std::move(library))
      .set("zotero", std::move(zotero))
      .set("audit", std::move(audit))
      .set("render", std::move(render));
  return toml::to_toml(root);
}

// Unlike the global configuration, a missing file is an error here and nothing is created in its
// place. A directory that turns out to be the data root gives the same EntryNotFound, so a caller
// cannot tell the two cases apart.
CiteResult<WorkspaceConfig> load_workspace_config(const std::filesystem::path& project_dir) {
  const auto dir = paths::resolve_workspace_dir(project_dir);
  const auto path = dir / "config.toml";
  // The data root's config.toml is the global configuration (from the home
  // directory, <home>/.tamrow is both): the directory holds no project's.
  if (!fs::path_exists(path) || paths::is_data_root(dir))
    return cite_fail(cite_error::EntryNotFound{
        ".tamrow/config.toml in " + fs::display(project_dir)});
  auto text = detail::read_utf8(path);
  if (!text) return cite_fail(std::move(text.error()));
  auto cfg = toml::read_document(*text, [](const toml::Value& root) {
    return toml::read_record(root, workspace_records().kWorkspace);
  });
  if (!cfg) return cite_fail(CiteError::toml_parse(path, cfg.error().render()));
  return std::move(*cfg);
}

std::optional<std::filesystem::path> effective_library_path(const LibrarySection& library) {
  // A view into library.path, not a copy; the results below are therefore built from fresh
  // strings. A path of blanks alone trims to nothing and counts as not set.
  const std::string_view trimmed = text::trim(library.path);
  if (trimmed.empty()) return std::nullopt;
  // Only a leading "~/" is expanded; "~" alone and "~name/x" are kept as literal text. Asking for
  // two characters of a shorter text is fine, since substr cuts the count to what is there.
  if (trimmed.substr(0, 2) == "~/") {
    // Both characters are dropped, because joining a part that begins with "/" would replace the
    // home directory instead of extending it. With home "/home/u", "~/.tamrow/library" gives
    // "/home/u/.tamrow/library". If no home directory is found, the text is returned below with
    // its "~" in place.
    if (auto home = paths::home_dir()) return *home / std::string(trimmed.substr(2));
  }
  return std::filesystem::path(std::string(trimmed));
}

}  // namespace tamrow::cite::config
