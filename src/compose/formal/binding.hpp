#pragma once
// Formalization bindings (one per \tamrowthm of a manuscript) and the drift
// check that classifies each against the lock and the latest Lean facts.
#include "compose/formal/facts.hpp"
#include "compose/formal/lock.hpp"
#include "latex-bridge/tex_scanner.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::compose::formal {

// The declaration name of a binding whose target names none yet.
inline constexpr std::string_view kPendingDecl = "pending";

struct BindingRow {
  std::string binding_id;
  std::string lean_decl;             // after "lean:", or "pending"
  std::string latex_statement_hash;  // "blake3:<hex>" of the normalised statement
  std::vector<std::string> uses;     // every \tamrowuses list for this id, in scan order
  friend bool operator==(const BindingRow&, const BindingRow&) = default;
};

enum class BindingStatus { Live = 0, Pending = 1, Stale = 2, Broken = 3 };

// "Live", "Pending", "Stale", "Broken".
std::string_view binding_status_name(BindingStatus s);

// "blake3:" and the hex digest of the text's bytes, unnormalised.
std::string lean_type_hash(std::string_view type_pp);

// "blake3:" and the hex digest of the statement's words joined by single
// spaces (Unicode white space separates words).
std::string latex_statement_hash(std::string_view statement);

// The declaration a \tamrowthm target binds: the text after "lean:", else
// "pending".
std::string lean_decl_of_target(std::string_view target);

// One row per \tamrowthm marker, in marker order.
std::vector<BindingRow> build_binding_rows(const std::vector<latex_bridge::ManuscriptMarker>& markers);

// The first rule that applies decides: a pending declaration; missing or
// unresolved facts (broken); sorry (pending); a forbidden axiom (broken); no
// lock entry or a changed statement (stale); then live when the Lean type's
// digest still matches, else stale.
BindingStatus classify_binding_status(const BindingRow& binding, const FormalFacts* facts,
                                      const std::map<std::string, LockEntry>& lock_bindings,
                                      const std::vector<std::string>& allowed_axioms);

}  // namespace tamrow::compose::formal
