#include "cli/cite_commands/project_works.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "check/citation_check.hpp"
#include "cite/config/project_meta.hpp"
#include "cite/library/entry_store.hpp"
#include "cli/cite_commands/failures.hpp"
#include "latex-bridge/bib_discovery.hpp"
#include "latex-bridge/citations.hpp"
#include "latex-bridge/project.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <system_error>

namespace tamrow::cli::cite_cmd {

namespace {

// The LaTeX root that TAMROW_LATEX_ROOT names for `project`, relative to
// the project, when it is set to another place than the default inside
// it; none otherwise (a root outside the project is not written into).
std::optional<Path> latex_root_within(const Path& project) {
  const char* env = std::getenv("TAMROW_LATEX_ROOT");
  if (env == nullptr || *env == '\0') return std::nullopt;
  std::error_code ec;
  const Path base = std::filesystem::weakly_canonical(std::filesystem::absolute(project, ec), ec);
  const Path root = std::filesystem::weakly_canonical(latex_bridge::resolve_latex_root(project), ec);
  if (ec) return std::nullopt;
  const Path rel = root.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

// The project's LaTeX sources: the regular files below `dir` (or `dir`
// itself) named with the extension "tex" exactly, sorted by path. Links
// below the root are not followed, and a directory that cannot be listed
// is passed over.
std::vector<Path> collect_tex_files(const Path& dir) {
  auto is_tex = [](const Path& p) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "tex") == 0;
  };
  std::vector<Path> out;
  std::error_code ec;
  if (std::filesystem::is_regular_file(dir, ec)) {
    if (is_tex(dir)) out.push_back(dir);
    return out;
  }
  if (!std::filesystem::is_directory(dir, ec)) return out;
  fs::WalkOptions opts;
  opts.include_directories = false;
  opts.skip_unreadable = true;
  auto entries = fs::walk(dir, opts);
  if (!entries) return out;
  for (auto& e : *entries) {
    if (e.type == fs::EntryType::File && !e.is_symlink && is_tex(e.path)) out.push_back(std::move(e.path));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The keys the sources cite, and whether one of them cites every record
// (`\nocite{*}`).
void read_cited_keys(const std::vector<Path>& sources, ProjectWorks& into) {
  for (const auto& f : sources) {
    auto bytes = fs::read_regular_file(f, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
    if (!bytes) continue;
    const std::string text = text::from_utf8_lossy(*bytes);
    for (const auto o : latex_bridge::collect_cite_occurrences(text, f.string())) {
      for (const auto k : o.keys) {
        if (k == "*") into.cites_all = true;
        else into.cited.emplace(k);
      }
    }
  }
}

// The entry each .bib record was imported as, by the record's key; of two
// records under one key, the first entry in key order. Entries that cannot
// be read are passed over.
std::map<std::string, std::string> imported_bib_keys(const Path& library, const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  for (const auto& e : cite::load_entries(library, keys))
    if (e && e->metadata.bib && !e->metadata.bib->key.empty()) out.emplace(e->metadata.bib->key, e->key);
  return out;
}

Path resolved(const Path& p) {
  std::error_code ec;
  const Path out = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : out;
}

// A file that render wrote: it lists the library's works, not the paper's.
bool written_by_render(const Path& bib) {
  auto text = fs::read_regular_file(bib, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
  return text && text->starts_with(kRenderedBibHeader);
}

// The bibliographies of the main files below `scan`: for each main, the
// one the citation check reads, then the others it declares; once each.
struct MainBibliographies {
  std::vector<Path> checked;   // the file the check chooses for each main
  std::vector<Path> declared;  // every declared file, render's own left out
};

MainBibliographies main_bibliographies(const Path& scan, const Path& own_bib) {
  MainBibliographies out;
  auto mains = check::find_main_tex_files(scan);
  if (!mains) return out;
  const Path own = resolved(own_bib);
  std::set<Path> checked, declared;
  for (const auto& main : *mains) {
    if (auto bib = latex_bridge::choose_bibliography(main); bib && checked.insert(resolved(*bib)).second)
      out.checked.push_back(*bib);
    for (auto& bib : latex_bridge::declared_bibliography_files(main)) {
      const Path at = resolved(bib);
      if (at == own || !declared.insert(at).second || written_by_render(bib)) continue;
      out.declared.push_back(std::move(bib));
    }
  }
  return out;
}

}  // namespace

Result<ProjectPlaces, CommandError> project_places(const Path& project, const Path& library) {
  ProjectPlaces out;
  auto config = cite::config::load_workspace_config(project);
  if (!config && config.error().kind() == cite::CiteErrorKind::EntryNotFound) {
    // A project without configuration gets the defaults, written down once
    // the render succeeded so the user sees where the files went and can
    // move them. They name the library rendered from: the default library
    // path would quietly send the project's later commands to another
    // library.
    auto defaults = cite::config::default_workspace_config();
    std::error_code ec;
    const Path absolute = std::filesystem::absolute(library, ec);
    defaults.library.path = (ec ? library : absolute).string();
    // A paper kept elsewhere than latex/ (TAMROW_LATEX_ROOT) is scanned and
    // gets its bibliography where `check` and `materialize` read it.
    if (auto root = latex_root_within(project)) {
      defaults.render.scan_dir = root->string();
      defaults.render.bibliography_path = (*root / "shared" / "bibliography.bib").lexically_normal().string();
    }
    config = std::move(defaults);
    out.config_is_new = true;
  }
  if (!config) return tl::unexpected(cite_failure("workspace config", config.error()));
  out.config = std::move(*config);
  // A configuration that holds the default places (as an earlier render
  // wrote it before the variable was set) follows TAMROW_LATEX_ROOT, as
  // `check` and `materialize` do; places the user chose stay.
  if (auto root = latex_root_within(project); root && !out.config_is_new) {
    const auto defaults = cite::config::default_workspace_config();
    if (out.config.render.scan_dir == defaults.render.scan_dir) {
      out.config.render.scan_dir = root->string();
      if (out.config.render.bibliography_path == defaults.render.bibliography_path)
        out.config.render.bibliography_path = (*root / "shared" / "bibliography.bib").lexically_normal().string();
    }
  }
  auto meta = cite::config::load_project_meta(project);
  if (!meta) return tl::unexpected(cite_failure("project-meta config (.tamrow.toml)", meta.error()));

  std::string bib_rel = out.config.render.bibliography_path;
  if (*meta && (*meta)->citation_audit.bibliography) bib_rel = *(*meta)->citation_audit.bibliography;
  out.bib_path = project / bib_rel;
  out.summaries = project / out.config.render.summaries_dir;
  out.scan = (project / out.config.render.scan_dir).lexically_normal();
  return out;
}

CmdStatus write_project_config(const Path& project, const ProjectPlaces& places) {
  if (!places.config_is_new) return {};
  auto text = cite::config::render_workspace_config(places.config);
  if (!text) return tl::unexpected(cite_failure("workspace config", text.error()));
  const Path file = paths::resolve_workspace_dir(project) / "config.toml";
  // The data root's config.toml is the global configuration, never a
  // project's to replace.
  if (paths::is_data_root(file.parent_path()))
    return tl::unexpected(coded(errors::CodedKind::InvalidArgument,
                                fmt::format("workspace config: {} is tamrow's data root, not a project's workspace",
                                            fs::display(file.parent_path()))));
  if (auto d = fs::create_dirs(file.parent_path()); !d) return tl::unexpected(cite_failure("workspace config", d.error()));
  if (auto w = fs::write_file_atomic(file, *text); !w) return tl::unexpected(cite_failure("workspace config", w.error()));
  return {};
}

CommandError missing_latex_root(const Path& scan, std::string_view command) {
  return coded(errors::CodedKind::DirectoryNotFound,
               fmt::format("no LaTeX sources at {}: not a directory; for a paper whose .tex files sit at the top of "
                           "its folder, run `TAMROW_LATEX_ROOT=. tamrow {} --project .`",
                           fs::display(scan), command));
}

Result<ProjectWorks, CommandError> find_project_works(const Path& library, const Path& scan, const Path& own_bib,
                                                      const std::vector<std::string>& entry_keys,
                                                      std::optional<std::map<std::string, std::string>> imported) {
  ProjectWorks out;
  out.sources = collect_tex_files(scan);
  read_cited_keys(out.sources, out);

  std::optional<MainBibliographies> bibs;
  if (out.cites_all) {
    // The paper's own records, under the keys it gives them; a declared
    // file that cannot be read is the run's failure, not a bibliography of
    // nothing. Its sets are cited too, and with them their members.
    bibs = main_bibliographies(scan, own_bib);
    for (const auto& bib : bibs->declared) {
      auto keys = check::bib_work_keys(bib);
      if (!keys) return tl::unexpected(CommandError(std::move(keys.error())));
      out.cited.insert(keys->begin(), keys->end());
      auto sets = check::bib_sets(bib);
      if (!sets) return tl::unexpected(CommandError(std::move(sets.error())));
      for (const auto& [key, members] : *sets) out.cited.insert(key);
    }
  }

  // A paper imported with `cite init --from` cites its works by the keys
  // of its own .bib, which the library filed under keys of its own: such a
  // work is found by the record it was imported from, and taken under the
  // key the sources use. A `@set` of the paper's .bib is no work: citing it
  // cites each of its members, found the same way.
  // `imported`: bib key -> entry key, read from the entry files when not given
  std::optional<std::map<std::string, std::string>> through_bib;  // cited key -> entry key
  std::map<std::string, std::vector<std::string>> sets;           // set key -> members
  auto direct = [&](const std::string& k) -> std::optional<std::string> {
    if (std::binary_search(entry_keys.begin(), entry_keys.end(), k)) return k;
    if (!imported) imported = imported_bib_keys(library, entry_keys);
    if (auto at = imported->find(k); at != imported->end()) return at->second;
    return std::nullopt;
  };
  // A record the import found already held (a duplicate under another
  // key) is the work check-project finds through the paper's .bib. A
  // bibliography that cannot be read resolves nothing.
  auto read_bibliographies = [&] {
    through_bib.emplace();
    if (!bibs) bibs = main_bibliographies(scan, own_bib);
    std::vector<Path> files = bibs->checked;
    files.insert(files.end(), bibs->declared.begin(), bibs->declared.end());
    std::set<Path> read;
    std::vector<Path> once;
    for (const auto& bib : files)
      if (read.insert(resolved(bib)).second) once.push_back(bib);
    // The first file holding a set decides its members, as the first
    // holding a record decides the work.
    for (const auto& bib : once)
      if (auto found = check::bib_sets(bib))
        for (auto& [key, members] : *found)
          if (out.cited.contains(key)) sets.emplace(key, std::move(members));
    std::set<std::string> all(out.cited.begin(), out.cited.end());
    for (const auto& [key, members] : sets) all.insert(members.begin(), members.end());
    const std::vector<std::string> keys(all.begin(), all.end());
    for (const auto& bib : once)
      if (auto found = check::library_entries_of_bib_keys(bib, keys, library))
        through_bib->insert(found->begin(), found->end());
  };
  auto find = [&](const std::string& k) -> std::optional<std::string> {
    if (auto at = direct(k)) return at;
    if (!through_bib) read_bibliographies();
    if (auto at = through_bib->find(k); at != through_bib->end()) return at->second;
    return std::nullopt;
  };
  std::map<std::string, bool> members_seen;  // member key -> found, for members of sets met before
  for (const auto& k : out.cited) {
    if (auto at = find(k)) {
      out.found.emplace_back(std::move(*at), k);
      continue;
    }
    const auto set = sets.find(k);
    if (set == sets.end()) {
      out.missing.push_back(k);
      continue;
    }
    std::vector<std::string> listed;
    for (const auto& member : set->second) {
      // A member cited on its own, or by a set before, is taken once.
      if (out.cited.contains(member)) {
        if (find(member)) listed.push_back(member);
        continue;
      }
      if (auto seen = members_seen.find(member); seen != members_seen.end()) {
        if (seen->second) listed.push_back(member);
        continue;
      }
      auto at = find(member);
      members_seen.emplace(member, at.has_value());
      if (at) {
        out.found.emplace_back(std::move(*at), member);
        listed.push_back(member);
      } else {
        out.missing.push_back(member);
      }
    }
    if (listed.empty()) out.missing.push_back(k);
    else out.sets.emplace_back(k, std::move(listed));
  }
  return out;
}

}  // namespace tamrow::cli::cite_cmd
