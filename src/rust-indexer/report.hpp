#pragma once
// The answers of the read-only `rust` subcommands as the text they print:
// fixed-width tables for people or, where offered, JSON indented by two
// spaces. Each function reads the code store and returns the whole text, so
// nothing is printed when a query fails half-way.

#include "rust-indexer/error.hpp"
#include "rust-indexer/query.hpp"
#include "rust-indexer/semantic.hpp"
#include "rust-indexer/store.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::rust_indexer {

// `text` when it has at most `n` bytes; otherwise "…" and its last n − 1
// bytes, the cut moved forward to the next character start so the result
// stays UTF-8 (and so may keep fewer bytes).
std::string truncate_front(std::string_view text, std::size_t n);

// The kind without its leading "tamrow.code.": once, or as often as it
// repeats at the front.
std::string short_kind(std::string_view kind, bool repeatedly = true);

// Whether a format option asks for JSON: exactly "json".
bool wants_json(std::string_view format);

IxResult<std::string> find_symbol_report(CodeStore& store, std::string_view name,
                                         const std::optional<std::string>& kind, bool json);
// Impl blocks whose target type or trait has a name containing `target`,
// found through impls_for edges, then has_impl edges: one row per (impl,
// target name), the first found standing, sorted stably by target name,
// then impl name. `partner` is the target name.
IxResult<std::vector<ItemRow>> find_impl_rows(CodeStore& store, std::string_view target);

struct ReferenceRow {
  std::string id, name, kind, file;  // of the referencing item
  std::uint64_t line = 0;
  std::string target_name;
  bool operator==(const ReferenceRow&) const = default;
};
// Which repeats of (referencing item, target name) are dropped: only
// neighbours in collection order (the command), or every later one (the
// agent tool).
enum class RepeatRule { Neighbours, Anywhere };
// Items that reference, through references edges, a node of the code kinds
// whose name contains `target`; sorted stably by target name, then
// referencing name.
IxResult<std::vector<ReferenceRow>> find_reference_rows(CodeStore& store, std::string_view target, RepeatRule repeats);

IxResult<std::string> find_impls_report(CodeStore& store, std::string_view target, bool json);
IxResult<std::string> find_references_report(CodeStore& store, std::string_view target, bool json);

struct CitationRow {
  std::string id;
  std::string name;
  std::string kind;
  std::string file;
  std::uint64_t line = 0;
  std::string cite_key;
  bool operator==(const CitationRow&) const = default;
};

// The citations of nodes whose name contains `target`, sorted by name, then key.
IxResult<std::vector<CitationRow>> citation_rows(CodeStore& store, std::string_view target);
// The title of the library entry under a key, or nothing when it does not load.
using TitleLookup = std::function<std::optional<std::string>(const std::string& key)>;
std::string cites_report(const std::vector<CitationRow>& rows, std::string_view target,
                         const TitleLookup& title_of, bool json);

// `rust semantic-search`: JSON (two-space indent, scores as the shortest
// text of the 32-bit value, null when not finite) or the table.
std::string semantic_search_report(const std::vector<SemanticHit>& hits, std::string_view query, bool json);

IxResult<std::string> list_crates_report(CodeStore& store);

// Nodes and edges of the store's workspace: the totals over every kind,
// and per code kind (in the order of the kind lists) the kinds that have any.
struct StoreCounts {
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;
  std::vector<std::pair<std::string, std::uint64_t>> nodes_by_kind;
  std::vector<std::pair<std::string, std::uint64_t>> edges_by_kind;
};
IxResult<StoreCounts> count_store(CodeStore& store);
// `root_text` and `store_path` head the report.
IxResult<std::string> stats_report(CodeStore& store, std::string_view root_text, const Path& store_path);

}  // namespace tamrow::rust_indexer
