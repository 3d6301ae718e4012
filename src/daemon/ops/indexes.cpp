/*
 * Counts, rebuilds and writes a workspace's share of the retrieval index and keeps it in step with
 * the workspace graph. A write has two phases: embed_index_units secures the writer role and
 * embeds, then store_whole takes workspace_stores_mutex and passes the finished batch to
 * store_whole_locked, which joins the index write to the graph insert. A rebuild reads the graph
 * under the shared side of that mutex and updates the index after letting it go. The failure
 * helpers turn low-level errors into what a client is told.
 */
#include "daemon/ops/indexes.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "claims/kinds.hpp"
#include "daemon/ops/index_writer.hpp"
#include "daemon/ops/node_text.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/store.hpp"
#include "ml/bge_embedder.hpp"
#include "ocr/provision.hpp"
#include "rag/index.hpp"
#include "rag/registry.hpp"
#include "rag/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <shared_mutex>
#include <vector>

namespace tamrow::daemon {

EngineResult<std::uint64_t> workspace_index_docs(Engine& engine, const hypergraph::Ulid& workspace) {
  if (!workspace_exists(engine, workspace))
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{workspace.to_string()}});
  rag::UnitFilter filter;
  filter.corpus = rag::Corpus::Workspace;
  filter.project = workspace.to_string();
  // The count is the number of ids selected, so it tells what the registry lists, not what the
  // graph could offer.
  auto ids = rag::select_unit_ids(*engine.rag->registry, filter);
  if (!ids) return tl::unexpected(EngineError::retrieval(fmt::format("invariant: {}", ids.error().message())));
  return static_cast<std::uint64_t>(ids->size());
}

EngineResult<std::uint32_t> rebuild_workspace_indexes(Engine& engine, const hypergraph::Ulid& workspace) {
  if (!workspace_exists(engine, workspace))
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{workspace.to_string()}});
  std::vector<rag::UnitDraft> units;
  {
    // Held only while nodes are turned into drafts. The embedding and the index write come after
    // this block, so they do not keep graph writers waiting.
    std::shared_lock lock(engine.workspace_stores_mutex);
    auto found = workspace_store_locked(engine, workspace);
    if (!found) return tl::unexpected(std::move(found.error()));
    for (auto kind : kRebuildKinds) {
      auto nodes = (*found)->list_nodes_by_kind(workspace, claims::static_kind(kind));
      if (!nodes) return tl::unexpected(EngineError::substrate(std::move(nodes.error())));
      for (const auto& node : *nodes)
        if (auto unit = node_index_text(workspace, node)) units.push_back(std::move(*unit));
    }
  }
  // Counted here because units is moved into the sync below. An empty batch returns 0 before the
  // writer role or an embedder is asked for.
  const auto indexed = static_cast<std::uint32_t>(
      std::min<std::size_t>(units.size(), std::numeric_limits<std::uint32_t>::max()));
  if (units.empty()) return indexed;
  if (auto writable = take_index_for_write(engine); !writable) return tl::unexpected(std::move(writable.error()));
  auto embedder = active_embedder(engine);
  auto written = rag::sync_units_batch(*engine.rag, std::move(units), *embedder, false);
  if (!written) return tl::unexpected(index_write_failure(engine, written.error(), "invariant: "));
  return indexed;
}

EngineResult<rag::EmbeddedBatch> embed_index_units(Engine& engine, std::vector<rag::UnitDraft> units,
                                                   std::string_view prefix) {
  if (units.empty()) return rag::EmbeddedBatch{};
  // The role comes before the embedding, so a write that could not be stored fails before the
  // costly step.
  if (auto writable = take_index_for_write(engine); !writable) return tl::unexpected(std::move(writable.error()));
  auto embedder = active_embedder(engine);
  auto embedded = rag::embed_units_batch(std::move(units), *embedder);
  if (!embedded) {
    // Looked into only after a failure: an absent worker explains it better than the embedder's
    // own message and has its own error kind.
    if (auto missing = missing_ml_worker_text(engine)) return tl::unexpected(EngineError{engine_error::ComponentMissing{*missing}});
    return tl::unexpected(EngineError::retrieval(embedding_failure_text(engine, prefix, embedded.error())));
  }
  return std::move(*embedded);
}

std::optional<std::string> missing_ml_worker_text(Engine& engine) {
  if (in_process_embedder_loaded(engine)) return std::nullopt;
  std::string text;
  // The directory is checked first, so when both the project and uv are absent the text names the
  // directory only.
  if (!fs::is_dir(engine.ml_worker_crate)) {
    text = fmt::format(
        "ml worker: the ML worker project `tamrow-ml-worker` is not at {}, where this daemon looks for it; put it "
        "there or set TAMROW_ML_WORKER_CRATE to its directory",
        fs::display(engine.ml_worker_crate));
  } else if (!ocr::locate_uv()) {
    text = fmt::format(
        "ml worker: `uv`, which runs the ML worker at {}, is found neither on PATH nor at ~/.local/bin/uv; install it "
        "or set TAMROW_UV_BIN to it",
        fs::display(engine.ml_worker_crate));
  } else {
    return std::nullopt;
  }
  // The worker stands in for the in-process model: either one will do.
  if (auto model = ml::bge_missing_model_text()) text += fmt::format("; {}", *model);
  return text;
}

