/*
 * Turns an evidence reference into the id of a stored node. Node references are read directly,
 * while PDF spans, code items and doc blocks are matched by a text key against an index that grows
 * from the store on demand. Lean declarations are checked in the Lean store and get a node on
 * first use. Stored attributes and references must yield the same key text, so both sides share
 * the key builders and the path normalisation.
 */
#include "claims/resolve.hpp"

#include "claims/kinds.hpp"
#include "compose/lean/evidence.hpp"
#include "hypergraph-core/derive.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace tamrow::claims {

using hypergraph::NodeId;

// Compares paths by text alone, without touching the file system. Backslashes become slashes, and
// empty and "." parts are dropped, but a leading "." of a relative path stays and ".." is not
// resolved. For example ".\a//b/./c/" gives "./a/b/c", while "a" and "./a" remain different.
std::string normalise_path_text(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\\') c = '/';
  const bool rooted = !s.empty() && s.front() == '/';
  // The parts are views into s, so s must not change until they have been joined.
  std::vector<std::string_view> parts;
  std::string_view rest(s);
  bool first = true;
  while (!rest.empty() || first) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part == "." && first && !rooted) parts.push_back(part);
    else if (!part.empty() && part != ".") parts.push_back(part);
    first = false;
    if (slash == std::string_view::npos) break;
  }
  // A path of slashes alone has no parts and comes out as "/"; an empty text stays empty.
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

