#pragma once
// A workspace's share of the unified retrieval index: how many of its units
// the index holds, and a rebuild that offers every indexable node of its
// graph to the index again.

#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "hypergraph-core/ids.hpp"
#include "hypergraph-core/records.hpp"
#include "rag/sync.hpp"
#include "rag/unit.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::hypergraph {
class HypergraphStore;
}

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

// The index units of one write, embedded before anything of it is stored,
// with no lock of the engine held. Retrieval "the retrieval index is
// written by another process" when this daemon only reads the index (and
// there are units to write); ComponentMissing (missing_ml_worker_text) when
// it fails for want of the ML worker; else Retrieval with `prefix` and the
// embedder's message, followed, when the in-process model could not be
// loaded because its files are missing, by the sentence that names the
// model, the model cache and how to fill it. No units embed nothing and need
// no embedder.
EngineResult<rag::EmbeddedBatch> embed_index_units(Engine& engine, std::vector<rag::UnitDraft> units,
                                                   std::string_view prefix = {});

// When the embedding falls to the ML worker (no in-process model) and the
// worker cannot run because its project or `uv` is absent: the text that
// names what is missing, where it was looked for and the variable that
// points elsewhere, then the missing model's sentence. Nothing otherwise.
std::optional<std::string> missing_ml_worker_text(Engine& engine);

// An embedding failure's text for a client: `prefix`, the error, and the
// missing model's sentence when the in-process model is absent.
std::string embedding_failure_text(Engine& engine, std::string_view prefix, const Error& error);

// A failed write of a store under the data root as the client hears it:
// DiskFull naming the store, the disk and the room left when the disk was
// full, else Retrieval (for the index, `text` after `prefix`) or Substrate
// (for the graph).
EngineError index_write_failure(const Engine& engine, const Error& error, std::string_view prefix = {});
EngineError graph_write_failure(const Engine& engine, hypergraph::HypergraphError error);

// Whether a whole write saves the index files itself or leaves them to the
// daemon's saver.
enum class IndexSave { Now, Owed };

// Stores one write as a unit: its embedded units in the unified index, then
// its nodes and edges in one graph transaction. The caller holds the write
// side of workspace_stores_mutex. When the graph write fails, the units
// that this write added are taken out again, so that a failed call leaves
// neither rows nor units; units that were stored before stay. The index
// files are left to the daemon's saver (index_unsaved). Substrate for the
// graph, Retrieval for the index.
EngineResult<void> store_whole_locked(Engine& engine, hypergraph::HypergraphStore& store,
                                      std::span<const hypergraph::Node> nodes, std::span<const hypergraph::Edge> edges,
                                      rag::EmbeddedBatch units);

// The same, holding the write side of the lock for the write alone, then,
// with IndexSave::Now, saving the index files with the lock released (a
// failed save is only logged: the write stands and the saver tries again).
// UnknownWorkspace when the workspace is not open.
EngineResult<void> store_whole(Engine& engine, const hypergraph::Ulid& workspace,
                               std::span<const hypergraph::Node> nodes, std::span<const hypergraph::Edge> edges,
                               rag::EmbeddedBatch units, IndexSave save);

// {"lex":{"docs":N},"dense":{"docs":N}}
std::string index_status_json(std::uint64_t docs);

}  // namespace tamrow::daemon
