// `cite render`: the project's bibliography file and one summary note per
// library entry, at the paths the project's configuration names.

#include "base/files.hpp"
#include "base/json.hpp"
#include "cite/config/project_meta.hpp"
#include "cite/config/workspace_config.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/render/bibtex_entry.hpp"
#include "cite/render/summaries.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tamrow::cli::cite_cmd {

CmdStatus run_cite_render(const Path& library, const args::cite::Render& a, const CiteIo& io) {
  Path project;
  if (a.project) {
    project = *a.project;
  } else {
    std::error_code ec;
    project = std::filesystem::current_path(ec);
    if (ec) return tl::unexpected(plain(fmt::format("current directory: {}", ec.message())));
  }

  auto config = cite::config::load_workspace_config(project);
  if (!config && config.error().kind() == cite::CiteErrorKind::EntryNotFound) {
    // A project without configuration gets the defaults, written down so
    // the user sees where the files went and can move them. It names the
    // library rendered from: the default library path would quietly send
    // the project's later commands to another library.
    auto defaults = cite::config::default_workspace_config();
    std::error_code ec;
    const Path absolute = std::filesystem::absolute(library, ec);
    defaults.library.path = (ec ? library : absolute).string();
    auto text = cite::config::render_workspace_config(defaults);
    if (!text) return tl::unexpected(plain(fmt::format("workspace config: {}", text.error().message())));
    const Path file = paths::resolve_workspace_dir(project) / "config.toml";
    if (auto d = fs::create_dirs(file.parent_path()); !d)
      return tl::unexpected(plain(fmt::format("workspace config: {}", d.error().message())));
    if (auto w = fs::write_file_atomic(file, *text); !w)
      return tl::unexpected(plain(fmt::format("workspace config: {}", w.error().message())));
    config = cite::config::load_workspace_config(project);
  }
  if (!config) return tl::unexpected(plain(fmt::format("workspace config: {}", config.error().message())));
  auto meta = cite::config::load_project_meta(project);
  if (!meta) return tl::unexpected(plain(fmt::format("project-meta config (.tamrow.toml): {}", meta.error().message())));

  std::string bib_rel = config->render.bibliography_path;
  if (*meta && (*meta)->citation_audit.bibliography) bib_rel = *(*meta)->citation_audit.bibliography;
  const Path bib_path = project / bib_rel;
  const Path summaries = project / config->render.summaries_dir;

  auto lib = open_locked_library(library);
  if (!lib) return tl::unexpected(lib.error());
  auto keys = cite::list_entry_keys(library);
  if (!keys) return tl::unexpected(plain(fmt::format("list entries: {}", keys.error().message())));

  std::string bib;
  std::vector<cite::Entry> entries;
  for (const auto& key : *keys) {
    auto e = cite::load_entry(library, key);
    if (!e) return tl::unexpected(plain(fmt::format("load {}: {}", key, e.error().message())));
    if (!bib.empty()) bib += "\n";
    bib += cite::render_bibtex_entry(*e);
    entries.push_back(std::move(*e));
  }
  if (auto d = fs::create_dirs(bib_path.parent_path()); !d)
    return tl::unexpected(plain(fmt::format("render bib: {}", d.error().message())));
  if (auto w = fs::write_file_atomic(bib_path, bib); !w)
    return tl::unexpected(plain(fmt::format("render bib: {}", w.error().message())));
  if (auto d = fs::create_dirs(summaries); !d)
    return tl::unexpected(plain(fmt::format("render summary: {}", d.error().message())));
  for (const auto& e : entries) {
    if (auto r = cite::render_entry_summary(e, summaries / (e.key + ".md")); !r)
      return tl::unexpected(plain(fmt::format("render summary {}: {}", e.key, r.error().message())));
  }

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    w.key("bibliography").string(bib_path.string());
    w.key("entries").unsigned_integer(entries.size());
    w.key("summaries_dir").string(summaries.string());
    w.end_object();
    out = envelope_with_data("cite.render", data, io.deterministic);
  } else {
    out = fmt::format("rendered {} entries to {}\nsummaries in {}\n", entries.size(), bib_path.string(),
                      summaries.string());
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
