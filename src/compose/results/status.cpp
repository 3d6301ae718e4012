/*
 * Works out a status for each theorem macro in a LaTeX project. The .tex files are scanned for
 * markers, the markers are sorted into theorems, citations, uses and Lean bindings, and these are
 * then matched against Lean facts, the formalization lock and the recorded symbolic results. A
 * Lean binding decides before a symbolic one, and a theorem with neither is conjectural. Missing
 * record files count as empty, while unreadable or malformed ones stop the computation. The Lean
 * facts need a `lake` run, which the policy has to allow.
 */
#include "compose/results/status.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/toml.hpp"
#include "compose/formal/extractor.hpp"
#include "compose/formal/lock.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

namespace tamrow::compose::results {

namespace {

namespace stdfs = std::filesystem;

bool skipped_name(const std::string& name) { return name == "target" || name == ".vorlane" || name == ".tamrow"; }

// Takes the text after the last dot and minds case: "a.tex" matches, while "a.tex.bak", "a.TEX"
// and a file named just ".tex" do not.
bool has_tex_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "tex";
}

// A file that does not exist reads as none; other failures are errors.
Res<std::optional<std::string>> read_optional(const stdfs::path& path, std::string_view context) {
  auto text = fs::read_file(path);
  if (!text) {
    // Only "no such file" becomes an empty optional, so a permission problem is not mistaken for a
    // project without records.
    if (text.error().sys_errno() == ENOENT) return std::optional<std::string>{};
    return tl::unexpected(std::move(text.error()).context(std::string(context)));
  }
  if (!text::is_valid_utf8(*text)) {
    return tl::unexpected(Error("stream did not contain valid UTF-8").context(std::string(context)));
  }
  return std::optional<std::string>(std::move(*text));
}

// Hashes the inputs as they are now. The result is keyed by the path as listed, not the resolved
// one, so that it can be compared with the recorded paths.
std::map<std::string, std::string> current_hashes(const stdfs::path& root, const std::vector<std::string>& inputs) {
  std::map<std::string, std::string> out;
  for (const auto& input : inputs) {
    const stdfs::path p(input);
    auto bytes = fs::read_file(p.is_absolute() ? p : root / p);
    if (!bytes) continue;  // an unreadable input only makes its recorded hash unmatched
    out[input] = hash::blake3_hex(*bytes);
  }
  return out;
}

// The recorded outcome is judged first and the input hashes only for a passed test, so a failed
// test stays refuted even if its inputs have changed since.
TheoremStatus symbolic_status(const stdfs::path& root, const formal::SymbolicBinding& b,
                              const std::map<std::string, formal::TestResult>& results) {
  const auto it = results.find(b.verified_by);
  // The binding names a test that has no recorded result yet.
  if (it == results.end()) return TheoremStatus::InProgress;
  switch (it->second.outcome) {
    case formal::TestOutcome::Failed:
    case formal::TestOutcome::Error: return TheoremStatus::Refuted;
    case formal::TestOutcome::Skipped: return TheoremStatus::InProgress;
    case formal::TestOutcome::Passed: break;
  }
  const auto now = current_hashes(root, b.stale_inputs);
  for (const auto& [path, recorded] : it->second.input_hashes) {
    const auto cur = now.find(path);
    // A recorded input also counts as changed when it is no longer among the binding's
    // `stale_inputs` or cannot be read, since neither gives a current hash.
    if (cur == now.end() || cur->second != recorded) return TheoremStatus::Stale;
  }
  return b.kind == formal::SymbolicKind::Sympy ? TheoremStatus::VerifiedSympy : TheoremStatus::VerifiedCadabra;
}

TheoremStatus lean_status(formal::BindingStatus s) {
  switch (s) {
    case formal::BindingStatus::Live: return TheoremStatus::ProvedLean;
    case formal::BindingStatus::Stale: return TheoremStatus::Stale;
    case formal::BindingStatus::Pending:
    case formal::BindingStatus::Broken: return TheoremStatus::InProgress;
  }
  // Reached only by a value outside the enumeration.
  return TheoremStatus::InProgress;
}

}  // namespace

std::string_view theorem_status_text(TheoremStatus s) {
  switch (s) {
    case TheoremStatus::ProvedLean: return "proved-lean";
    case TheoremStatus::VerifiedSympy: return "verified-sympy";
    case TheoremStatus::VerifiedCadabra: return "verified-cadabra";
    case TheoremStatus::Stale: return "stale";
    case TheoremStatus::InProgress: return "in-progress";
    case TheoremStatus::Refuted: return "refuted";
    case TheoremStatus::Conjectural: return "conjectural";
  }
  return "conjectural";
}

