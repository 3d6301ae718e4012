/*
 * Indexes a Cargo workspace into the graph and the retrieval index. Packages are discovered, their
 * rustdoc JSON is built and walked into node and edge records, the nodes' texts are embedded, and
 * nodes, edges and units then go to the store in one write. The slow steps come before the
 * exclusive store lock, and a failure in them returns before that write. Saving the index to disk
 * comes last, and a failure there is only logged.
 */
#include "daemon/ops/rust_ingest.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "daemon/ops/counts.hpp"
#include "daemon/ops/indexes.hpp"
#include "daemon/ops/node_text.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "rag/index.hpp"
#include "rag/sync.hpp"
#include "rag/unit.hpp"
#include "rust-indexer/index.hpp"
#include "rust-indexer/packages.hpp"
#include "rust-indexer/parse.hpp"
#include "rust-indexer/rustdoc_run.hpp"
#include "rust-indexer/walk.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace tamrow::daemon {

// Only manifest_path is required; a body may leave out either flag.
const json::Record<CodeIngestRequest>& json_record(json::Tag<CodeIngestRequest>) {
  static const auto r = json::Record<CodeIngestRequest>("CodeIngestRequest")
                            .field("manifest_path", &CodeIngestRequest::manifest_path)
                            .field("include_path_deps", &CodeIngestRequest::include_path_deps, json::MayBeAbsent)
                            .field("include_direct_deps", &CodeIngestRequest::include_direct_deps, json::MayBeAbsent);
  return r;
}

namespace {

namespace ri = rust_indexer;
namespace fsys = std::filesystem;

// Keeps just the text of the indexer's error, so callers see one Indexer error whatever its cause
// was.
EngineError indexer(const ri::IndexerError& e) { return {engine_error::Indexer{e.text()}}; }

// A relative path would be read against the daemon's working directory and
// stored as a relative workspace root that later source reads resolve
// somewhere else; anything but a regular Cargo.toml is no manifest.
EngineResult<void> check_manifest(const std::string& manifest) {
  const fsys::path path(manifest);
  // Dumping the path as JSON puts it in quotes and escapes control characters, so it stays
  // readable inside the messages.
  const std::string shown = json::json(manifest).dump();
  if (!path.is_absolute())
    return tl::unexpected(EngineError::bad_request(fmt::format("manifest_path {} is not an absolute path", shown)));
  if (path.filename() != "Cargo.toml")
    return tl::unexpected(EngineError::bad_request(fmt::format("manifest_path {} does not name a Cargo.toml", shown)));
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted, while a directory named
  // Cargo.toml is refused.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return tl::unexpected(
        EngineError::bad_request(fmt::format("manifest_path {} is not an existing regular file", shown)));
  return {};
}

// What the slow phase hands to the write phase: records already hashed, in the order the artifacts
// were walked, so that no rustdoc output is read under the store lock.
struct Job {
  std::uint32_t crates_indexed = 0;
  std::vector<hypergraph::Node> nodes;
  std::vector<hypergraph::Edge> edges;
};

// Everything before the writes: the store is not touched, so any failure
// here leaves the workspace as it was.
ri::IxResult<Job> run_rust_ingest_job(const hypergraph::Ulid& workspace, const CodeIngestRequest& request,
                                      const hypergraph::SchemaRegistry& registry, const RustIngestOptions& options,
                                      const std::atomic<bool>* cancel, const time::Clock& clock) {
  const fsys::path manifest(request.manifest_path);
  const fsys::path root = manifest.parent_path();
  // Cargo runs in the workspace (its manifest path is absolute), so that it
  // reads the workspace's own configuration, as the user's cargo there would.
  ri::ToolchainEnv toolchain = options.toolchain;
  toolchain.child_dir = root;
  auto packages = ri::discover_workspace_packages(
      manifest, toolchain, ri::PackageSelection{request.include_path_deps, request.include_direct_deps}, cancel);
  if (!packages) return ri::ix_fail(std::move(packages.error()));

  // One run id serves the whole ingest: every crate of the loop below is walked with it.
  const hypergraph::Ulid run_id = hypergraph::Ulid::generate(clock);
  const std::string root_text = fs::display(root);
  auto artifacts =
      ri::build_rustdoc_artifacts(*packages, root / "target", toolchain, options.rustdoc_threads, cancel);
  if (!artifacts) return ri::ix_fail(std::move(artifacts.error()));

  Job job;
  job.crates_indexed = saturate32(artifacts->size());
  for (const auto& a : *artifacts) {
    ri::WalkOutput walked;
    {
      auto bytes = fs::read_file(a.json_path);
      if (!bytes) {
        // An error number of 0 means that the failure did not come from a system call. strerror
        // would describe it as success, so the error's own message is used instead.
        const int err = bytes.error().sys_errno();
        return ri::ix_fail(ri::IndexerError::io(fs::display(a.json_path),
                                                err != 0 ? std::strerror(err) : bytes.error().message(), err));
      }
      auto crate = ri::read_rustdoc_document(a.package.name, *bytes);
      if (!crate) return ri::ix_fail(std::move(crate.error()));
      const ri::PackageFacts facts{a.package.name, a.package.version, a.package.manifest_path, root_text,
                                   a.package.is_workspace_member, a.package.is_path_dep};
      walked = ri::walk_crate(*crate, facts, workspace, run_id);
    }  // the document and its model go before the records are built
    // Drafts are moved out as they are hashed. The first one that fails drops the whole job,
    // including the crates already finished, so a partial set of records does not reach the
    // caller.
    for (auto& draft : walked.nodes) {
      auto node = hypergraph::hash_node_content(std::move(draft), registry, clock);
      if (!node) return ri::ix_fail(ri::IndexerError::substrate(std::move(node.error())));
      job.nodes.push_back(std::move(*node));
    }
    for (auto& draft : walked.edges) {
      auto edge = hypergraph::hash_edge_content(std::move(draft), registry, clock);
      if (!edge) return ri::ix_fail(ri::IndexerError::substrate(std::move(edge.error())));
      job.edges.push_back(std::move(*edge));
    }
  }
  return job;
}

}  // namespace

