#pragma once
// A decoded SCIP index flattened into one record per occurrence: the file
// it is in, the symbol string, a readable name for it, its line and whether
// it defines the symbol. This is the form the code index's deep tier reads.

#include "base/files.hpp"
#include "base/result.hpp"
#include "scip/index.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::scip {

// The Definition bit of an occurrence's `symbol_roles`.
inline constexpr std::int32_t kRoleDefinition = 1;

struct ScipOccurrence {
  std::string file;    // the document's relative path, unchanged
  std::string symbol;  // never empty
  std::string name;    // the display name, or one taken from the symbol string
  std::uint64_t line = 0;  // 1-based start line; 0 when there is no range
  bool is_definition = false;
  bool operator==(const ScipOccurrence&) const = default;
};

// The occurrences of every document of the `Index` in `bytes`, in order,
// decoded in one walk without building the index first. Display names come
// from `external_symbols` first, then from each document's `symbols` in
// document order, a later non-empty one replacing an earlier; an
// occurrence without a symbol is dropped. Fails as decode_index does.
Res<std::vector<ScipOccurrence>> flatten_index(std::string_view bytes);

// The name a symbol string stands for when no display name is known: its
// last run of letters, digits (any script) and "_"; empty when it has none.
std::string name_from_symbol(std::string_view symbol);

// Reads a file of at most `max_bytes` and flattens it:
// "reading SCIP index at {path}: ..." when the file cannot be read,
// "parsing SCIP index protobuf: ..." when its bytes are no `Index`.
Res<std::vector<ScipOccurrence>> read_scip_index(const fs::Path& path,
                                                 std::size_t max_bytes = kDefaultMaxIndexBytes);

}  // namespace tamrow::scip