// Gathers markers from all files into one list. Directories that cannot be read are passed over,
// but a .tex file that cannot be read or is not UTF-8 fails the whole collection.
Res<std::vector<latex_bridge::ManuscriptMarker>> collect_tex_items(const stdfs::path& root) {
  std::vector<latex_bridge::ManuscriptMarker> items;
  // The walk filter judges entries below the root, so the root's own name is tested here.
  if (skipped_name(root.filename().string())) return items;
  fs::WalkOptions opts;
  opts.skip_unreadable = true;
  opts.descend = [](const fs::WalkEntry& e) { return !skipped_name(e.path.filename().string()); };
  auto entries = fs::walk(root, opts);
  if (!entries) return items;  // an unreadable root is a walk error like any other
  for (const auto& e : *entries) {
    const std::string name = e.path.filename().string();
    if (!has_tex_extension(name)) continue;
    bool inside_skipped = false;
    // Tests each part of the path below the root, so "target/doc/a.tex" is dropped even if the
    // walk lists it.
    for (const auto& part : e.relative) inside_skipped = inside_skipped || skipped_name(part.string());
    if (inside_skipped) continue;
    auto text = fs::read_file(e.path);
    if (text && !text::is_valid_utf8(*text)) {
      return failf("read {}: stream did not contain valid UTF-8", e.path.string());
    }
    if (!text) return failf("read {}: {}", e.path.string(), text.error().cause());
    auto found = latex_bridge::scan_tex_file(*text);
    items.insert(items.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return items;
}

// Splits the markers in one pass, then picks the Lean rows in a second step, because the set of
// "lean:" labels is complete only after all markers have been seen.
ResultsSources collect_results_sources(const std::vector<latex_bridge::ManuscriptMarker>& items) {
  namespace m = latex_bridge::marker;
  ResultsSources s;
  std::set<std::string> lean_labels;
  for (const auto& item : items) {
    if (const auto* thm = std::get_if<m::Theorem>(&item)) {
      s.theorems.emplace_back(thm->first, thm->second);
      for (const auto& key : thm->list) s.cites.emplace_back(thm->first, key);
      // `rfind` with position 0 is a prefix test: "lean:Foo.bar" passes, "see lean:Foo" does not.
      if (thm->fourth.rfind("lean:", 0) == 0) lean_labels.insert(thm->first);
    } else if (const auto* uses = std::get_if<m::Uses>(&item)) {
      for (const auto& used : uses->items) s.uses.emplace_back(uses->subject, used);
    }
  }
  // Rows are built from all the markers, then kept only if their id is the label of a "lean:"
  // theorem.
  for (auto& row : formal::build_binding_rows(items)) {
    if (lean_labels.count(row.binding_id) != 0) s.lean_bindings.push_back(std::move(row));
  }
  return s;
}

// Any gap gives none: no Lean-bound theorem, no lean/ directory, or a lakefile that is unreadable,
// malformed or without a string "name". The caller then goes on without Lean facts instead of
// failing.
std::optional<std::string> lean_module_needing_run(const stdfs::path& root, const ResultsSources& sources) {
  if (sources.lean_bindings.empty() || !fs::is_dir(root / "lean")) return std::nullopt;
  auto text = fs::read_file(root / "lean" / "lakefile.toml");
  if (!text) return std::nullopt;
  auto doc = toml::parse(*text);
  if (!doc) return std::nullopt;
  const toml::Value* name = doc->root.as_table().find("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->as_string();
}

// Loads all evidence first and then makes one row per theorem. The consent check comes before any
// record is read, so a refused `lake` run is reported ahead of a bad lock or results file.
Res<std::vector<StatusRow>> compute_statuses(const stdfs::path& root, const ResultsSources& sources,
                                             const LeanPolicy& lean) {
  std::map<std::string, formal::FormalFacts> facts;
  if (auto module = lean_module_needing_run(root, sources)) {
    const stdfs::path project = root / "lean";
    if (!lean.allow_lake) {
      return failf(
          "{} theorem(s) are bound to Lean declarations; their status needs `lake env lean` to build and run "
          "the project's own code in {}, which is not done without consent: set TAMROW_RESULTS_RUN_LAKE=1 "
          "to allow it",
          sources.lean_bindings.size(), project.string());
    }
    std::vector<std::string> decls;
    for (const auto& b : sources.lean_bindings) decls.push_back(b.lean_decl);
    // A failed extraction leaves the Lean-bound theorems without facts.
    if (auto script = formal::write_lean_extractor()) {
      formal::LakeRunOptions opts{lean.time_limit};
      if (auto got = formal::run_lake_env_lean(project, script->path(), *module, decls, opts)) {
        // Keyed by declaration name, which is how the rows below look facts up; a later fact for
        // the same declaration replaces an earlier one.
        for (auto& f : *got) facts.insert_or_assign(f.decl, std::move(f));
      }
    }
  }

  auto lock = formal::load_formalization_lock(formal::formalization_lock_path(root));
  if (!lock) return tl::unexpected(std::move(lock.error()));

  formal::ResultsManifest manifest;
  auto manifest_text = read_optional(root / ".tamrow" / "results.toml", "read results.toml");
  if (!manifest_text) return tl::unexpected(std::move(manifest_text.error()));
  // Without the file the manifest stays empty, and theorems that lack a Lean binding remain
  // conjectural.
  if (*manifest_text) {
    auto m = formal::deserialize_symbolic_results(**manifest_text);
    if (!m) return tl::unexpected(std::move(m.error()).context("parse results.toml"));
    manifest = std::move(*m);
  }

  std::map<std::string, formal::TestResult> outcomes;
  auto outcomes_text =
      read_optional(root / ".tamrow" / "results" / "symbolic-results.json", "read symbolic-results.json");
  if (!outcomes_text) return tl::unexpected(std::move(outcomes_text.error()));
  // Without recorded outcomes, each theorem with a symbolic binding and no Lean one comes out as
  // in progress.
  if (*outcomes_text) {
    auto r = formal::deserialize_test_result(**outcomes_text);
    if (!r) return tl::unexpected(std::move(r.error()).context("parse symbolic-results.json"));
    outcomes = std::move(*r);
  }

  // Holds pointers into `sources`, which outlives the map. If two rows share an id, the last one
  // is used.
  std::map<std::string, const formal::BindingRow*> bindings;
  for (const auto& b : sources.lean_bindings) bindings[b.binding_id] = &b;

  std::vector<StatusRow> rows;
  // A label that occurs twice gets two rows.
  for (const auto& [label, statement] : sources.theorems) {
    (void)statement;
    TheoremStatus status = TheoremStatus::Conjectural;
    if (auto b = bindings.find(label); b != bindings.end()) {
      const auto f = facts.find(b->second->lean_decl);
      // A null fact tells the classifier that nothing was extracted for this declaration, either
      // because `lake` was not run or failed or because it did not report the name.
      status = lean_status(formal::classify_binding_status(*b->second, f == facts.end() ? nullptr : &f->second,
                                                           lock->bindings, formal::default_allowed_axioms()));
    } else {
      for (const auto& sym : manifest.symbolic) {
        if (sym.id != label) continue;
        status = symbolic_status(root, sym, outcomes);
        // The first manifest entry with this label decides; later ones are ignored.
        break;
      }
    }
    rows.push_back({label, std::string(theorem_status_text(status))});
  }
  return rows;
}

Res<std::vector<StatusRow>> load_results_inputs(const stdfs::path& root, const LeanPolicy& lean) {
  auto items = collect_tex_items(root);
  if (!items) return tl::unexpected(std::move(items.error()));
  return compute_statuses(root, collect_results_sources(*items), lean);
}

}  // namespace tamrow::compose::results

namespace tamrow::compose::results {

LeanPolicy lean_policy_from_env() {
  LeanPolicy p;
  const char* allow = std::getenv("TAMROW_RESULTS_RUN_LAKE");
  // Only the exact value "1" gives consent; "true" or "yes" does not.
  p.allow_lake = allow != nullptr && std::string_view(allow) == "1";
  if (const char* secs = std::getenv("TAMROW_LEAN_TIMEOUT_SECS"); secs != nullptr && *secs != '\0') {
    // Seconds, fractions allowed ("0.5"); anything else keeps the default.
    char* end = nullptr;
    const double n = std::strtod(secs, &end);
    // The end test rejects trailing text such as "5s", and `n > 0` also rejects NaN. The upper
    // bound keeps the product with 1000 well inside the range of long long.
    if (end != nullptr && *end == '\0' && n > 0 && n < 1e9) {
      // Fractions of a millisecond are cut off, with 1 ms as the floor: "0.5" gives 500, and
      // "0.0004" would give 0 but is raised to 1.
      p.time_limit = std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(n * 1000)));
    }
  }
  return p;
}

}  // namespace tamrow::compose::results
