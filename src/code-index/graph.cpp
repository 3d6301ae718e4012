/*
 * Names the tiers and merges two code graphs file by file, the overlay taking precedence.
 */
#include "code-index/graph.hpp"

#include <unordered_set>

namespace tamrow::code_index {

std::string_view tier_name(CodeTier tier) { return tier == CodeTier::Structural ? "structural" : "semantic"; }

CodeGraph merge_code_tiers(CodeGraph base, CodeGraph overlay) {
  std::unordered_set<std::string> claimed;
  // Collected before anything is moved, because the moves below would leave the overlay's file
  // names unspecified.
  for (const auto& s : overlay.symbols) claimed.insert(s.file);
  CodeGraph out;
  out.symbols.reserve(base.symbols.size() + overlay.symbols.size());
  out.references.reserve(base.references.size() + overlay.references.size());
  for (auto& s : base.symbols)
    if (!claimed.contains(s.file)) out.symbols.push_back(std::move(s));
  for (auto& s : overlay.symbols) out.symbols.push_back(std::move(s));
  // Base references go by the same claimed files, so a file's symbols and references are replaced
  // together.
  for (auto& r : base.references)
    if (!claimed.contains(r.file)) out.references.push_back(std::move(r));
  for (auto& r : overlay.references) out.references.push_back(std::move(r));
  return out;
}

}  // namespace tamrow::code_index
