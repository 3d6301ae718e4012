#pragma once
// A workspace's share of the unified retrieval index: how many of its units
// the index holds, and a rebuild that offers every indexable node of its
// graph to the index again.

#include "daemon/lib/engine.hpp"
#include "daemon/lib/engine_error.hpp"
#include "hypergraph-core/ids.hpp"
#include "rag/unit.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tamrow::daemon {

// The kinds a rebuild reads, in the order it reads them. Library passages
// recorded by retrieval are not among them: they come back with the query
// that found them.
inline constexpr std::array<std::string_view, 12> kRebuildKinds = {
    "tamrow.claim.assertion", "tamrow.evidence.pdf_span", "tamrow.evidence.ocr_block", "tamrow.code.doc_block",
    "tamrow.code.fn",         "tamrow.code.struct",       "tamrow.code.enum",          "tamrow.code.trait",
    "tamrow.code.module",     "tamrow.code.type_alias",   "tamrow.code.constant",      "tamrow.code.static"};

// The number of the workspace's units in the unit registry (corpus
// workspace, project the workspace id). Reads the registry only.
// UnknownWorkspace before anything is read; Retrieval "invariant: {}" when
// the registry cannot be queried.
EngineResult<std::uint64_t> workspace_index_docs(Engine& engine, const hypergraph::Ulid& workspace);

// Every node of the rebuild kinds that has index text, in kind order, handed
// to the index in one batch; the number handed over, saturated to 32 bits.
// Nodes without index text (blank claims, OCR blocks) are not counted.
// UnknownWorkspace; Substrate when the graph cannot be read (nothing is
// sent to the index then); Retrieval "invariant: {}" when the batch fails.
EngineResult<std::uint32_t> rebuild_workspace_indexes(Engine& engine, const hypergraph::Ulid& workspace);

// Embeds the units and writes them to the unified index in one batch, saving
// its files at once when `persist` is set (else the daemon's saver does).
// Retrieval "the retrieval index is written by another process" when this
// daemon only reads the index; Retrieval with the index's message when the
// batch fails.
EngineResult<void> write_index_batch(Engine& engine, std::vector<rag::UnitDraft> units, bool persist);

// {"lex":{"docs":N},"dense":{"docs":N}}
std::string index_status_json(std::uint64_t docs);

}  // namespace tamrow::daemon
