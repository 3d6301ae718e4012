#pragma once
// The engine's reads of a workspace's Rust code graph: the code query, the
// crate list, a crate's items, and one item by id or by canonical path.
// Each holds the workspace registry's read side from the lookup until its
// answer is built, so a change of the registry waits for running reads.
// UnknownWorkspace carries the id's ULID text; a store failure is
// Substrate, with nothing of what was gathered.

#include "base/json.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "hypergraph-core/ids.hpp"
#include "rust-indexer/code_browse.hpp"
#include "rust-indexer/code_query.hpp"

#include <string_view>
#include <vector>

namespace tamrow::daemon {

EngineResult<std::vector<hypergraph::NodeId>> execute_code_query(Engine& engine, const hypergraph::Ulid& workspace,
                                                                 const rust_indexer::CodeQuery& query);

EngineResult<json::json> list_code_crates(Engine& engine, const hypergraph::Ulid& workspace);

// Whether nodes of `kind` belong to a code graph (crates, items, doc
// blocks, external declarations, citation keys): what an item id may name.
bool is_code_node_kind(std::string_view kind);

// WrongNode when the crate id names a node of another kind; an id that
// names no node owns nothing.
EngineResult<json::json> list_crate_items(Engine& engine, const hypergraph::Ulid& workspace,
                                          const hypergraph::NodeId& crate,
                                          const rust_indexer::CrateItemsFilter& filter);

// UnknownDocument with the item id's ULID text when there is no such node,
// WrongNode when it is no node of a code graph.
EngineResult<json::json> get_code_item(Engine& engine, const hypergraph::Ulid& workspace,
                                       const hypergraph::NodeId& item);

// UnknownDocument "no item with canonical_path=<path>" when none matches.
EngineResult<json::json> find_code_item_by_path(Engine& engine, const hypergraph::Ulid& workspace,
                                                std::string_view path);

}  // namespace tamrow::daemon
