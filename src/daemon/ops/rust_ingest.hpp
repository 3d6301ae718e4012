#pragma once
// Indexing a Cargo workspace's crates into one workspace graph: `cargo
// metadata` chooses the packages, the nightly rustdoc documents them side
// by side, each document is walked into `tamrow.code.*` nodes and edges,
// and these are written in two batches (rows already stored are kept as
// they are) before the code items' text goes to the unified index in one
// batch. Ids follow from content, so an unchanged workspace ingested again
// writes no new rows.
//
// Indexing runs the crates' build scripts and procedural macros, so it
// happens only on this explicit request, every program runs in a process
// group of its own under a time limit and an output cap, and a request
// whose client has gone kills them.

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/time.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "hypergraph-core/ids.hpp"
#include "rust-indexer/toolchain.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrow::daemon {

// The JSON body of POST /workspaces/:id/code.
struct CodeIngestRequest {
  std::string manifest_path;  // an absolute path to an existing Cargo.toml
  bool include_path_deps = false;
  bool include_direct_deps = false;
};

const json::Record<CodeIngestRequest>& json_record(json::Tag<CodeIngestRequest>);

// Unknown keys are ignored; the errors are the reader's ("missing field
// `manifest_path`", "duplicate field `include_path_deps`", ...).
Result<CodeIngestRequest, std::string> parse_code_ingest_request(std::string_view body);

struct IngestCodeResult {
  std::uint32_t crates_indexed = 0;  // packages rustdoc wrote a document for
  std::uint32_t items = 0;           // nodes drafted, stored before or not
  std::uint32_t edges = 0;           // edges drafted
  std::uint64_t duration_ms = 0;
  // How long the workspace table was held for writing (not in the reply).
  std::chrono::nanoseconds write_lock_held{0};
};

// {"crates_indexed","duration_ms","edges","items"}
std::string code_ingest_result_json(const IngestCodeResult& result);

struct RustIngestOptions {
  rust_indexer::ToolchainEnv toolchain;  // with TAMROW_RUSTDOC_TIMEOUT_SECS
  std::size_t rustdoc_threads = 1;       // rustdoc runs at once
};

// The toolchain environment of this process and one rustdoc run per core;
// a malformed TAMROW_RUSTDOC_TIMEOUT_SECS is the error.
Res<RustIngestOptions> rust_ingest_options_from_env();

// UnknownWorkspace (checked before any program runs); BadRequest for a
// manifest path that is not absolute or not an existing regular file named
// Cargo.toml; Indexer for a failure of cargo metadata, of a rustdoc run
// (the first recorded), of reading, parsing or walking a document, or of a
// record's kind check, all before anything is written; Substrate when the
// store refuses a batch; Retrieval when the index cannot take the units
// (the rows stay written, and a repeat completes the index).
EngineResult<IngestCodeResult> ingest_rust_workspace(Engine& engine, const hypergraph::Ulid& workspace,
                                                     const CodeIngestRequest& request,
                                                     const RustIngestOptions& options,
                                                     const std::atomic<bool>* cancel = nullptr,
                                                     const time::Clock& clock = time::system_clock());

}  // namespace tamrow::daemon
