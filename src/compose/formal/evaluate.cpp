/*
 * Produces the formalization report of a workspace. Markers scanned from the tree under latex
 * become binding rows, optionally narrowed to what a focus id reaches; Lean is asked about the
 * named declarations, and its facts together with the lock give each binding a status. Declared
 * uses are then compared with the dependencies Lean found, and the statuses are tallied. The last
 * step needs those statuses, since a binding counts as fully formalized once it and everything it
 * uses, directly or through others, is live.
 */
#include "compose/formal/evaluate.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "compose/formal/extractor.hpp"
#include "compose/formal/lock.hpp"

#include <fmt/core.h>

#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace tamrow::compose::formal {

namespace {

// The match is case-sensitive and needs a stem: paper.tex passes, while paper.TEX and a file named
// just .tex do not.
bool is_tex_name(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, "tex") == 0;
}

}  // namespace

Res<std::vector<std::filesystem::path>> walk_tex_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  // A missing directory yields an empty list, not an error, so the scan then finds no markers.
  if (!fs::is_dir(dir)) return files;
  fs::WalkOptions opts;
  opts.follow_symlinks = true;  // the kit enters each directory (device and inode) once at most
  opts.include_directories = false;
  auto entries = fs::walk(dir, opts);
  if (!entries) return tl::unexpected(std::move(entries.error()));
  for (auto& e : *entries) {
    if (e.type == fs::EntryType::Directory) continue;
    if (is_tex_name(e.path.filename().string())) files.push_back(std::move(e.path));
  }
  return files;
}

