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

// One occurrence as the walk meets it: views into the bytes walked, and a
// range buffer the walk reuses for the next occurrence.
struct OccurrenceView {
  std::vector<std::int32_t> range;
  std::string_view symbol;
  std::int32_t symbol_roles = 0;
};

// What a walk over an index reports, in wire order. A document's fields
// come between begin_document and end_document; its relative path may
// come after its occurrences (and more than once: the last one holds).
// Views are valid only for the bytes walked.
class IndexVisitor {
 public:
  virtual ~IndexVisitor() = default;
  virtual void begin_document() {}
  virtual void document_path(std::string_view /*path*/) {}
  virtual void occurrence(const OccurrenceView& /*occurrence*/) {}
  virtual void document_symbol(std::string_view /*symbol*/, std::string_view /*display_name*/) {}
  virtual void end_document() {}
  virtual void external_symbol(std::string_view /*symbol*/, std::string_view /*display_name*/) {}
};

// Walks one `Index` message without building it, so a large index costs no
// memory beyond its bytes and what the visitor keeps. Fails on the first
// malformed field; the visitor may have seen part of the index by then.
Status visit_index(std::string_view bytes, IndexVisitor& visitor);

// Decodes one `Index` message from its bytes.
Res<Index> decode_index(std::string_view bytes);

// Reads and decodes an index file of at most `max_bytes`:
// "reading SCIP index at {path}: ..." when the file cannot be read,
// "parsing SCIP index protobuf: ..." when its bytes are no `Index`.
Res<Index> read_index_file(const fs::Path& path, std::size_t max_bytes = kDefaultMaxIndexBytes);

}  // namespace tamrow::scip
