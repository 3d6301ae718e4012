#pragma once
// The code-files ingest and the symbol lookup: a project directory's
// Python, C++ and Rust sources become, in one workspace's graph, a
// `tamrow.code.file` node per source file that defines a symbol, a
// `tamrow.code.symbol` node per symbol, `tamrow.code.defines` edges from
// files to their symbols and `tamrow.code.reference` edges from files to
// the symbols they use; every symbol becomes one unit of the `code` corpus
// of the unified index. Ids follow from content, so an unchanged tree
// ingested again writes nothing new.

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/time.hpp"
#include "code-index/deep.hpp"
#include "code-index/structural.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "hypergraph-core/ids.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::daemon {

inline constexpr std::string_view kCodeFileKind = "tamrow.code.file";
inline constexpr std::string_view kCodeSymbolKind = "tamrow.code.symbol";
inline constexpr std::string_view kCodeDefinesKind = "tamrow.code.defines";
inline constexpr std::string_view kCodeReferenceKind = "tamrow.code.reference";

// The JSON body of POST /workspaces/:id/code-files.
struct CodeFilesIngestRequest {
  std::string root;                // an absolute path to an existing directory
  std::vector<std::string> scope;  // project-relative prefixes; empty: the whole tree
  // Also run the deep tier: the project's own build context and external
  // SCIP indexers. It executes the project's build code, so only on request.
  bool deep = false;
};

const ::tamrow::json::Record<CodeFilesIngestRequest>& json_record(::tamrow::json::Tag<CodeFilesIngestRequest>);

// Unknown keys are ignored; the errors are the reader's ("missing field
// `root`", "duplicate field `scope`", "invalid type: ...").
Result<CodeFilesIngestRequest, std::string> parse_code_files_request(std::string_view body);

struct IngestCodeFilesResult {
  std::uint32_t files = 0;    // file nodes built
  std::uint32_t symbols = 0;  // symbols after the tiers were combined
  std::uint32_t edges = 0;    // defines plus reference edges built
  bool deep_tier = false;     // a deep index was merged in
  std::uint64_t duration_ms = 0;
};

// {"deep_tier","duration_ms","edges","files","symbols"}, keys in byte order.
std::string ingest_result_json(const IngestCodeFilesResult& result);

// The bounds of one ingest, from the environment: TAMROW_CODE_MAX_FILE_BYTES
// (default 4 MiB), TAMROW_CODE_MAX_FILES (default 200000),
// TAMROW_CODE_PARSE_TIMEOUT_MS (default 10000); a value that is not a
// whole number keeps the default.
code_index::StructuralOptions code_ingest_options_from_env();

// The deep tier's limits, from the environment: TAMROW_CODE_BUILD_TIMEOUT_MS
// and TAMROW_CODE_INDEXER_TIMEOUT_MS (default 30 minutes each),
// TAMROW_CODE_TOOL_MAX_OUTPUT_BYTES (each captured stream, default 16 MiB),
// TAMROW_CODE_MAX_INDEX_BYTES (a SCIP index file, default 1 GiB), and
// TAMROW_SCIP_PYTHON, the path of an installed scip-python to run instead
// of the pinned package through `npx --no`.
code_index::DeepOptions code_deep_options_from_env();

// With `deep`, the deep tier runs after the structural one and its graph
// replaces the structural records file by file; a language whose run fails
// is logged with why and adds nothing, and the reply's `deep_tier` says
// whether a deep graph was merged in.
// Refuses (BadRequest) a root that is not absolute or not an existing
// directory, a scope entry with a ".." component, and a tree with more
// files than the cap; UnknownWorkspace; Indexer for an internal failure of
// the walk or the tagger; Substrate when the graph refuses a record;
// Retrieval when the units cannot be embedded or written. Files skipped
// (too large, unreadable, not UTF-8, timed out) are counted in one warning
// per run.
EngineResult<IngestCodeFilesResult> ingest_code_files(Engine& engine, const hypergraph::Ulid& workspace,
                                                      const CodeFilesIngestRequest& request,
                                                      const code_index::StructuralOptions& options,
                                                      const time::Clock& clock = time::system_clock(),
                                                      const code_index::DeepOptions& deep_options = {});

// The workspace's `tamrow.code.symbol` nodes whose `name` attribute is a
// string equal to `name` byte for byte, in the store's order, each as
// {"file","id","lang","line","name","symbol_id","syntax_type","tier"}
// (keys in byte order; an absent attribute is null). UnknownWorkspace;
// Substrate when the store cannot be read.
EngineResult<json::json> find_code_symbols(Engine& engine, const hypergraph::Ulid& workspace, std::string_view name);

}  // namespace tamrow::daemon
