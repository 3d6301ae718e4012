#pragma once
// The parts of a SCIP `Index` the code index reads, as plain records. Every
// other field of the messages is skipped by its wire type; field numbers
// follow the published SCIP schema.

#include "base/files.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::scip {

struct SymbolInformation {
  std::string symbol;        // field 1
  std::string display_name;  // field 6
  bool operator==(const SymbolInformation&) const = default;
};

struct Occurrence {
  std::vector<std::int32_t> range;  // field 1, packed or not
  std::string symbol;               // field 2
  std::int32_t symbol_roles = 0;    // field 3
  bool operator==(const Occurrence&) const = default;
};

struct Document {
  std::string relative_path;               // field 1
  std::vector<Occurrence> occurrences;     // field 2
  std::vector<SymbolInformation> symbols;  // field 3
  bool operator==(const Document&) const = default;
};

struct Index {
  std::vector<Document> documents;                 // field 2
  std::vector<SymbolInformation> external_symbols; // field 3
  bool operator==(const Index&) const = default;
};

// An index written by another program is read whole; this caps its size.
inline constexpr std::size_t kDefaultMaxIndexBytes = std::size_t{1} << 30;

// Decodes one `Index` message from its bytes.
Res<Index> decode_index(std::string_view bytes);

// Reads and decodes an index file of at most `max_bytes`:
// "reading SCIP index at {path}: ..." when the file cannot be read,
// "parsing SCIP index protobuf: ..." when its bytes are no `Index`.
Res<Index> read_index_file(const fs::Path& path, std::size_t max_bytes = kDefaultMaxIndexBytes);

}  // namespace tamrow::scip
