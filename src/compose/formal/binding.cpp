/*
 * Builds binding rows from scanned manuscript markers and judges each row against Lean facts and
 * the lock. A row carries a digest of its statement, which classification compares with the digest
 * saved in the lock; the Lean type is hashed at that point and compared in the same way.
 */
#include "compose/formal/binding.hpp"

#include "base/hash.hpp"
#include "base/text.hpp"

#include <variant>

namespace tamrow::compose::formal {

std::string_view binding_status_name(BindingStatus s) {
  switch (s) {
    case BindingStatus::Live: return "Live";
    case BindingStatus::Pending: return "Pending";
    case BindingStatus::Stale: return "Stale";
    case BindingStatus::Broken: return "Broken";
  }
  // Reached for a value outside the enumerators, which then reads as Broken.
  return "Broken";
}

std::string lean_type_hash(std::string_view type_pp) { return "blake3:" + hash::blake3_hex(type_pp); }

std::string latex_statement_hash(std::string_view statement) {
  std::string joined;
  for (std::string_view word : text::split_white_space(statement)) {
    // Joining by single spaces makes the digest ignore line wrapping: "a" and "b" hash as "a b"
    // whether two spaces or a newline parted them.
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  return "blake3:" + hash::blake3_hex(joined);
}

std::string lean_decl_of_target(std::string_view target) {
  constexpr std::string_view kPrefix = "lean:";
  if (target.size() >= kPrefix.size() && target.substr(0, kPrefix.size()) == kPrefix) {
    return std::string(target.substr(kPrefix.size()));
  }
  return std::string(kPendingDecl);
}

std::vector<BindingRow> build_binding_rows(const std::vector<latex_bridge::ManuscriptMarker>& markers) {
  namespace m = latex_bridge::marker;
  // Gathered in a pass of its own so that a uses marker counts whether it stands before or after
  // its theorem. Repeated items are kept.
  std::map<std::string, std::vector<std::string>> uses;
  for (const auto& marker : markers) {
    if (const auto* u = std::get_if<m::Uses>(&marker)) {
      auto& list = uses[u->subject];
      list.insert(list.end(), u->items.begin(), u->items.end());
    }
  }
  std::vector<BindingRow> rows;
  for (const auto& marker : markers) {
    const auto* thm = std::get_if<m::Theorem>(&marker);
    if (thm == nullptr) continue;
    BindingRow row{thm->first, lean_decl_of_target(thm->fourth), latex_statement_hash(thm->second), {}};
    if (auto it = uses.find(thm->first); it != uses.end()) row.uses = it->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

BindingStatus classify_binding_status(const BindingRow& binding, const FormalFacts* facts,
                                      const std::map<std::string, LockEntry>& lock_bindings,
                                      const std::vector<std::string>& allowed_axioms) {
  // Tested before the facts, since a pending declaration has none to find and would otherwise come
  // out Broken.
  if (binding.lean_decl == kPendingDecl) return BindingStatus::Pending;
  if (facts == nullptr || !facts->resolved) return BindingStatus::Broken;
  if (facts->uses_sorry) return BindingStatus::Pending;
  if (!axioms_allowed(facts->axioms, allowed_axioms)) return BindingStatus::Broken;
  const auto entry = lock_bindings.find(binding.binding_id);
  // A binding absent from the lock has no digests to compare.
  if (entry == lock_bindings.end()) return BindingStatus::Stale;
  if (entry->second.latex_statement_hash != binding.latex_statement_hash) return BindingStatus::Stale;
  return lean_type_hash(facts->type_pp) == entry->second.lean_type_hash ? BindingStatus::Live
                                                                          : BindingStatus::Stale;
}

}  // namespace tamrow::compose::formal
