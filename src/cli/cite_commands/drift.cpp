// `cite drift`: how far the .bib files of the user's projects have drifted
// from the library, and with --fix the renaming of ad-hoc keys to the
// library's keys in the projects' sources.

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cite/doctor/rewrite.hpp"
#include "cite/doctor/scan.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/ingest/bib_record.hpp"
#include "cite/ingest/bibname.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/library_upkeep.hpp"
#include "latex-bridge/bib_parser.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tamrow::cli::cite_cmd {

namespace {

struct ProjectDrift {
  Path root;
  std::vector<std::string> missing;
  std::vector<std::pair<std::string, std::string>> rekey;  // project key, library key
};

// Map key of a fingerprint: title, surname and year in one ordered value.
using Fingerprint = std::tuple<std::string, std::string, std::optional<std::uint32_t>>;

// A record with no title says nothing about which work it is; it never
// stands for a library entry, however empty that entry is too.
std::optional<Fingerprint> fingerprint_of(const cite::Metadata& m) {
  auto k = cite::entry_match_key(m);
  if (k.title.empty()) return std::nullopt;
  return Fingerprint{std::move(k.title), std::move(k.surname), k.year};
}

// The workspace enclosing the current directory (a folder holding .tamrow,
// else .vorlane, tested at each level going up), else the current
// directory; empty when that cannot be read.
Path default_walk_root() {
  std::error_code ec;
  const Path cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  for (Path dir = cwd;; dir = dir.parent_path()) {
    // The data root (<home>/.tamrow from the home directory) is no
    // project's workspace.
    for (const char* name : {".tamrow", ".vorlane"})
      if (fs::is_dir(dir / name) && !paths::is_data_root(dir / name)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return cwd;
}

// The first record with exactly this key in the project's .bib files, in
// their order; unreadable files are passed over.
std::optional<latex_bridge::BibEntry> find_bib_record(const cite::CitingProject& project, const std::string& key) {
  for (const auto& bib : project.bib_files) {
    auto text = fs::read_regular_file(bib, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
    if (!text || !text::is_valid_utf8(*text)) continue;
    for (auto& record : latex_bridge::parse_bib_entries(*text))
      if (record.key == key) return std::move(record);
  }
  return std::nullopt;
}

}  // namespace

CmdStatus run_cite_drift(const Path& library, const args::cite::Drift& a, const CiteIo& io) {
  // Drift reads the library (entry files are replaced whole) and writes
  // only the citing sources: it takes no library lock.
  Path walk_root;
  if (a.root) walk_root = *a.root;
  else if (a.all) walk_root = paths::home_dir().value_or(Path{});
  else walk_root = default_walk_root();

  // Fingerprint -> the smallest key holding it.
  std::map<Fingerprint, std::string> index;
  auto keys = cite::list_entry_keys(library);
  if (!keys) return tl::unexpected(cite_failure("drift", keys.error()));
  for (const auto& key : *keys) {
    auto e = cite::load_entry(library, key);
    if (!e) return tl::unexpected(cite_failure("drift", e.error()));
    if (auto fp = fingerprint_of(e->metadata)) index.emplace(std::move(*fp), key);
  }

  auto projects = cite::scan_citing_sources(walk_root);
  if (!projects) return tl::unexpected(cite_failure("drift", projects.error()));
  std::vector<ProjectDrift> kept;
  for (const auto& project : *projects) {
    const auto found = cite::scan_bib_files(project);
    std::vector<std::string> sorted(found.begin(), found.end());
    std::sort(sorted.begin(), sorted.end());
    ProjectDrift drift{project.root, {}, {}};
    for (const auto& key : sorted) {
      if (cite::entry_exists(library, key)) continue;
      std::optional<std::string> target;
      if (auto record = find_bib_record(project, key)) {
        if (auto fp = fingerprint_of(cite::bib_record_to_metadata(*record))) {
          if (auto hit = index.find(*fp); hit != index.end()) target = hit->second;
        }
      }
      if (target) drift.rekey.emplace_back(key, *target);
      else drift.missing.push_back(key);
    }
    if (!drift.missing.empty() || !drift.rekey.empty()) kept.push_back(std::move(drift));
  }

  std::uint64_t files_fixed = 0;
  std::vector<Path> skipped;
  if (a.fix) {
    for (const auto& drift : kept) {
      if (drift.rekey.empty()) continue;
      cite::RenameMap map(drift.rekey.begin(), drift.rekey.end());
      auto groups = cite::scan_citing_sources(drift.root);
      if (!groups) return tl::unexpected(cite_failure(fmt::format("discover {}", drift.root.string()), groups.error()));
      for (const auto& group : *groups) {
        if (group.root != drift.root) continue;
        auto done = cite::rewrite_citing_sources(group, map, a.allow_dirty);
        if (!done) return tl::unexpected(cite_failure(fmt::format("rewrite {}", drift.root.string()), done.error()));
        files_fixed += done->files_changed.size();
        if (!done->files_skipped_dirty.empty()) skipped.push_back(drift.root);
        break;
      }
    }
  }

  std::string out;
  if (!io.machine) {
    out += fmt::format("drift: {} project(s) with divergence under {}, {} files fixed\n", kept.size(),
                       walk_root.string(), files_fixed);
    for (const auto& d : kept)
      out += fmt::format("  {} \u2014 {} missing, {} rekey\n", d.root.string(), d.missing.size(), d.rekey.size());
    for (const auto& s : skipped) out += fmt::format("  skipped (dirty tree, rename not applied): {}\n", s.string());
  }
  std::string data;
  json::Writer w(data);
  w.begin_object().key("dry_run").boolean(!a.fix).key("root").string(walk_root.string());
  w.key("projects").begin_array();
  for (const auto& d : kept) {
    w.begin_object().key("root").string(d.root.string()).key("missing").begin_array();
    for (const auto& k : d.missing) w.string(k);
    w.end_array().key("rekey").begin_array();
    for (const auto& [from, to] : d.rekey) w.begin_array().string(from).string(to).end_array();
    w.end_array().end_object();
  }
  w.end_array().key("files_fixed").unsigned_integer(files_fixed).key("skipped_projects").begin_array();
  for (const auto& s : skipped) w.string(s.string());
  w.end_array().end_object();
  // One form per run: the text on a terminal, the envelope for a program.
  if (io.machine) out = envelope_with_data("cite.drift", data, io.deterministic);
  return emit(io, out);
}

}  // namespace tamrow::cli::cite_cmd
