#pragma once
// The vocabulary of the code graph: its node and edge kinds, the short kind
// names users type, and the one conversion from kind text to a graph kind.

#include "hypergraph-core/schema_kind.hpp"
#include "rust-indexer/error.hpp"

#include <array>
#include <string>
#include <string_view>

namespace tamrow::rust_indexer {

namespace kind {
inline constexpr std::string_view crate_ = "tamrow.code.crate";
inline constexpr std::string_view module = "tamrow.code.module";
inline constexpr std::string_view struct_ = "tamrow.code.struct";
inline constexpr std::string_view enum_ = "tamrow.code.enum";
inline constexpr std::string_view union_ = "tamrow.code.union";
inline constexpr std::string_view trait = "tamrow.code.trait";
inline constexpr std::string_view type_alias = "tamrow.code.type_alias";
inline constexpr std::string_view constant = "tamrow.code.constant";
inline constexpr std::string_view static_ = "tamrow.code.static";
inline constexpr std::string_view fn = "tamrow.code.fn";
inline constexpr std::string_view impl = "tamrow.code.impl";
inline constexpr std::string_view assoc_const = "tamrow.code.assoc_const";
inline constexpr std::string_view assoc_type = "tamrow.code.assoc_type";
inline constexpr std::string_view variant = "tamrow.code.variant";
inline constexpr std::string_view field = "tamrow.code.field";
inline constexpr std::string_view macro = "tamrow.code.macro";
inline constexpr std::string_view proc_macro = "tamrow.code.proc_macro";
inline constexpr std::string_view trait_alias = "tamrow.code.trait_alias";
inline constexpr std::string_view doc_block = "tamrow.code.doc_block";
inline constexpr std::string_view external_decl = "tamrow.code.external_decl";
inline constexpr std::string_view cite_ref = "tamrow.code.cite_ref";

inline constexpr std::string_view contains = "tamrow.code.contains";
inline constexpr std::string_view owns = "tamrow.code.owns";
inline constexpr std::string_view has_doc = "tamrow.code.has_doc";
inline constexpr std::string_view has_impl = "tamrow.code.has_impl";
inline constexpr std::string_view impls_for = "tamrow.code.impls_for";
inline constexpr std::string_view references = "tamrow.code.references";
inline constexpr std::string_view same_decl = "tamrow.code.same_decl";
inline constexpr std::string_view cites = "tamrow.code.cites";
}  // namespace kind

// Every node kind, in the order statistics and the reference search use.
inline constexpr std::array<std::string_view, 21> CODE_NODE_KINDS = {
    kind::crate_,     kind::module,      kind::struct_,    kind::enum_,     kind::union_,
    kind::trait,      kind::type_alias,  kind::constant,   kind::static_,   kind::fn,
    kind::impl,       kind::assoc_const, kind::assoc_type, kind::variant,   kind::field,
    kind::macro,      kind::proc_macro,  kind::trait_alias, kind::doc_block, kind::external_decl,
    kind::cite_ref};

// The code item kinds, in the fixed order the code query and the crate
// item listing search them (crates, doc blocks, external declarations and
// citation keys are no items).
inline constexpr std::array<std::string_view, 17> CODE_ITEM_KINDS = {
    kind::module,     kind::struct_,    kind::enum_,      kind::union_,    kind::trait,   kind::type_alias,
    kind::constant,   kind::static_,    kind::fn,         kind::impl,      kind::assoc_const,
    kind::assoc_type, kind::variant,    kind::field,      kind::macro,     kind::proc_macro,
    kind::trait_alias};

// Every edge kind, in the order of the statistics.
inline constexpr std::array<std::string_view, 8> CODE_EDGE_KINDS = {
    kind::contains,   kind::owns,      kind::has_doc,   kind::has_impl,
    kind::impls_for,  kind::references, kind::same_decl, kind::cites};

// The code graph's schema version, 0.1.
inline constexpr hypergraph::SchemaVersion kCodeSchemaVersion{0, 1};

// The kind a user's short name stands for ("fn" -> tamrow.code.fn); a full
// kind and any unknown text come back unchanged.
std::string code_kind_name(std::string_view text);

// The graph kind of `text`, or BadSchemaKind naming it.
IxResult<hypergraph::SchemaKind> parse_schema_kind(std::string_view text);

// For the indexer's own fixed kinds: a malformed one is a programming error
// and stops the process.
hypergraph::SchemaKind static_kind(std::string_view text);

}  // namespace tamrow::rust_indexer
