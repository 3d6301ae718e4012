#pragma once
// A paper's side of the library: where its configuration puts its sources,
// bibliography and summaries, and which library entries the keys its
// sources cite stand for. `cite render` writes from this and `cite status
// --project` counts it, so both find the same works.

#include "cite/config/workspace_config.hpp"
#include "cli/cite_commands/cite_commands.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::cli::cite_cmd {

// The first line of every bibliography render writes. BibTeX ignores text
// outside entries, and the line tells a file render may replace from one
// it must not (a manuscript, a hand-kept .bib) when a path is misconfigured.
inline constexpr std::string_view kRenderedBibHeader =
    "% Written by `tamrow cite render` from the citation library; edits here are replaced.\n";

// The project's render configuration and the places it names.
struct ProjectPlaces {
  cite::config::WorkspaceConfig config;
  // The configuration is the defaults, not yet written down: the project
  // has none of its own.
  bool config_is_new = false;
  Path bib_path;   // the bibliography render writes
  Path summaries;  // the summaries directory
  Path scan;       // the LaTeX root whose .tex files are read
};

// The project's configuration, or the defaults for a project without one
// (naming `library`, and following TAMROW_LATEX_ROOT), with its places.
// Nothing is written.
Result<ProjectPlaces, CommandError> project_places(const Path& project, const Path& library);

// Writes the new configuration of `places` to the project's workspace
// directory; one that is not new is left as it is.
CmdStatus write_project_config(const Path& project, const ProjectPlaces& places);

// The failure for a LaTeX root that is not there (E2003), with the way to
// name a paper whose .tex files sit at the top of its folder: `command`
// ("cite render") run with TAMROW_LATEX_ROOT=. .
CommandError missing_latex_root(const Path& scan, std::string_view command);

// The works a project's sources cite.
struct ProjectWorks {
  std::vector<Path> sources;  // the .tex files read
  bool cites_all = false;     // a source says `\nocite{*}`
  // Each work: its entry's key and the key the sources cite it by, in the
  // order of the keys cited; a work cited under two keys appears twice.
  std::vector<std::pair<std::string, std::string>> found;
  std::vector<std::string> missing;  // keys cited that no entry stands for
  // Each `@set` of the paper's bibliography cited: its key and the keys of
  // its members found (each also in `found`), in the set's order.
  std::vector<std::pair<std::string, std::vector<std::string>>> sets;
  // Every key cited, `\nocite{*}` taken as the keys of the records of the
  // bibliographies the main files declare.
  std::set<std::string> cited;
};

// The works that the .tex files below `scan` cite, among the library's
// entries `entry_keys` (sorted). A key is the entry of that key, else the
// entry imported from a record of that key, else the work a record of that
// key in a main's bibliography is found to be (as check-project finds it);
// a key of a `@set` record there cites each of its members so.
// `\nocite{*}` cites every record of the .bib files the main files declare,
// other than `own_bib` and any other file render wrote (they hold the
// library's works, not the paper's).
// `imported`, when given, is the entry imported from each record by the
// record's key (cite::indexed_bib_keys); without it, the entry files are
// read for it when a cited key is no entry's.
Result<ProjectWorks, CommandError> find_project_works(
    const Path& library, const Path& scan, const Path& own_bib, const std::vector<std::string>& entry_keys,
    std::optional<std::map<std::string, std::string>> imported = std::nullopt);

}  // namespace tamrow::cli::cite_cmd
