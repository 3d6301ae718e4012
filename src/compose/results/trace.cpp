/*
 * Walks the stored graph depth first from one theorem and collects the nodes and edges it reaches,
 * without writing to the graph. The manuscript decides what may appear: its labels and keys are
 * looked up in the graph first, and the walk ignores nodes that were not found that way. Statuses
 * are computed from the same sources and joined on by label or key.
 */
#include "compose/results/trace.hpp"

#include "base/files.hpp"
#include "cite/library/entry_store.hpp"
#include "core/reads.hpp"
#include "hypergraph-core/store.hpp"
#include "paths/workspace.hpp"

#include <fmt/core.h>

#include <map>
#include <set>

namespace tamrow::compose::results {

namespace {

// What the manuscript calls a graph node: its kind, and its label or citation key.
struct NodeRef {
  std::string kind;
  std::string key;
};

}  // namespace

Res<Trace> trace_theorem(const std::filesystem::path& root, const std::optional<std::filesystem::path>& library,
                         const std::string& id, const LeanPolicy& lean) {
  auto ws = paths::open_workspace(root);
  if (!ws) return failf("open workspace: {}", ws.error().text());
  auto items = collect_tex_items(root);
  if (!items) return tl::unexpected(std::move(items.error()));
  const ResultsSources sources = collect_results_sources(*items);
  auto rows = compute_statuses(root, sources, lean);
  if (!rows) return tl::unexpected(std::move(rows.error()));

  std::map<std::string, std::string> status_of;
  for (const auto& r : *rows) status_of[r.id] = r.status;

  auto& store = *ws->store;
  const std::string& wsid = ws->metadata.id;
  std::map<std::string, NodeRef> node_map;
  std::map<std::string, std::string> theorem_index;
  for (const auto& [label, statement] : sources.theorems) {
    (void)statement;
    auto found = core::find_node_id_by_attr(store, wsid, "theorem", "theorem_id", label);
    if (!found) return fail(found.error().text());
    if (*found) {
      node_map[**found] = {"theorem", label};
      theorem_index[label] = **found;
    }
  }
  for (const auto& [label, key] : sources.cites) {
    (void)label;
    auto found = core::find_node_id_by_attr(store, wsid, "citation", "key", key);
    if (!found) return fail(found.error().text());
    if (*found) node_map[**found] = {"citation", key};
  }

  // A path that is not a directory counts as no library, so titles stay empty and the trace still
  // succeeds.
  const bool library_available = library && fs::is_dir(*library);
  const auto start = theorem_index.find(id);
  // Reached both for a label the manuscript lacks and for one that has no node in the graph yet.
  if (start == theorem_index.end()) return failf("no theorem '{}' in workspace", id);

  std::map<std::string, TraceNode> nodes;
  // Adds a node once, so a work cited by several theorems has its library entry loaded a single
  // time.
  auto add_node = [&](const std::string& node_id) {
    const auto ref = node_map.find(node_id);
    if (ref == node_map.end() || nodes.count(node_id) != 0) return;
    TraceNode n{ref->second.key, ref->second.kind, std::nullopt, std::nullopt};
    if (ref->second.kind == "citation" && library_available) {
      if (auto entry = cite::load_entry(*library, ref->second.key)) n.title = entry->metadata.title;
    }
    if (auto s = status_of.find(ref->second.key); s != status_of.end()) n.status = s->second;
    nodes.emplace(node_id, std::move(n));
  };

  Trace trace;
  std::vector<std::string> stack{start->second};
  std::set<std::string> visited;
  // Nodes are marked when popped, which ends cycles. If A uses B and B uses A, the walk records A
  // to B, then B to A, and drops the second A: two edges, each once.
  while (!stack.empty()) {
    const std::string current = stack.back();
    stack.pop_back();
    if (!visited.insert(current).second) continue;
    add_node(current);
    auto out = core::load_outgoing_edges(store, current);
    if (!out) return fail(out.error().text());
    for (const auto& e : *out) {
      const auto target = node_map.find(e.target);
      if (target == node_map.end()) continue;
      if (e.local_name != "cites" && e.local_name != "proof_uses") continue;
      // The lookup of the current node cannot throw: the start and each pushed target are known to
      // be in node_map.
      trace.edges.push_back({node_map.at(current).key, e.local_name, target->second.key});
      add_node(e.target);
      if (e.local_name == "proof_uses") stack.push_back(e.target);
    }
  }
  // The map is keyed by graph node id, which gives the result its order.
  for (auto& [node_id, n] : nodes) trace.nodes.push_back(std::move(n));
  return trace;
}

}  // namespace tamrow::compose::results
