/*
 * Turns kind text into graph kinds. User input goes through the alias lookup and then the fallible
 * conversion, which hands a malformed kind back as an error, while the indexer's own constants use
 * the conversion that aborts.
 */
#include "rust-indexer/kinds.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tamrow::rust_indexer {

namespace {
constexpr std::string_view kPrefix = "tamrow.code.";

// Matching is exact and case-sensitive. Documentation blocks, external declarations, citation keys
// and the edge kinds have no short form and must be given in full.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"fn", kind::fn},
    {"function", kind::fn},
    {"mod", kind::module},
    {"module", kind::module},
    {"struct", kind::struct_},
    {"enum", kind::enum_},
    {"union", kind::union_},
    {"trait", kind::trait},
    {"type", kind::type_alias},
    {"type_alias", kind::type_alias},
    {"impl", kind::impl},
    {"const", kind::constant},
    {"constant", kind::constant},
    {"static", kind::static_},
    {"macro", kind::macro},
    {"proc_macro", kind::proc_macro},
    {"crate", kind::crate_},
    {"field", kind::field},
    {"variant", kind::variant},
    {"assoc_type", kind::assoc_type},
    {"assoc_const", kind::assoc_const},
    {"trait_alias", kind::trait_alias},
};
}  // namespace

std::string code_kind_name(std::string_view text) {
  // The prefix alone marks a full kind; whether the rest names a known kind is not checked, so
  // "tamrow.code.xyz" passes through.
  if (text.size() >= kPrefix.size() && text.substr(0, kPrefix.size()) == kPrefix) return std::string(text);
  for (const auto& [alias, full] : kAliases)
    if (alias == text) return std::string(full);
  return std::string(text);
}

IxResult<hypergraph::SchemaKind> parse_schema_kind(std::string_view text) {
  auto parsed = hypergraph::SchemaKind::make(std::string(text));
  if (!parsed) {
    // The message is the graph store's own description of the fault.
    return ix_fail(IndexerError::bad_schema_kind(std::string(text), parsed.error().text()));
  }
  return std::move(*parsed);
}

hypergraph::SchemaKind static_kind(std::string_view text) {
  auto parsed = hypergraph::SchemaKind::make(std::string(text));
  if (!parsed) {
    // A string_view need not end in a null byte, so its length is passed along with the pointer.
    std::fprintf(stderr, "invalid static SchemaKind: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return std::move(*parsed);
}

}  // namespace tamrow::rust_indexer
