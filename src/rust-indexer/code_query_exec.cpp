/*
 * Answers a parsed query by reading the graph store and collecting the ids of matching nodes. The
 * entry point picks an evaluator by the query's form; an evaluator lists nodes by kind or starts
 * from one known node, then tests string attributes and follows outgoing edges. Working state,
 * such as visited sets and cached type paths, lives in locals, so nothing carries over from one
 * query to the next. Each store result is tested before use, and its error is moved out to the
 * caller.
 */
#include "rust-indexer/code_query_exec.hpp"

#include "rust-indexer/kinds.hpp"
#include "rust-indexer/walk.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace tamrow::rust_indexer {

namespace {

using hypergraph::Edge;
using hypergraph::HgResult;
using hypergraph::HypergraphStore;
using hypergraph::Node;
using hypergraph::NodeId;
using NodeSet = std::unordered_set<NodeId, NodeIdHash>;

// Queries name a kind without this prefix: `fn` in the text is compared as `tamrow.code.fn`.
constexpr std::string_view kKindPrefix = "tamrow.code.";

// The attribute when the attributes are an object holding a string there.
std::optional<std::string_view> string_attr(const nlohmann::json& attrs, std::string_view key) {
  if (!attrs.is_object()) return std::nullopt;
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->is_string()) return std::nullopt;
  // The view points into the string held by `attrs`, so it is valid only while that JSON value
  // lives unchanged; a caller that keeps it must copy it.
  return std::string_view(it->get_ref<const std::string&>());
}

// A missing or non-string attribute equals no text, not even an empty one.
bool attr_equals(const nlohmann::json& attrs, std::string_view key, std::string_view text) {
  auto v = string_attr(attrs, key);
  return v && *v == text;
}

bool has_attr(const nlohmann::json& attrs, const std::string& name) {
  if (!attrs.is_object()) return false;
  auto it = attrs.find(name);
  if (it == attrs.end()) return false;
  // `deprecated` is the indexer's boolean: only true counts.
  if (name == "deprecated") return it->is_boolean() && it->get<bool>();
  // Presence is what counts for other names: false, 0 or an empty string still pass, and only null
  // is treated like a missing attribute.
  return !it->is_null();
}

