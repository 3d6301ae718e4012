#pragma once
// Persisting a manuscript's theorem structure into the project's workspace
// graph (theorem and citation nodes, cites and proof_uses edges) so that a
// theorem can be traced, and embedding the theorem statements into the
// workspace corpus of the retrieval index. Every node and edge is looked up
// before it is written, so a second run over the same manuscript writes
// nothing new.
#include "base/result.hpp"
#include "base/time.hpp"
#include "ml/model.hpp"
#include "rag/unit.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::compose::results {

struct SyncReport {
  std::uint64_t theorems = 0;
  std::uint64_t citations = 0;
  std::uint64_t cites_edges = 0;
  std::uint64_t proof_uses_edges = 0;
  std::vector<std::string> unresolved_cites;  // one per citing pair whose entry does not load
  std::uint64_t embedded = 0;
  // Theorem statements left out of the retrieval index because no embedder
  // could be loaded; none when one was.
  std::optional<std::uint64_t> not_embedded;
};

// The graph half of a sync: what was written, and the retrieval units of
// every theorem macro (ordinal = its position among the theorems).
struct TheoremGraphSync {
  SyncReport report;  // `embedded` stays 0
  std::string workspace_id;
  std::vector<rag::UnitDraft> units;
};

// Writes the theorem graph of the project at `root`; `library` is the
// (already opened) citation library the cited keys are looked up in.
Res<TheoremGraphSync> sync_theorem_graph(const std::filesystem::path& root, const std::filesystem::path& library,
                                         const time::Clock& clock = time::system_clock());

// The whole sync: the graph, then the theorem units into the retrieval
// index at `rag_dir` (only this workspace's theorem units take part; those
// of theorems no longer in the manuscript are dropped). `embedded` counts
// the theorem units the index now holds for this run: those embedded anew
// and those already current.
Res<SyncReport> run_results_sync(const std::filesystem::path& root, const std::filesystem::path& rag_dir,
                                 const std::filesystem::path& library, const ml::Embedder& embedder,
                                 const time::Clock& clock = time::system_clock());

}  // namespace tamrow::compose::results
