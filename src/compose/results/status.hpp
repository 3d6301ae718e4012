#pragma once
// Theorem statuses of a LaTeX manuscript project, computed afresh from its
// artifacts: the \tamrowthm and \tamrowuses macros of its .tex files, the
// Lean facts of bound declarations checked against the formalization lock,
// and the symbolic checks recorded under .tamrow/.
#include "base/result.hpp"
#include "compose/formal/binding.hpp"
#include "compose/formal/symbolic.hpp"
#include "latex-bridge/tex_scanner.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamrow::compose::results {

enum class TheoremStatus {
  ProvedLean = 0,
  VerifiedSympy = 1,
  VerifiedCadabra = 2,
  Stale = 3,
  InProgress = 4,
  Refuted = 5,
  Conjectural = 6,
};

// "proved-lean", "verified-sympy", ... "conjectural".
std::string_view theorem_status_text(TheoremStatus s);

struct ResultsSources {
  std::vector<std::pair<std::string, std::string>> theorems;  // (label, statement), repeats kept
  std::vector<std::pair<std::string, std::string>> cites;     // (label, citation key)
  std::vector<std::pair<std::string, std::string>> uses;      // (label, used label)
  std::vector<formal::BindingRow> lean_bindings;              // rows of "lean:" theorems only
};

struct StatusRow {
  std::string id;
  std::string status;
  friend bool operator==(const StatusRow&, const StatusRow&) = default;
};

// Running the extractor builds and runs the project's own Lean code, so it
// happens only when the caller says so.
struct LeanPolicy {
  bool allow_lake = false;
  std::optional<std::chrono::milliseconds> time_limit{};
};

// The markers of every .tex file below `root` (build output and workspace
// directories skipped, links not descended into), in walk order.
Res<std::vector<latex_bridge::ManuscriptMarker>> collect_tex_items(const std::filesystem::path& root);

ResultsSources collect_results_sources(const std::vector<latex_bridge::ManuscriptMarker>& items);

// The Lean module a project's lakefile names, when the facts of `sources`
// would have to come from running `lake`; none when no run is needed.
std::optional<std::string> lean_module_needing_run(const std::filesystem::path& root,
                                                   const ResultsSources& sources);

// One row per theorem macro, in manuscript order. When the Lean facts would
// need a `lake` run and the policy does not allow it, this fails rather
// than giving every Lean-bound theorem a status it does not have.
Res<std::vector<StatusRow>> load_results_inputs(const std::filesystem::path& root, const LeanPolicy& lean);

// The same from sources already collected.
Res<std::vector<StatusRow>> compute_statuses(const std::filesystem::path& root, const ResultsSources& sources,
                                             const LeanPolicy& lean);

}  // namespace tamrow::compose::results

namespace tamrow::compose::results {

// The policy the commands take from the environment: TAMROW_RESULTS_RUN_LAKE=1
// allows the `lake` run, TAMROW_LEAN_TIMEOUT_SECS (positive seconds, fractions
// allowed) limits it.
LeanPolicy lean_policy_from_env();

}  // namespace tamrow::compose::results