std::string embedding_failure_text(Engine& engine, std::string_view prefix, const Error& error) {
  std::string text = fmt::format("{}{}", prefix, error.message());
  // The worker stands in for a model that could not be loaded: say which
  // model is missing and where it belongs, not only that the worker failed.
  if (!in_process_embedder_loaded(engine))
    if (auto missing = ml::bge_missing_model_text()) text += fmt::format("; {}", *missing);
  return text;
}

EngineError index_write_failure(const Engine& engine, const Error& error, std::string_view prefix) {
  if (fs::is_disk_full(error))
    return EngineError::disk_full(
        fmt::format("writing the retrieval index {}: {}", fs::display(engine.rag_dir), fs::disk_full_text(engine.rag_dir)));
  return EngineError::retrieval(fmt::format("{}{}", prefix, error.message()));
}

EngineError graph_write_failure(const Engine& engine, hypergraph::HypergraphError error) {
  // A used-up quota (EDQUOT) counts as a full disk. The errno is consulted for Storage errors
  // alone.
  if (error.kind == hypergraph::HypergraphError::Kind::Storage && (error.sys_errno == ENOSPC || error.sys_errno == EDQUOT)) {
    const auto where = engine.data_root / "workspaces";
    return EngineError::disk_full(
        fmt::format("writing the workspace graph under {}: {}", fs::display(where), fs::disk_full_text(where)));
  }
  return EngineError::substrate(std::move(error));
}

EngineResult<void> store_whole_locked(Engine& engine, hypergraph::HypergraphStore& store,
                                      std::span<const hypergraph::Node> nodes, std::span<const hypergraph::Edge> edges,
                                      rag::EmbeddedBatch units) {
  // With no units the index is not touched, so the graph insert stands alone and no index save
  // becomes due.
  if (units.units.empty()) {
    if (auto ok = store.insert_ignoring_existing(nodes, edges); !ok)
      return tl::unexpected(graph_write_failure(engine, std::move(ok.error())));
    return {};
  }
  // The graph's rows are written while the index's parts go in beside, and
  // committed once the index has committed: a graph row that fails takes
  // the index's write back before it is committed.
  std::optional<hypergraph::HypergraphStore::OpenInsert> graph;
  std::optional<hypergraph::HypergraphError> graph_error;
  // The callback opens the graph insert in the middle of the index write. Returning false makes
  // that write fail, with the cause kept in graph_error; on success graph carries the open insert
  // out of the callback to the commit below.
  auto written = rag::write_embedded_units(*engine.rag, std::move(units), true, [&] {
    auto open = store.begin_insert_ignoring_existing(nodes, edges);
    if (!open) {
      graph_error = std::move(open.error());
      return false;
    }
    graph.emplace(std::move(*open));
    return true;
  });
  // Looked at before written: when the callback refused, the index error is only a consequence,
  // and the client should hear about the graph.
  if (graph_error) return tl::unexpected(graph_write_failure(engine, std::move(*graph_error)));
  if (!written) {
    // The index write failed after the insert may have been opened, so the insert is dropped
    // without a commit.
    graph.reset();
    return tl::unexpected(index_write_failure(engine, written.error()));
  }
  // An empty graph means that the callback never ran although the index write succeeded. That is
  // treated as a failed commit, so the new units come out again.
  auto committed = graph ? graph->commit()
                         : hypergraph::HgStatus(hypergraph::hg_fail(
                               hypergraph::HypergraphError::storage("the graph's rows were never written")));
  graph.reset();
  if (!committed) {
    // The index has already committed by now, so its units have to be removed in a step of their
    // own. A failure here is only logged, and the caller still gets the graph's error.
    if (auto removed = rag::remove_units(*engine.rag, *written); !removed)
      log::warn("tamrow_daemon::indexes", "taking back the index units of a failed write failed; the next start removes them",
                {{"error", removed.error().message()}});
    return tl::unexpected(graph_write_failure(engine, std::move(committed.error())));
  }
  engine.index_unsaved = true;
  return {};
}

EngineResult<void> store_whole(Engine& engine, const hypergraph::Ulid& workspace,
                               std::span<const hypergraph::Node> nodes, std::span<const hypergraph::Edge> edges,
                               rag::EmbeddedBatch units, IndexSave save) {
  {
    // The store is looked up and used under one hold of the lock, and the pointer does not outlive
    // it.
    std::unique_lock lock(engine.workspace_stores_mutex);
    auto found = workspace_store_locked(engine, workspace);
    if (!found) return tl::unexpected(std::move(found.error()));
    if (auto ok = store_whole_locked(engine, **found, nodes, edges, std::move(units)); !ok) return ok;
  }
  // Saved with the lock released: a save rewrites the whole vector file.
  if (save == IndexSave::Now) {
    if (auto saved = save_index_if_unsaved(engine); !saved)
      log::warn("tamrow_daemon::indexes", "saving the retrieval index failed; the daemon's saver tries again",
                {{"error", saved.error().message()}});
  }
  return {};
}

std::string index_status_json(std::uint64_t docs) {
  // Doubled braces print as single ones and {0} is used twice, so docs = 3 gives
  // {"lex":{"docs":3},"dense":{"docs":3}}.
  return fmt::format(R"({{"lex":{{"docs":{0}}},"dense":{{"docs":{0}}}}})", docs);
}

}  // namespace tamrow::daemon
