// `cite render`: the project's bibliography file and one summary note per
// library entry, at the paths the project's configuration names.

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cite/config/project_meta.hpp"
#include "cite/config/workspace_config.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/render/bibtex_entry.hpp"
#include "cite/render/summaries.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "check/citation_check.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "latex-bridge/bib_discovery.hpp"
#include "latex-bridge/citations.hpp"
#include "latex-bridge/project.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

namespace tamrow::cli::cite_cmd {

namespace {

// The tree a project's render may write into: the version-controlled work
// tree that holds the project (a monorepo keeps its shared bibliography
// beside its projects), else the project directory itself. Links resolved.
Path write_boundary(const Path& project) {
  std::error_code ec;
  const Path dir = std::filesystem::weakly_canonical(std::filesystem::absolute(project, ec), ec);
  for (Path d = dir; !d.empty(); d = d.parent_path()) {
    if (fs::link_exists(d / ".git")) return d;
    if (d.parent_path() == d) break;
  }
  return dir;
}

// The configured paths are the project's to choose, but a cloned
// repository must not make render write anywhere else: the target, its
// links resolved, must lie inside the boundary.
CmdStatus check_inside(const Path& target, const Path& boundary) {
  std::error_code ec;
  // A final link is followed by hand: one whose target does not exist yet
  // is left unresolved by weakly_canonical, yet a write through it lands
  // at that target.
  Path followed = std::filesystem::absolute(target, ec);
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(followed, ec); ++hops) {
    const Path to = std::filesystem::read_symlink(followed, ec);
    if (ec) break;
    followed = to.is_absolute() ? to : followed.parent_path() / to;
  }
  const Path resolved = std::filesystem::weakly_canonical(followed, ec);
  const Path rel = resolved.lexically_relative(boundary);
  if (ec || rel.empty() || *rel.begin() == "..")
    return tl::unexpected(coded(errors::CodedKind::PathOutsideWorkspace,
                                fmt::format("render: {} resolves to {}, outside {}", target.string(),
                                            resolved.string(), boundary.string())));
  return {};
}

// The first line of every bibliography render writes. BibTeX ignores text
// outside entries, and the line tells a file render may replace from one
// it must not (a manuscript, a hand-kept .bib) when a path is misconfigured.
constexpr std::string_view kBibHeader =
    "% Written by `tamrow cite render` from the citation library; edits here are replaced.\n";

// Replacing `bib` loses nothing only when render wrote it or it is empty.
CmdStatus check_replaceable(const Path& bib) {
  if (!fs::path_exists(bib)) return {};
  auto old = fs::read_file(bib);
  if (!old) return tl::unexpected(plain(fmt::format("render bib: {}", old.error().message())));
  if (old->empty() || old->starts_with(kBibHeader)) return {};
  return tl::unexpected(plain(
      fmt::format("render bib: {} exists and was not written by `cite render`; refusing to replace it "
                  "(move it away or configure another bibliography path)",
                  bib.string())));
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

// The keys the sources cite, and whether one of them cites every entry
// (`\nocite{*}`).
struct CitedKeys {
  std::set<std::string> keys;
  bool all = false;
};

CitedKeys cited_keys(const std::vector<Path>& sources) {
  CitedKeys out;
  for (const auto& f : sources) {
    auto bytes = fs::read_file(f);
    if (!bytes) continue;
    const std::string text = text::from_utf8_lossy(*bytes);
    for (const auto& o : latex_bridge::collect_cite_occurrences(text, f.string())) {
      for (const auto& k : o.keys) {
        if (k == "*") out.all = true;
        else out.keys.insert(k);
      }
    }
  }
  return out;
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

// The entries that `keys` stand for in the bibliographies of the main
// files below `scan`, as check-project resolves them; a bibliography that
// cannot be read resolves nothing.
std::map<std::string, std::string> works_through_bibliographies(const Path& scan, const std::vector<std::string>& keys,
                                                                const Path& library) {
  std::map<std::string, std::string> out;
  auto mains = check::find_main_tex_files(scan);
  if (!mains) return out;
  std::set<Path> read;
  for (const auto& main : *mains) {
    auto bib = latex_bridge::choose_bibliography(main);
    if (!bib || !read.insert(bib->lexically_normal()).second) continue;
    if (auto found = check::library_entries_of_bib_keys(*bib, keys, library))
      out.insert(found->begin(), found->end());
  }
  return out;
}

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

}  // namespace

CmdStatus run_cite_render(const Path& library, const args::cite::Render& a, const CiteIo& io) {
  Path project;
  if (a.project) {
    project = *a.project;
    // The bibliography goes into a project that exists; a mistyped path
    // is refused, not made.
    if (!fs::is_dir(project))
      return tl::unexpected(coded(errors::CodedKind::DirectoryNotFound,
                                  fmt::format("no project at {}: not a directory", fs::display(project))));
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
    // A paper kept elsewhere than latex/ (TAMROW_LATEX_ROOT) is scanned and
    // gets its bibliography where `check` and `materialize` read it.
    if (auto root = latex_root_within(project)) {
      defaults.render.scan_dir = root->string();
      defaults.render.bibliography_path = (*root / "shared" / "bibliography.bib").lexically_normal().string();
    }
    auto text = cite::config::render_workspace_config(defaults);
    if (!text) return tl::unexpected(cite_failure("workspace config", text.error()));
    const Path file = paths::resolve_workspace_dir(project) / "config.toml";
    if (auto d = fs::create_dirs(file.parent_path()); !d)
      return tl::unexpected(cite_failure("workspace config", d.error()));
    if (auto w = fs::write_file_atomic(file, *text); !w)
      return tl::unexpected(cite_failure("workspace config", w.error()));
    config = cite::config::load_workspace_config(project);
  }
  if (!config) return tl::unexpected(cite_failure("workspace config", config.error()));
  // A configuration that holds the default places (as an earlier render
  // wrote it before the variable was set) follows TAMROW_LATEX_ROOT, as
  // `check` and `materialize` do; places the user chose stay.
  if (auto root = latex_root_within(project)) {
    const auto defaults = cite::config::default_workspace_config();
    if (config->render.scan_dir == defaults.render.scan_dir) {
      config->render.scan_dir = root->string();
      if (config->render.bibliography_path == defaults.render.bibliography_path)
        config->render.bibliography_path = (*root / "shared" / "bibliography.bib").lexically_normal().string();
    }
  }
  auto meta = cite::config::load_project_meta(project);
  if (!meta) return tl::unexpected(cite_failure("project-meta config (.tamrow.toml)", meta.error()));

  std::string bib_rel = config->render.bibliography_path;
  if (*meta && (*meta)->citation_audit.bibliography) bib_rel = *(*meta)->citation_audit.bibliography;
  const Path bib_path = project / bib_rel;
  const Path summaries = project / config->render.summaries_dir;
  const Path boundary = write_boundary(project);
  if (auto r = check_inside(bib_path, boundary); !r) return r;
  if (auto r = check_inside(summaries, boundary); !r) return r;

  // The bibliography holds the works the project's sources cite; a project
  // without sources (none yet under the scan directory) gets every entry.
  const Path scan = (project / config->render.scan_dir).lexically_normal();
  const bool scan_missing = !fs::is_dir(scan);  // before the bibliography is written below it
  const std::vector<Path> sources = collect_tex_files(scan);
  const CitedKeys cited = cited_keys(sources);
  const bool every_entry = sources.empty() || cited.all;

  // The library is only read (entry files are replaced whole): no lock.
  auto keys = cite::list_entry_keys(library);
  if (!keys) return tl::unexpected(cite_failure("list", keys.error()));
  // Each work to render: its entry's key, and the key the sources cite it
  // by. A paper imported with `cite init --from` cites its works by the
  // keys of its own .bib, which the library filed under keys of its own:
  // such a work is found by the record it was imported from, and rendered
  // under the key the sources use.
  std::vector<std::pair<std::string, std::string>> wanted;  // entry key, key cited
  std::vector<std::string> missing;
  if (every_entry) {
    for (const auto& k : *keys) wanted.emplace_back(k, k);
  } else {
    std::optional<std::map<std::string, std::string>> imported;     // bib key -> entry key
    std::optional<std::map<std::string, std::string>> through_bib;  // cited key -> entry key
    for (const auto& k : cited.keys) {
      if (std::binary_search(keys->begin(), keys->end(), k)) {
        wanted.emplace_back(k, k);
        continue;
      }
      if (!imported) imported = imported_bib_keys(library, *keys);
      if (auto found = imported->find(k); found != imported->end()) {
        wanted.emplace_back(found->second, k);
        continue;
      }
      // A record the import found already held (a duplicate under another
      // key) is the work check-project finds through the paper's .bib.
      if (!through_bib)
        through_bib = works_through_bibliographies(
            scan, std::vector<std::string>(cited.keys.begin(), cited.keys.end()), library);
      if (auto found = through_bib->find(k); found != through_bib->end())
        wanted.emplace_back(found->second, k);
      else
        missing.push_back(k);
    }
  }

  std::string bib(kBibHeader);
  std::vector<cite::Entry> entries;
  std::vector<Path> notes;
  std::set<std::string> noted;
  for (const auto& [key, cited_as] : wanted) {
    auto e = cite::load_entry(library, key);
    if (!e) return tl::unexpected(cite_failure(fmt::format("read {}", key), e.error()));
    cite::Entry shown = *e;
    shown.key = cited_as;
    bib += "\n";
    bib += cite::render_bibtex_entry(shown);
    if (!noted.insert(e->key).second) continue;  // one note per entry
    // The key names a file here: it passes the check every key-named path
    // does, and a note that is a link must not lead out of the project.
    auto note = cite::key_file_path(summaries, e->key, ".md");
    if (!note) return tl::unexpected(cite_failure(fmt::format("render summary {}", e->key), note.error()));
    if (auto r = check_inside(*note, boundary); !r) return r;
    entries.push_back(std::move(*e));
    notes.push_back(std::move(*note));
  }
  if (auto r = check_replaceable(bib_path); !r) return r;
  if (auto d = fs::create_dirs(bib_path.parent_path()); !d)
    return tl::unexpected(cite_failure("render bib", d.error()));
  if (auto w = fs::write_file_atomic(bib_path, bib); !w)
    return tl::unexpected(cite_failure("render bib", w.error()));
  if (auto d = fs::create_dirs(summaries); !d)
    return tl::unexpected(cite_failure("render summary", d.error()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto r = cite::render_entry_summary(entries[i], notes[i]); !r)
      return tl::unexpected(cite_failure(fmt::format("render summary {}", entries[i].key), r.error()));
  }

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    w.key("bibliography").string(bib_path.string());
    w.key("entries").unsigned_integer(entries.size());
    w.key("missing").begin_array();
    for (const auto& k : missing) w.string(k);
    w.end_array();
    w.key("sources").unsigned_integer(sources.size());
    w.key("summaries_dir").string(summaries.string());
    w.end_object();
    out = envelope_with_data("cite.render", data, io.deterministic);
  } else {
    out = fmt::format("rendered {} entries to {}\nsummaries in {}\n", entries.size(), bib_path.string(),
                      summaries.string());
    if (sources.empty()) {
      out += fmt::format("no LaTeX sources under {}: every library entry rendered\n", scan.string());
      if (scan_missing)
        out += fmt::format("{} does not exist; for a paper whose .tex files sit at the top of its folder, run "
                           "`TAMROW_LATEX_ROOT=. tamrow cite render --project .`\n",
                           scan.string());
    }
    else
      out += fmt::format("{} cited in {} .tex files under {}\n", cited.all ? "every entry" : "the works",
                         sources.size(), scan.string());
    if (!missing.empty()) out += fmt::format("cited but not in the library: {}\n", fmt::join(missing, ", "));
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
