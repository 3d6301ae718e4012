/*
 * Turns the theorems, citations and uses collected from a project's TeX items into nodes and edges
 * of its workspace graph, then hands the theorem statements to the retrieval index. Theorems go
 * first, because the later passes turn labels into node ids through the map that pass fills. Graph
 * reads and writes share one small writer holding the store, the workspace id and the clock. The
 * first error ends the run; a later run looks everything up again and skips what it finds.
 */
#include "compose/results/sync.hpp"

#include "base/ids.hpp"
#include "cite/library/entry_store.hpp"
#include "compose/results/status.hpp"
#include "core/node.hpp"
#include "core/reads.hpp"
#include "core/schema.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "paths/workspace.hpp"
#include "rag/index.hpp"
#include "rag/sync.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

namespace tamrow::compose::results {

namespace {

namespace stdfs = std::filesystem;

Error core_error(const core::CoreError& e) { return Error(e.text()); }

// Holds references, so the store, the id string and the clock must outlive it. The sync binds wsid
// to the workspace_id of its own result, which must therefore stay unchanged while the writer is
// in use.
struct GraphWriter {
  hypergraph::HypergraphStore& store;
  const std::string& wsid;
  const time::Clock& clock;
  hypergraph::SchemaRegistry registry{true};

  core::WorkspaceGraph graph() { return {store, registry}; }

  // Two layers of result: an error means the lookup failed, an empty optional means no such node.
  // Callers check both before they read the id with a double dereference.
  Res<std::optional<std::string>> find(const char* kind, const char* attr, const std::string& value) {
    auto found = core::find_node_id_by_attr(store, wsid, kind, attr, value);
    if (!found) return tl::unexpected(core_error(found.error()));
    return *found;
  }

  // Loads all outgoing edges of the source and scans them, so the cost of each check grows with
  // the number of edges that node has.
  Res<bool> edge_exists(const std::string& source, std::string_view kind, const std::string& target) {
    auto out = core::load_outgoing_edges(store, source);
    if (!out) return tl::unexpected(core_error(out.error()));
    return std::any_of(out->begin(), out->end(),
                       [&](const core::OutgoingEdge& e) { return e.local_name == kind && e.target == target; });
  }