// Lets `my-crate` and `my_crate` compare equal, since both become `my_crate`.
std::string dashes_to_underscores(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

HgResult<std::vector<Node>> list_kind(HypergraphStore& store, const ids::Ulid& workspace, std::string_view kind) {
  return store.list_nodes_by_kind(workspace, static_kind(kind));
}

// What one `items where` evaluation reads more than once: the type path of
// each referenced node it has looked up.
struct ReferenceCache {
  // An empty optional is stored too, for a node that is missing or has no string `type_path`, so
  // such a node is also read only once.
  std::unordered_map<NodeId, std::optional<std::string>, NodeIdHash> type_paths;

  // The returned pointer stays valid while the cache lives, because growing an unordered_map does
  // not move its elements. A failed read is not stored.
  HgResult<const std::optional<std::string>*> type_path_of(HypergraphStore& store, const NodeId& id) {
    auto found = type_paths.find(id);
    if (found == type_paths.end()) {
      auto node = store.get_node(id);
      if (!node) return hypergraph::hg_fail(std::move(node.error()));
      std::optional<std::string> path;
      if (*node)
        if (auto p = string_attr((*node)->attrs, "type_path")) path = std::string(*p);
      found = type_paths.emplace(id, std::move(path)).first;
    }
    return &found->second;
  }
};

// An edge matches by its own `type_path` or by that of one of its targets. The edge is tested
// first because that needs no store read.
HgResult<bool> references_type(HypergraphStore& store, ReferenceCache& cache, const std::vector<Edge>& edges,
                               const std::string& type_path) {
  for (const Edge& e : edges) {
    if (e.kind.text() != kind::references) continue;
    if (attr_equals(e.attrs, "type_path", type_path)) return true;
    for (const NodeId& target : e.targets) {
      auto path = cache.type_path_of(store, target);
      if (!path) return hypergraph::hg_fail(std::move(path.error()));
      // `*path` is the cache's pointer, `**path` the optional and `***path` the string, so the
      // emptiness test must come before the comparison.
      if (**path && ***path == type_path) return true;
    }
  }
  return false;
}

HgResult<std::vector<NodeId>> items_where(HypergraphStore& store, const ids::Ulid& workspace, const ItemsWhere& q) {
  // A conjunction holds once however often a predicate repeats, so repeats
  // are dropped: a long query of copies costs no more than one.
  std::vector<const QueryPredicate*> predicates;
  // Holds pointers into `q.predicates`, which outlives this call, and keeps the order of first
  // appearance.
  for (const QueryPredicate& p : q.predicates)
    if (std::none_of(predicates.begin(), predicates.end(), [&](const QueryPredicate* seen) { return *seen == p; }))
      predicates.push_back(&p);

  std::vector<std::string_view> kinds;
  auto first_kind = std::find_if(predicates.begin(), predicates.end(),
                                 [](const QueryPredicate* p) { return p->kind == QueryPredicate::Kind::Kind; });
  if (first_kind == predicates.end()) {
    kinds.assign(CODE_ITEM_KINDS.begin(), CODE_ITEM_KINDS.end());
  } else {
    // A kind that is not in CODE_ITEM_KINDS leaves `kinds` empty, so the query gives an empty list
    // without reading the store.
    const std::string wanted = std::string(kKindPrefix) + (*first_kind)->text;
    for (std::string_view k : CODE_ITEM_KINDS)
      if (k == wanted) kinds.push_back(k);
  }

  ReferenceCache cache;
  std::vector<NodeId> out;
  for (std::string_view kind_text : kinds) {
    auto nodes = list_kind(store, workspace, kind_text);
    if (!nodes) return hypergraph::hg_fail(std::move(nodes.error()));
    for (const Node& node : *nodes) {
      std::optional<std::vector<Edge>> edges;  // listed on the first `references` test
      bool pass = true;
      for (const QueryPredicate* p : predicates) {
        switch (p->kind) {
          case QueryPredicate::Kind::Kind:
            // Still needed after the choice of `kinds`, which looks at the first kind predicate
            // only: `kind = "fn" and kind = "struct"` must match nothing. The size test comes
            // first so that substr never starts past the end; for `fn` the size must be 12 + 2 =
            // 14.
            pass = kind_text.size() == kKindPrefix.size() + p->text.size() && kind_text.substr(kKindPrefix.size()) == p->text;
            break;
          case QueryPredicate::Kind::HasAttr:
            pass = has_attr(node.attrs, p->text);
            break;
          case QueryPredicate::Kind::References: {
            if (!edges) {
              auto listed = store.list_edges_from(node.id);
              if (!listed) return hypergraph::hg_fail(std::move(listed.error()));
              edges = std::move(*listed);
            }
            auto holds = references_type(store, cache, *edges, p->text);
            if (!holds) return hypergraph::hg_fail(std::move(holds.error()));
            pass = *holds;
            break;
          }
        }
        // The breaks above leave only the switch; this one ends the predicate loop, so a failed
        // test placed before `references` spares the edge listing.
        if (!pass) break;
      }
      if (pass) out.push_back(node.id);
    }
  }
  return out;
}

HgResult<std::vector<NodeId>> items_reachable(HypergraphStore& store, const ids::Ulid& workspace,
                                              const ItemsReachable& q) {
  auto crates = list_kind(store, workspace, kind::crate_);
  if (!crates) return hypergraph::hg_fail(std::move(crates.error()));
  const std::string wanted = dashes_to_underscores(q.crate_name);
  const Node* crate = nullptr;
  for (const Node& c : *crates) {
    const std::string_view name = string_attr(c.attrs, "name").value_or("");
    // The first crate that matches either way wins, so an exact name later in the list does not
    // displace an earlier one that differs only in dashes.
    if (name == q.crate_name || dashes_to_underscores(name) == wanted) {
      crate = &c;
      break;
    }
  }
  if (crate == nullptr) return std::vector<NodeId>{};

  auto owns = store.list_edges_from(crate->id);
  if (!owns) return hypergraph::hg_fail(std::move(owns.error()));
  // The set answers membership tests, while the vector keeps first-seen order and drops repeated
  // targets.
  NodeSet owned;
  std::vector<NodeId> owned_order;
  for (const Edge& e : *owns) {
    if (e.kind.text() != kind::owns) continue;
    for (const NodeId& t : e.targets)
      if (owned.insert(t).second) owned_order.push_back(t);
  }

  auto start = find_item_by_canonical_path(store, workspace, q.item_path);
  if (!start) return hypergraph::hg_fail(std::move(start.error()));
  // When the start path is unknown, or its node is not owned by this crate, the answer is every
  // node the crate owns, not an empty list.
  if (!*start || owned.count((*start)->id) == 0) return owned_order;

  // Breadth first over reference edges, inside the crate; the visited set
  // ends cycles.
  NodeSet visited{(*start)->id};
  std::vector<NodeId> out{(*start)->id};
  std::deque<NodeId> queue{(*start)->id};
  while (!queue.empty()) {
    // Copied, not referenced, because pop_front destroys the front element.
    const NodeId here = queue.front();
    queue.pop_front();
    auto edges = store.list_edges_from(here);
    if (!edges) return hypergraph::hg_fail(std::move(edges.error()));
    for (const Edge& e : *edges) {
      if (e.kind.text() != kind::references) continue;
      for (const NodeId& t : e.targets) {
        // Marking a node when it is queued, not when it is taken out, keeps it from entering
        // twice: with a -> b -> a, the second `a` is dropped. Nodes outside the crate are never
        // expanded, so a path that leaves the crate and comes back is not followed.
        if (owned.count(t) == 0 || !visited.insert(t).second) continue;
        out.push_back(t);
        queue.push_back(t);
      }
    }
  }
  return out;
}

HgResult<std::vector<NodeId>> impls_of_trait(HypergraphStore& store, const ImplsOfTrait& q) {
  // The trait node's id is computed from the path text, so no listing by kind is needed.
  auto edges = store.list_edges_from(trait_node_id(q.trait_path));
  if (!edges) return hypergraph::hg_fail(std::move(edges.error()));
  std::vector<NodeId> out;
  for (const Edge& e : *edges)
    if (e.kind.text() == kind::has_impl) out.insert(out.end(), e.targets.begin(), e.targets.end());
  return out;
}

HgResult<std::vector<NodeId>> fns_returning(HypergraphStore& store, const ids::Ulid& workspace,
                                            const FnsReturning& q) {
  auto fns = list_kind(store, workspace, kind::fn);
  if (!fns) return hypergraph::hg_fail(std::move(fns.error()));
  std::vector<NodeId> out;
  for (const Node& f : *fns) {
    auto edges = store.list_edges_from(f.id);
    if (!edges) return hypergraph::hg_fail(std::move(edges.error()));
    // The role and the type path must sit on the same edge, so a function that mentions the type
    // only in another role does not match. Unlike references_type, the target nodes are not
    // consulted.
    const bool returns = std::any_of(edges->begin(), edges->end(), [&](const Edge& e) {
      return e.kind.text() == kind::references && attr_equals(e.attrs, "role", "return") &&
             attr_equals(e.attrs, "type_path", q.type_path);
    });
    if (returns) out.push_back(f.id);
  }
  return out;
}

}  // namespace