namespace {

// JSON integers may be held as signed or unsigned, so both forms are accepted. Negative numbers
// and fractions, even 3.0, give none.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// A bound in thousandths: times 1000, rounded half away from zero,
// saturated to the 32-bit range.
std::int32_t milli(double value) {
  const double r = std::round(value * 1000.0);
  // NaN fails both comparisons below and would reach the cast, so it is caught first.
  if (std::isnan(r)) return 0;
  // Saturating comes before the cast because converting an out-of-range double to an integer is
  // undefined. In range, 12.3456 becomes 12345.6 and rounds to 12346.
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// Bounds are in thousandths here. Stored nodes and references both build their key through this
// function, so a change to the format applies to both sides at once.
std::string span_key(std::string_view path, std::uint64_t page, std::int64_t y0, std::int64_t y1) {
  return fmt::format("{}\n{}\n{}\n{}", normalise_path_text(path), page, y0, y1);
}

std::string doc_key(std::string_view file, std::uint64_t begin, std::uint64_t end) {
  return fmt::format("{}\n{}\n{}", normalise_path_text(file), begin, end);
}

// The match key a stored node offers for its kind, or none when its
// attributes do not have the shape any reference could match.
std::optional<std::string> key_of(std::string_view node_kind, const nlohmann::json& attrs) {
  if (!attrs.is_object()) return std::nullopt;
  // The page must be a whole number, but the bounds may be any JSON number: a stored y0 of 72.5
  // gives 72500, which a reference with y0_milli 72500 matches.
  if (node_kind == kind::pdf_span) {
    auto path = attrs.find("path");
    auto page = attrs.find("page");
    auto y0 = attrs.find("y0");
    auto y1 = attrs.find("y1");
    if (path == attrs.end() || !path->is_string() || page == attrs.end() || y0 == attrs.end() ||
        y1 == attrs.end() || !y0->is_number() || !y1->is_number())
      return std::nullopt;
    auto p = non_negative_integer(*page);
    if (!p) return std::nullopt;
    return span_key(path->get<std::string>(), *p, milli(y0->get<double>()), milli(y1->get<double>()));
  }
  if (node_kind == kind::doc_block) {
    auto span = attrs.find("span");
    if (span == attrs.end() || !span->is_object()) return std::nullopt;
    auto file = span->find("file");
    auto begin = span->find("begin");
    auto end = span->find("end");
    if (file == span->end() || !file->is_string() || begin == span->end() || end == span->end()) return std::nullopt;
    // Only the first element of begin and end enters the key, where it meets the reference's
    // line_start and line_end; further elements are ignored.
    if (!begin->is_array() || begin->empty() || !end->is_array() || end->empty()) return std::nullopt;
    auto b = non_negative_integer(begin->front());
    auto e = non_negative_integer(end->front());
    if (!b || !e) return std::nullopt;
    return doc_key(file->get<std::string>(), *b, *e);
  }
  // Every other kind is keyed by its canonical path exactly as stored, without path normalisation.
  auto path = attrs.find("canonical_path");
  if (path == attrs.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

}  // namespace

// Brings the kind's index up to date, then looks the key up. The lock covers both steps, so
// concurrent callers wait while rows are read. Indexes are held per kind and not per workspace, so
// one lookup object must keep to a single workspace.
ClaimsResult<std::optional<NodeId>> EvidenceLookup::find(hypergraph::HypergraphStore& store,
                                                         const hypergraph::Ulid& workspace, std::string_view node_kind,
                                                         const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = kinds_.find(node_kind);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(node_kind), KindIndex{}).first;
  KindIndex& index = it->second;
  // Asks only for rows after the last one indexed. On failure last_row is unchanged, so the next
  // call asks for the same rows again.
  auto rows = store.list_nodes_by_kind_since(workspace, static_kind(node_kind), index.last_row);
  if (!rows) return claims_fail(ClaimsError::substrate(std::move(rows.error())));
  // emplace leaves an existing key alone, so of several nodes with one key the first listed wins.
  // Nodes without a usable key are passed over for good once last_row moves on.
  for (const auto& node : rows->nodes)
    if (auto k = key_of(node_kind, node.attrs)) index.first.emplace(std::move(*k), node.id);
  index.last_row = rows->last_row;
  auto found = index.first.find(key);
  if (found == index.first.end()) return std::optional<NodeId>();
  return std::optional<NodeId>(found->second);
}

ClaimsResult<NodeId> ensure_lean_decl_node(std::string_view project_key, std::string_view decl_path,
                                           std::string_view store_path, bool has_sorry, EvidenceContext& ctx) {
  // The id depends only on the project key and the declaration path, so repeated references to one
  // declaration reach the same node.
  const NodeId id = hypergraph::derive_node_id(std::string(kind::lean_decl) + std::string(project_key), decl_path);
  auto existing = ctx.store.get_node(id);
  if (!existing) return claims_fail(ClaimsError::substrate(std::move(existing.error())));
  // An existing node is returned as it is: a new store path or has_sorry value is not written to
  // it.
  if (*existing) return id;
  nlohmann::json attrs = {{"project_key", std::string(project_key)},
                          {"decl_path", std::string(decl_path)},
                          {"store_path", std::string(store_path)},
                          {"has_sorry", has_sorry}};
  auto node = hypergraph::hash_node_content(
      hypergraph::NodeDraft{id, ctx.workspace_id, static_kind(kind::lean_decl), {0, 1}, std::move(attrs), {},
                            hypergraph::Ulid::generate(ctx.clock), std::nullopt},
      ctx.registry, ctx.clock);
  if (!node) return claims_fail(ClaimsError::substrate(std::move(node.error())));
  // An append-only violation is taken to mean that the id is already stored, for instance by a
  // writer that got in after the check above. The id is the same either way, so it counts as
  // success.
  if (auto ok = ctx.store.insert_node(*node); !ok && ok.error().kind != hypergraph::HypergraphError::Kind::AppendOnlyViolation)
    return claims_fail(ClaimsError::substrate(std::move(ok.error())));
  return id;
}

namespace {

using namespace evidence;

// A malformed id and an absent node are both Unresolved, which keeps them apart from a store
// failure, reported as Substrate.
ClaimsResult<NodeId> resolve_node(const NodeRef& ref, EvidenceContext& ctx) {
  auto id = NodeId::parse(ref.id);
  if (!id) return claims_fail(ClaimsError::unresolved(fmt::format("invalid node id {}: {}", ref.id, id.error().text())));
  auto node = ctx.store.get_node(*id);
  if (!node) return claims_fail(ClaimsError::substrate(std::move(node.error())));
  if (!*node) return claims_fail(ClaimsError::unresolved(fmt::format("node {} not found", ref.id)));
  return *id;
}

// The reference already carries thousandths, so its bounds go into the key unscaled. The match is
// exact: a bound off by one thousandth finds nothing.
ClaimsResult<NodeId> resolve_span(const PdfSpan& ref, EvidenceContext& ctx) {
  auto found = ctx.lookup.find(ctx.store, ctx.workspace_id, kind::pdf_span,
                               span_key(ref.path, ref.page, ref.y0_milli, ref.y1_milli));
  if (!found) return claims_fail(std::move(found.error()));
  if (*found) return **found;
  return claims_fail(ClaimsError::unresolved(
      fmt::format("no pdf_span at {}#p{}#y{}-{}", ref.path, ref.page, ref.y0_milli, ref.y1_milli)));
}

// Tries one kind at a time, so a path held by both a function and a struct resolves to the
// function. A lookup failure ends the search instead of moving on to the next kind.
ClaimsResult<NodeId> resolve_code(const CodePath& ref, EvidenceContext& ctx) {
  for (std::string_view k : kCodeItemKinds) {
    auto found = ctx.lookup.find(ctx.store, ctx.workspace_id, k, ref.canonical_path);
    if (!found) return claims_fail(std::move(found.error()));
    if (*found) return **found;
  }
  return claims_fail(ClaimsError::unresolved(fmt::format("no code item with path {}", ref.canonical_path)));
}

ClaimsResult<NodeId> resolve_doc(const DocPath& ref, EvidenceContext& ctx) {
  auto found = ctx.lookup.find(ctx.store, ctx.workspace_id, kind::doc_block,
                               doc_key(ref.file, ref.line_start, ref.line_end));
  if (!found) return claims_fail(std::move(found.error()));
  if (*found) return **found;
  return claims_fail(
      ClaimsError::unresolved(fmt::format("no doc_block at {}:{}-{}", ref.file, ref.line_start, ref.line_end)));
}

ClaimsResult<NodeId> resolve_lean(const LeanDecl& ref, EvidenceContext& ctx) {
  if (!ctx.lean_root) return claims_fail(ClaimsError::unavailable(ctx.lean_root.error()));
  // The key is matched against the Lean root's entries, never joined onto
  // a path, and the store is opened read-only: nothing here creates it.
  auto checked = compose::lean::check_lean_declaration(*ctx.lean_root, ref.project_key, ref.decl_path);
  // A project that was not ingested is Unresolved with a hint at the command to run; other check
  // failures are Unavailable, like a missing Lean root.
  if (!checked) {
    if (checked.error().kind == compose::lean::LeanCheckError::Kind::NotIngested)
      return claims_fail(ClaimsError::unresolved(
          fmt::format("lean project `{}` not ingested; run `cite lean-sync` first", ref.project_key)));
    return claims_fail(ClaimsError::unavailable(checked.error().message()));
  }
  if (!checked->exists)
    return claims_fail(ClaimsError::unresolved(fmt::format("decl `{}` in project `{}`", ref.decl_path, ref.project_key)));
  // A declaration containing sorry is still accepted; the flag is recorded on the node if this
  // call creates it.
  return ensure_lean_decl_node(ref.project_key, ref.decl_path, checked->store_path.string(), checked->has_sorry, ctx);
}

}  // namespace

// The last branch is meant for LeanDecl alone. A new alternative in EvidenceRef needs its own
// branch before it, or it is handed to resolve_lean, which takes a LeanDecl.
ClaimsResult<NodeId> resolve_evidence(const EvidenceRef& ref, EvidenceContext& ctx) {
  return std::visit(
      [&](const auto& r) -> ClaimsResult<NodeId> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, NodeRef>) return resolve_node(r, ctx);
        else if constexpr (std::is_same_v<T, PdfSpan>) return resolve_span(r, ctx);
        else if constexpr (std::is_same_v<T, CodePath>) return resolve_code(r, ctx);
        else if constexpr (std::is_same_v<T, DocPath>) return resolve_doc(r, ctx);
        else return resolve_lean(r, ctx);
      },
      ref);
}

}  // namespace tamrow::claims