  // Writes the edge unless one of that kind already links the two; true
  // when it was written.
  Res<bool> ensure_edge(const std::string& source, core::EdgeKind kind, const std::string& target) {
    auto exists = edge_exists(source, core::local_name(kind), target);
    if (!exists) return tl::unexpected(std::move(exists.error()));
    if (*exists) return false;
    // The edge id is freshly generated, so it cannot reveal a repeat; the check on source, kind
    // and target above does that.
    const core::CoreEdgeSpec spec{ids::Ulid::generate(clock).to_string(), wsid, source, target,
                                  core::now_unix_time(clock), 1.0f, kind};
    if (auto ok = core::insert_core_edge(graph(), spec); !ok) return tl::unexpected(core_error(ok.error()));
    return true;
  }
};

}  // namespace

Res<TheoremGraphSync> sync_theorem_graph(const stdfs::path& root, const stdfs::path& library,
                                         const time::Clock& clock) {
  auto ws = paths::open_workspace(root);
  if (!ws) return failf("open workspace: {}", ws.error().text());
  auto items = collect_tex_items(root);
  if (!items) return tl::unexpected(std::move(items.error()));
  const ResultsSources sources = collect_results_sources(*items);

  // Label, key and whether the library entry loads, settled before any node is written. A failed
  // load only becomes false here and does not stop the sync.
  std::vector<std::tuple<std::string, std::string, bool>> cites;
  for (const auto& [label, key] : sources.cites) {
    cites.emplace_back(label, key, cite::load_entry(library, key).has_value());
  }

  TheoremGraphSync out;
  out.workspace_id = ws->metadata.id;
  SyncReport& report = out.report;
  GraphWriter w{*ws->store, out.workspace_id, clock};
  // One creator id is shared by all nodes this run inserts.
  const std::string creator = ids::Ulid::generate(clock).to_string();

  std::map<std::string, std::string> theorem_index;
  // A theorem already in the graph is reused as it stands and not counted. Only a missing one is
  // inserted, with the statement from the manuscript.
  for (const auto& [label, statement] : sources.theorems) {
    auto found = w.find("theorem", "theorem_id", label);
    if (!found) return tl::unexpected(std::move(found.error()));
    std::string id;
    if (*found) {
      id = **found;
    } else {
      core::TheoremPayload payload{label, statement, ids::Ulid::generate(clock).to_string()};
      const auto node = core::new_core_node(out.workspace_id, creator, payload, {}, clock);
      if (auto ok = core::insert_core_node(w.graph(), node); !ok) return tl::unexpected(core_error(ok.error()));
      ++report.theorems;
      id = node.id;
    }
    theorem_index[label] = id;
  }

  for (const auto& [label, key, resolved] : cites) {
    const auto theorem = theorem_index.find(label);
    // A cite whose label is not among the manuscript's theorems is dropped before its key is
    // looked up, so it yields neither a citation node nor an unresolved entry.
    if (theorem == theorem_index.end()) continue;
    auto found = w.find("citation", "key", key);
    if (!found) return tl::unexpected(std::move(found.error()));
    std::string citation;
    if (*found) {
      citation = **found;
    } else {
      // Only the key is set, so a work gets its node even when the library has no entry for it.
      core::CitationPayload payload;
      payload.key = key;
      const auto node = core::new_core_node(out.workspace_id, creator, payload, {}, clock);
      if (auto ok = core::insert_core_node(w.graph(), node); !ok) return tl::unexpected(core_error(ok.error()));
      ++report.citations;
      citation = node.id;
    }
    // Reported whether or not the edge is new: a key without an entry that two theorems cite is
    // listed twice, and again on the next run.
    if (!resolved) report.unresolved_cites.push_back(key);
    auto wrote = w.ensure_edge(theorem->second, core::EdgeKind::Cites, citation);
    if (!wrote) return tl::unexpected(std::move(wrote.error()));
    if (*wrote) ++report.cites_edges;
  }

  // A used label may name a theorem node that an earlier run wrote for a
  // macro since removed: the graph is asked when the manuscript is silent.
  auto resolve = [&](const std::string& label) -> Res<std::optional<std::string>> {
    // Theorems of this run are answered from the map without a store read.
    if (auto it = theorem_index.find(label); it != theorem_index.end()) return std::optional<std::string>(it->second);
    return w.find("theorem", "theorem_id", label);
  };
  for (const auto& [label, used] : sources.uses) {
    auto source = resolve(label);
    if (!source) return tl::unexpected(std::move(source.error()));
    auto target = resolve(used);
    if (!target) return tl::unexpected(std::move(target.error()));
    // Both ends must have a node. A use that names anything else is passed over without an error
    // or a count.
    if (!*source || !*target) continue;
    // The edge runs from the theorem whose proof uses the other to the one used, the direction
    // trace_theorem follows.
    auto wrote = w.ensure_edge(**source, core::EdgeKind::ProofUses, **target);
    if (!wrote) return tl::unexpected(std::move(wrote.error()));
    if (*wrote) ++report.proof_uses_edges;
  }

  // Units are built for every theorem, not just the newly inserted ones, because the index sync
  // drops theorem units that are missing from the batch. The position is capped at the 32-bit
  // maximum instead of wrapping round to 0.
  for (std::size_t i = 0; i < sources.theorems.size(); ++i) {
    const auto ord = static_cast<std::uint32_t>(std::min<std::size_t>(i, std::numeric_limits<std::uint32_t>::max()));
    out.units.push_back(rag::build_unit(rag::Corpus::Workspace, out.workspace_id, "theorem",
                                        sources.theorems[i].first, ord, sources.theorems[i].second));
  }
  return out;
}

Res<SyncReport> run_results_sync(const stdfs::path& root, const stdfs::path& rag_dir, const stdfs::path& library,
                                 const ml::Embedder& embedder, const time::Clock& clock) {
  // The graph is written before the index is opened, so an index error leaves the graph work done.
  // The next run finds those nodes and goes on to the index.
  auto graph = sync_theorem_graph(root, library, clock);
  if (!graph) return tl::unexpected(std::move(graph.error()));
  auto index = rag::open_unified_index(rag_dir);
  if (!index) return tl::unexpected(std::move(index.error()));
  rag::SyncOptions opts;
  // The kind and the project together keep the sync to this workspace's theorem units; widening
  // either would bring units into play that this batch does not contain.
  opts.kinds = std::vector<std::string>{"theorem"};
  opts.project = graph->workspace_id;
  auto synced = rag::sync_corpus(**index, std::move(graph->units), rag::Corpus::Workspace, embedder, opts);
  if (!synced) return tl::unexpected(std::move(synced.error()));
  // Saving comes before the report is built, so a caller that gets a report knows the index was
  // persisted.
  if (auto saved = rag::persist_unified_index(**index, clock); !saved) return tl::unexpected(std::move(saved.error()));
  SyncReport report = std::move(graph->report);
  // With 2 units added and 5 unchanged this gives 7, so a run over an unchanged manuscript still
  // reports all its theorem units.
  report.embedded = synced->added + synced->unchanged;
  return report;
}

}  // namespace tamrow::compose::results