HgResult<std::vector<NodeId>> execute_code_query(HypergraphStore& store, const ids::Ulid& workspace,
                                                 const CodeQuery& query) {
  return std::visit(
      [&](const auto& q) -> HgResult<std::vector<NodeId>> {
        using Q = std::decay_t<decltype(q)>;
        // The last branch takes whatever form is left. A new alternative in CodeQuery therefore
        // needs its own branch here, or it ends up in the call to fns_returning.
        if constexpr (std::is_same_v<Q, ItemsWhere>) return items_where(store, workspace, q);
        else if constexpr (std::is_same_v<Q, ItemsReachable>) return items_reachable(store, workspace, q);
        else if constexpr (std::is_same_v<Q, ImplsOfTrait>) return impls_of_trait(store, q);
        else return fns_returning(store, workspace, q);
      },
      query);
}

HgResult<std::optional<Node>> find_item_by_canonical_path(HypergraphStore& store, const ids::Ulid& workspace,
                                                          std::string_view path) {
  for (std::string_view kind_text : CODE_ITEM_KINDS) {
    auto nodes = list_kind(store, workspace, kind_text);
    if (!nodes) return hypergraph::hg_fail(std::move(nodes.error()));
    // The node is moved out of the local list, and returning here means later kinds are never
    // listed. A caller must tell apart a store error, an empty optional and a node.
    for (Node& n : *nodes)
      if (attr_equals(n.attrs, "canonical_path", path)) return std::optional<Node>(std::move(n));
  }
  return std::optional<Node>();
}

}  // namespace tamrow::rust_indexer
