#pragma once
// The formal CI evaluation: the manuscript's \tamrowthm bindings, checked
// against facts extracted from the Lean project and the formalization lock,
// with their statuses, the discrepancies between declared and actual uses,
// and the set of bindings that are formalized all the way down.
#include "base/result.hpp"
#include "compose/formal/binding.hpp"
#include "compose/formal/facts.hpp"
#include "latex-bridge/tex_scanner.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::compose::formal {

struct FormalReport {
  std::vector<BindingRow> rows;                       // scan order, or the focus closure's rows
  // The statement text (not normalised) of the first \tamrowthm of each id
  // among the rows, for the receipt, read in the same scan as the rows.
  std::map<std::string, std::string> statements;
  std::map<std::string, FormalFacts> facts;           // by declaration; a later record replaces
  std::map<std::string, BindingStatus> statuses;      // one per distinct binding id
  std::vector<std::pair<std::string, std::string>> claimed_unused;   // (binding, used binding)
  std::vector<std::pair<std::string, std::string>> used_undeclared;  // (binding, Lean declaration)
  std::size_t live = 0, pending = 0, stale = 0, broken = 0;
  std::set<std::string> fully_formalized;
};

// The `.tex` files under `dir`, directory links followed; a directory that
// is already being walked is not entered again, so a link back to an
// ancestor cannot make the walk read the same files over and over. A `dir`
// that is not a directory gives no files.
Res<std::vector<std::filesystem::path>> walk_tex_files(const std::filesystem::path& dir);

// Every marker of every `.tex` file under `dir`, file by file.
Res<std::vector<latex_bridge::ManuscriptMarker>> scan_latex_tree(const std::filesystem::path& dir);

// The ids whose binding is live and whose declared uses are, transitively,
// all live as well. A use of an id that names no binding, or a cycle of uses,
// keeps every binding that reaches it out. Linear in rows plus uses.
std::set<std::string> fully_formalized_ids(const std::vector<BindingRow>& rows,
                                           const std::map<std::string, BindingStatus>& statuses);

// The rows of `focus` and of everything it transitively uses, in scan order.
std::vector<BindingRow> focus_closure(const std::vector<BindingRow>& rows, std::string_view focus);

// Reads <workspace>/latex and the lock, runs the extractor through `lake` in
// `lean_root` (only when some binding names a declaration) and classifies
// every binding (or only the focus closure).
Res<FormalReport> evaluate_bindings(const std::filesystem::path& workspace, const std::filesystem::path& lean_root,
                                    std::string_view module, const std::optional<std::string>& focus);

}  // namespace tamrow::compose::formal