// Checks only the form of the body; whether the manifest path is usable is checked by
// check_manifest when the ingest runs.
Result<CodeIngestRequest, std::string> parse_code_ingest_request(std::string_view body) {
  auto read = json::from_text<CodeIngestRequest>(body);
  if (!read) return tl::unexpected(read.error().text);
  return std::move(*read);
}

// Doubled braces are fmt's escape for literal ones. All four values are counts, so nothing needs
// JSON escaping: {"crates_indexed":2,"duration_ms":1500,"edges":40,"items":25}.
std::string code_ingest_result_json(const IngestCodeResult& result) {
  return fmt::format(R"({{"crates_indexed":{},"duration_ms":{},"edges":{},"items":{}}})", result.crates_indexed,
                     result.duration_ms, result.edges, result.items);
}

Res<RustIngestOptions> rust_ingest_options_from_env() {
  auto toolchain = ri::toolchain_env_from_process();
  if (!toolchain) return tl::unexpected(std::move(toolchain.error()));
  RustIngestOptions options;
  options.toolchain = std::move(*toolchain);
  // hardware_concurrency may return 0 when the number is unknown, and at least one thread is
  // needed.
  options.rustdoc_threads = std::max(1u, std::thread::hardware_concurrency());
  return options;
}

EngineResult<IngestCodeResult> ingest_rust_workspace(Engine& engine, const hypergraph::Ulid& workspace,
                                                     const CodeIngestRequest& request, const RustIngestOptions& options,
                                                     const std::atomic<bool>* cancel, const time::Clock& clock) {
  // The workspace is checked before the manifest, so a request wrong in both is answered with
  // UnknownWorkspace.
  if (!workspace_exists(engine, workspace))
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{workspace.to_string()}});
  // The duration is measured on the steady clock, which changes of the system time do not affect;
  // the `clock` parameter is for the run id and the records.
  const auto started = std::chrono::steady_clock::now();
  auto registry = lookup_workspace(engine, workspace);
  if (!registry) return tl::unexpected(std::move(registry.error()));
  if (auto ok = check_manifest(request.manifest_path); !ok) return tl::unexpected(std::move(ok.error()));

  auto job = run_rust_ingest_job(workspace, request, **registry, options, cancel, clock);
  if (!job) return tl::unexpected(indexer(job.error()));

  // Every node's unit, stored or new, embedded before anything is written
  // and with no lock held: an embedder that fails leaves nothing, and a
  // repeat after an earlier failure completes what is missing.
  std::map<std::uint64_t, rag::UnitDraft> units;
  std::vector<std::uint64_t> unit_order;
  for (const auto& node : job->nodes) {
    // A node without index text is still stored as a node; it only gets no unit.
    auto unit = node_index_text(workspace, node);
    if (!unit) continue;
    const std::uint64_t id = rag::unit_id_of(*unit);
    // `second` is true only for a new id, so a unit that turns up twice keeps its first place in
    // the order but takes its last draft: A, B, A' are embedded as A', B.
    if (units.insert_or_assign(id, std::move(*unit)).second) unit_order.push_back(id);
  }
  std::vector<rag::UnitDraft> batch;
  batch.reserve(unit_order.size());
  // The batch follows the order of first sight, not the map's order by id. The drafts are moved
  // out, so the map must not be read after this loop.
  for (std::uint64_t id : unit_order) batch.push_back(std::move(units.at(id)));
  auto embedded = embed_index_units(engine, std::move(batch));
  if (!embedded) return tl::unexpected(std::move(embedded.error()));

  // The table is held only for the one write of nodes, edges and units:
  // graph reads and writes of every workspace wait while it is held.
  IngestCodeResult result;
  {
    const auto locked = std::chrono::steady_clock::now();
    std::unique_lock lock(engine.workspace_stores_mutex);
    auto found = workspace_store_locked(engine, workspace);
    if (!found) return tl::unexpected(std::move(found.error()));
    // Needs the exclusive hold taken above. The nodes and edges stay in the job, as their counts
    // are read for the result further down.
    if (auto ok = store_whole_locked(engine, **found, job->nodes, job->edges, std::move(*embedded)); !ok)
      return tl::unexpected(std::move(ok.error()));
    result.write_lock_held = std::chrono::steady_clock::now() - locked;
  }
  // Runs after the store lock is released. The nodes, edges and units are already in place by now,
  // so a failed save does not turn the ingest into an error.
  if (auto saved = save_index_if_unsaved(engine); !saved)
    log::warn("tamrow_daemon::rust_ingest", "saving the retrieval index failed; the daemon's saver tries again",
              {{"error", saved.error().message()}});

  result.crates_indexed = job->crates_indexed;
  // These count the records this run produced, including nodes and edges the store may already
  // have held.
  result.items = saturate32(job->nodes.size());
  result.edges = saturate32(job->edges.size());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Clamped at 0 before the cast to unsigned, where a negative value would wrap to a huge one.
  // Fractions are cut off: 1.9 ms is reported as 1.
  result.duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return result;
}

}  // namespace tamrow::daemon
