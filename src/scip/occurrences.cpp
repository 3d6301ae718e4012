#include "scip/occurrences.hpp"

#include "base/text.hpp"

#include <unordered_map>

namespace tamrow::scip {

std::string name_from_symbol(std::string_view symbol) {
  // Walk forward once, remembering where the latest run began and ended.
  std::size_t run_start = 0, run_end = 0;
  bool in_run = false;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < symbol.size();) {
    const auto d = text::decode_next(symbol, pos);
    const bool ident = d.valid && (d.cp == U'_' || text::is_alphanumeric(d.cp));
    if (ident && !in_run) {
      in_run = true;
      start = pos;
    }
    pos += d.length;
    if (ident) {
      run_start = start;
      run_end = pos;
    } else {
      in_run = false;
    }
  }
  return std::string(symbol.substr(run_start, run_end - run_start));
}

std::vector<ScipOccurrence> flatten_index(const Index& index) {
  std::unordered_map<std::string_view, std::string_view> names;
  auto learn = [&](const std::vector<SymbolInformation>& infos) {
    for (const auto& info : infos)
      if (!info.display_name.empty()) names.insert_or_assign(info.symbol, info.display_name);
  };
  learn(index.external_symbols);
  for (const auto& doc : index.documents) learn(doc.symbols);

  std::vector<ScipOccurrence> out;
  std::size_t total = 0;
  for (const auto& doc : index.documents) total += doc.occurrences.size();
  out.reserve(total);
  for (const auto& doc : index.documents) {
    for (const auto& occ : doc.occurrences) {
      if (occ.symbol.empty()) continue;
      ScipOccurrence o;
      o.file = doc.relative_path;
      o.symbol = occ.symbol;
      if (!occ.range.empty()) o.line = static_cast<std::uint64_t>(occ.range.front() < 0 ? 0 : occ.range.front()) + 1;
      auto named = names.find(occ.symbol);
      o.name = named != names.end() ? std::string(named->second) : name_from_symbol(occ.symbol);
      o.is_definition = (occ.symbol_roles & kRoleDefinition) != 0;
      out.push_back(std::move(o));
    }
  }
  return out;
}

Res<std::vector<ScipOccurrence>> read_scip_index(const fs::Path& path, std::size_t max_bytes) {
  auto index = read_index_file(path, max_bytes);
  if (!index) return tl::unexpected(std::move(index.error()));
  return flatten_index(*index);
}

}  // namespace tamrow::scip
