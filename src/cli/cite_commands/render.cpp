// `cite render`: the project's bibliography file and one summary note per
// library entry, at the paths the project's configuration names.

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cite/ingest/summary.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/render/bibtex_entry.hpp"
#include "cite/render/summaries.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/project_works.hpp"
#include "cli/support/interrupt.hpp"
#include "cli/support/progress.hpp"
#include "ml/embedder_select.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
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

// Replacing `bib` loses nothing only when render wrote it or it is empty.
CmdStatus check_replaceable(const Path& bib) {
  if (!fs::path_exists(bib)) return {};
  auto old = fs::read_regular_file(bib, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
  if (!old) return tl::unexpected(plain(fmt::format("render bib: {}", old.error().message())));
  if (old->empty() || old->starts_with(kRenderedBibHeader)) return {};
  return tl::unexpected(plain(
      fmt::format("render bib: {} exists and was not written by `cite render`; refusing to replace it "
                  "(move it away or configure another bibliography path)",
                  bib.string())));
}

// Whether the render embeds each summary as it writes it: TAMROW_EMBED_ON_RENDER
// (else its legacy twin) switched on.
bool embed_on_render(const output::EnvLookup& env) {
  auto value = env("TAMROW_EMBED_ON_RENDER");
  if (!value || value->empty() || !text::is_valid_utf8(*value)) value = env("VORLANE_EMBED_ON_RENDER");
  return paths::env_flag_enabled(value);
}

// From this many entries on, a render on a terminal shows its progress.
constexpr std::size_t kProgressFrom = 300;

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

  // From the home directory the project's .tamrow/ is the data root, whose
  // config.toml is the global configuration: no project configuration is
  // read from it or written into it.
  if (const Path workspace = paths::resolve_workspace_dir(project); paths::is_data_root(workspace))
    return tl::unexpected(coded(
        errors::CodedKind::InvalidArgument,
        fmt::format("render: {} is not a project: its .tamrow/ ({}) is tamrow's data root, which holds the "
                    "global configuration; run render in the project's directory or name it with --project",
                    fs::display(project), fs::display(workspace))));
  auto places = project_places(project, library);
  if (!places) return tl::unexpected(places.error());
  const Path& bib_path = places->bib_path;
  const Path& summaries = places->summaries;
  const Path& scan = places->scan;
  const Path boundary = write_boundary(project);
  if (auto r = check_inside(bib_path, boundary); !r) return r;
  if (auto r = check_inside(summaries, boundary); !r) return r;
  // Without its LaTeX root the paper's citations cannot be read: rendering
  // then would fill the paper with the whole library.
  if (!fs::is_dir(scan)) return tl::unexpected(missing_latex_root(scan, "cite render"));

  // Embedding writes the stamps back into the entries, so it holds the
  // library lock as `cite embed` does; the model is loaded before anything
  // is written. Otherwise the library is only read (entry files are
  // replaced whole): no lock.
  std::optional<LockedLibrary> locked;
  std::shared_ptr<ml::Embedder> embedder;
  if (embed_on_render(io.env)) {
    auto lib = wait_for_locked_library(library, io);
    if (!lib) return tl::unexpected(lib.error());
    locked.emplace(std::move(*lib));
    auto loaded = ml::embedder_from_env();
    if (!loaded) {
      const auto* d = loaded.error().as<ml::worker_error::Download>();
      return tl::unexpected(errors::model_fetch_failure("bge load", loaded.error().message(),
                                                        d && d->transport ? &*d->transport : nullptr));
    }
    embedder = std::move(*loaded);
  }

  auto keys = cite::list_entry_keys(library);
  if (!keys) return tl::unexpected(cite_failure("list", keys.error()));
  auto works = find_project_works(library, scan, bib_path, *keys);
  if (!works) return tl::unexpected(works.error());
  // The bibliography holds the works the project's sources cite; a project
  // without sources (none yet under the scan directory) gets every entry.
  // Each work: its entry's key, and the key the sources cite it by.
  const bool every_entry = works->sources.empty();
  std::vector<std::pair<std::string, std::string>> wanted;
  if (every_entry) {
    for (const auto& k : *keys) wanted.emplace_back(k, k);
  } else {
    wanted = std::move(works->found);
  }
  const std::vector<std::string>& missing = works->missing;

  // A long render shows how far it is on a terminal, and Ctrl-C stops it
  // between two entries with what it has written: the bibliography and each
  // summary are written whole, old or new.
  support::Progress progress("render", wanted.size(), io.progress && wanted.size() >= kProgressFrom);
  std::optional<support::InterruptWatch> watch;
  if (io.watch_interrupts) watch.emplace();
  const auto interrupted = [&] { return io.interrupted && io.interrupted(); };

  std::string bib(kRenderedBibHeader);
  std::vector<cite::Entry> entries;
  std::vector<Path> notes;
  std::set<std::string> noted;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (interrupted()) {
      progress.finish(fmt::format("interrupted after reading {} of {} entries", i, wanted.size()));
      end_interrupted(fmt::format("interrupted after reading {} of the {} entries for {}: nothing written; run the "
                                  "same command again to render them\n",
                                  i, wanted.size(), bib_path.string()));
    }
    progress.step();
    const auto& [key, cited_as] = wanted[i];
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
  // A cited `@set` is written after its members, as the paper's own .bib
  // has it, so biblatex groups them under the key the sources cite.
  if (!every_entry)
    for (const auto& [key, members] : works->sets) {
      bib += "\n";
      bib += cite::render_bibtex_set(key, members);
    }
  if (auto r = check_replaceable(bib_path); !r) return r;
  if (auto d = fs::create_dirs(bib_path.parent_path()); !d)
    return tl::unexpected(cite_failure("render bib", d.error()));
  if (auto w = fs::write_file_atomic(bib_path, bib); !w)
    return tl::unexpected(cite_failure("render bib", w.error()));
  if (auto d = fs::create_dirs(summaries); !d)
    return tl::unexpected(cite_failure("render summary", d.error()));
  progress.phase("render (summaries)", entries.size());
  std::size_t embedded = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (interrupted()) {
      progress.finish(fmt::format("interrupted after {} of {} summaries", i, entries.size()));
      end_interrupted(fmt::format(
          "interrupted after {} of the {} summaries in {}{}: the bibliography {} is written whole and what is "
          "rendered is kept; run the same command again to go on\n",
          i, entries.size(), summaries.string(), embedder ? fmt::format(" ({} embedded)", embedded) : "",
          bib_path.string()));
    }
    progress.step();
    cite::Entry& entry = entries[i];
    if (!embedder) {
      if (auto r = cite::render_entry_summary(entry, notes[i]); !r)
        return tl::unexpected(cite_failure(fmt::format("render summary {}", entry.key), r.error()));
      continue;
    }
    auto stamp = cite::ingest::render_and_embed_entry_summary(library, entry, notes[i], *embedder);
    if (!stamp) return tl::unexpected(cite_failure(fmt::format("render+embed {}", entry.key), stamp.error()));
    if (*stamp == entry.embeddings) continue;
    entry.embeddings = std::move(*stamp);
    if (auto w = cite::write_entry(library, entry); !w)
      return tl::unexpected(cite_failure(fmt::format("write {}", entry.key), w.error()));
    ++embedded;
  }
  // The configuration is written down once the render it describes is.
  if (auto w = write_project_config(project, *places); !w) return w;
  progress.finish(fmt::format("{} entries, {} summaries", wanted.size(), entries.size()));

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    w.key("bibliography").string(bib_path.string());
    if (embedder) w.key("embedded").unsigned_integer(embedded);
    w.key("entries").unsigned_integer(entries.size());
    w.key("missing").begin_array();
    for (const auto& k : missing) w.string(k);
    w.end_array();
    w.key("sources").unsigned_integer(works->sources.size());
    w.key("summaries_dir").string(summaries.string());
    w.end_object();
    out = envelope_with_data("cite.render", data, io.deterministic);
  } else {
    out = fmt::format("rendered {} entries to {}\nsummaries in {}\n", entries.size(), bib_path.string(),
                      summaries.string());
    if (embedder) out += fmt::format("embedded {} summaries ({} already current)\n", embedded, entries.size() - embedded);
    if (every_entry)
      out += fmt::format("no LaTeX sources under {}: every library entry rendered\n", scan.string());
    else
      out += fmt::format("the works cited in {} .tex files under {}\n", works->sources.size(), scan.string());
    if (!missing.empty()) out += fmt::format("cited but not in the library: {}\n", fmt::join(missing, ", "));
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