Res<std::vector<latex_bridge::ManuscriptMarker>> scan_latex_tree(const std::filesystem::path& dir) {
  auto files = walk_tex_files(dir);
  if (!files) return tl::unexpected(std::move(files.error()));
  std::vector<latex_bridge::ManuscriptMarker> markers;
  for (const auto& path : *files) {
    auto text = fs::read_file(path);
    if (!text) return tl::unexpected(std::move(text.error().context(fmt::format("read {}", fs::display(path)))));
    // One unreadable or ill-encoded file fails the whole scan, so a report does not rest on part
    // of the manuscript.
    if (!text::is_valid_utf8(*text)) {
      return failf("read {}: stream did not contain valid UTF-8", fs::display(path));
    }
    auto found = latex_bridge::scan_tex_file(*text);
    markers.insert(markers.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return markers;
}

// Follows uses from focus with an explicit stack and keeps the rows reached, in their original
// order. An id without a row leads nowhere, so an unknown focus gives an empty result. The string
// views point into rows and focus, which outlive them.
std::vector<BindingRow> focus_closure(const std::vector<BindingRow>& rows, std::string_view focus) {
  std::unordered_map<std::string_view, const BindingRow*> by_id;
  for (const auto& row : rows) by_id[row.binding_id] = &row;  // the last row of an id wins
  std::unordered_set<std::string_view> visited;
  std::vector<std::string_view> stack{focus};
  while (!stack.empty()) {
    const std::string_view id = stack.back();
    stack.pop_back();
    // Ids already visited are skipped, which also ends the walk on cyclic uses.
    if (!visited.insert(id).second) continue;
    if (auto it = by_id.find(id); it != by_id.end()) {
      for (const auto& u : it->second->uses) stack.push_back(u);
    }
  }
  std::vector<BindingRow> kept;
  for (const auto& row : rows) {
    if (visited.count(row.binding_id) != 0) kept.push_back(row);
  }
  return kept;
}

std::set<std::string> fully_formalized_ids(const std::vector<BindingRow>& rows,
                                           const std::map<std::string, BindingStatus>& statuses) {
  // A binding joins once it is live and each of its uses has joined: count
  // the uses still outstanding per binding and release the users of every
  // binding that joins. Each use is looked at once, so a long chain listed
  // backwards costs no more than one listed forwards.
  std::unordered_map<std::string_view, const BindingRow*> by_id;
  for (const auto& row : rows) by_id[row.binding_id] = &row;
  std::unordered_map<std::string_view, std::size_t> outstanding;
  std::unordered_map<std::string_view, std::vector<std::string_view>> users;
  std::deque<std::string_view> ready;
  for (const auto& [id, row] : by_id) {
    const auto st = statuses.find(std::string(id));
    // A binding that is not live is never released, and so neither are its users.
    if (st == statuses.end() || st->second != BindingStatus::Live) continue;
    // A use listed twice counts twice here and is entered twice in users, so the count can still
    // reach zero.
    outstanding[id] = row->uses.size();
    for (const auto& u : row->uses) users[u].push_back(id);
    if (row->uses.empty()) ready.push_back(id);
  }
  std::set<std::string> done;
  while (!ready.empty()) {
    const std::string_view id = ready.front();
    ready.pop_front();
    done.emplace(id);
    auto it = users.find(id);
    if (it == users.end()) continue;
    // Say a is live and uses nothing, and b is live and uses a: a is ready at once, its release
    // takes b from 1 to 0, and b follows. Bindings in a cycle wait on each other and never join.
    for (const std::string_view user : it->second) {
      auto& left = outstanding[user];
      if (left > 0 && --left == 0) ready.push_back(user);
    }
  }
  return done;
}

Res<FormalReport> evaluate_bindings(const std::filesystem::path& workspace, const std::filesystem::path& lean_root,
                                    std::string_view module, const std::optional<std::string>& focus) {
  auto markers = scan_latex_tree(workspace / "latex");
  if (!markers) return tl::unexpected(std::move(markers.error()));
  FormalReport report;
  report.rows = build_binding_rows(*markers);
  if (focus) report.rows = focus_closure(report.rows, *focus);
  {
    std::unordered_set<std::string_view> kept;
    for (const auto& row : report.rows) kept.insert(row.binding_id);
    for (const auto& m : *markers) {
      const auto* thm = std::get_if<latex_bridge::marker::Theorem>(&m);
      if (thm != nullptr && kept.count(thm->first) != 0) report.statements.try_emplace(thm->first, thm->second);
    }
  }

  std::vector<std::string> decls;
  for (const auto& row : report.rows) {
    // Pending rows name no declaration, so Lean is not asked about them, and if no others exist it
    // is not run.
    if (row.lean_decl != kPendingDecl) decls.push_back(row.lean_decl);
  }
  if (!decls.empty()) {
    auto script = write_lean_extractor();
    if (!script) return tl::unexpected(std::move(script.error().context("write the Lean extractor")));
    auto facts = run_lake_env_lean(lean_root, script->path(), module, decls);
    if (!facts) return fail(facts.error().message());
    for (auto& f : *facts) {
      std::string key = f.decl;
      report.facts.insert_or_assign(std::move(key), std::move(f));
    }
  }

  auto lock = load_formalization_lock(formalization_lock_path(workspace));
  if (!lock) return tl::unexpected(std::move(lock.error()));

  for (const auto& row : report.rows) {
    const auto f = report.facts.find(row.lean_decl);
    // Null when Lean returned nothing for the declaration; classification turns that into Broken
    // unless the row is pending.
    const FormalFacts* facts = f == report.facts.end() ? nullptr : &f->second;
    report.statuses.insert_or_assign(
        row.binding_id, classify_binding_status(row, facts, lock->bindings, default_allowed_axioms()));
  }

  std::unordered_map<std::string_view, std::string_view> decl_of;
  std::unordered_set<std::string_view> bound_decls;
  for (const auto& row : report.rows) {
    decl_of[row.binding_id] = row.lean_decl;
    bound_decls.insert(row.lean_decl);
  }
  for (const auto& row : report.rows) {
    const auto f = report.facts.find(row.lean_decl);
    if (f == report.facts.end()) continue;
    const auto& deps = f->second.local_deps;
    const std::unordered_set<std::string_view> dep_set(deps.begin(), deps.end());
    std::unordered_set<std::string_view> declared;
    for (const auto& u : row.uses) {
      const auto d = decl_of.find(u);
      // Uses that name no row in the report cannot be checked and are passed over.
      if (d == decl_of.end()) continue;
      declared.insert(d->second);
      if (dep_set.count(d->second) == 0) report.claimed_unused.emplace_back(row.binding_id, u);
    }
    for (const auto& d : deps) {
      // Lean dependencies that no row binds are ignored; the rest must be covered by a declared
      // use, or they are reported by declaration name, not binding id.
      if (bound_decls.count(d) != 0 && declared.count(d) == 0) report.used_undeclared.emplace_back(row.binding_id, d);
    }
  }

  // Statuses are keyed by id, so an id repeated across rows is counted once.
  for (const auto& [id, st] : report.statuses) {
    switch (st) {
      case BindingStatus::Live: ++report.live; break;
      case BindingStatus::Pending: ++report.pending; break;
      case BindingStatus::Stale: ++report.stale; break;
      case BindingStatus::Broken: ++report.broken; break;
    }
  }
  report.fully_formalized = fully_formalized_ids(report.rows, report.statuses);
  return report;
}

}  // namespace tamrow::compose::formal
