/*
 * Translates core nodes and edges into hypergraph drafts and stores them, and turns stored edges
 * back into typed payloads. On the way in, text ids and kinds are parsed, attributes become JSON,
 * the registry and the draft yield a hashed record, and the store insertion comes last. Edges of
 * both sorts, plain and attested, end in store_edge. Decoding works from the kind text and relies
 * on the same attribute names and source and target roles that record_attestation_edges writes, so
 * the two must change together.
 */
#include "core/schema.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tamrow::core {

using hypergraph::EdgeDraft;
using hypergraph::EdgeId;
using hypergraph::NodeDraft;
using hypergraph::NodeId;
using hypergraph::SchemaKind;
using hypergraph::SchemaVersion;
using hypergraph::Ulid;
using nlohmann::json;

namespace {

constexpr std::string_view kNamespace = "tamrow";
constexpr SchemaVersion kVersion{0, 1};

// Ends in the core_fail wrapper, so a caller can return the result directly whatever its own
// Result value type is. The overload below adds the step from HypergraphError to AdapterError.
tl::unexpected<CoreError> adapter_error(AdapterError e) { return core_fail(CoreError::from(std::move(e))); }
tl::unexpected<CoreError> adapter_error(HypergraphError e) { return adapter_error(AdapterError::from(std::move(e))); }

Result<SchemaKind, CoreError> core_kind(std::string_view local) {
  auto kind = SchemaKind::make(core_kind_text(local));
  if (!kind) return adapter_error(kind.error());
  // The kind sits inside another result type, so without the move it would be copied out.
  return std::move(*kind);
}

// Parses the text of an id into the type the caller names. Ulid goes through the free function
// parse_ulid, whereas the other id types bring a static parse; the choice is made at compile time,
// so neither branch has to compile for the other's type.
template <class Id>
Result<Id, CoreError> read_id(const std::string& text) {
  if constexpr (std::is_same_v<Id, Ulid>) {
    auto id = hypergraph::parse_ulid(text);
    if (!id) return adapter_error(id.error());
    return *id;
  } else {
    auto id = Id::parse(text);
    if (!id) return adapter_error(id.error());
    return *id;
  }
}

// An absent value is written as an explicit null, so the key is still present in the stored
// attributes. optional_text reads both null and a missing key as absent.
json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The part every edge of this layer shares: read the record's ids, build
// the draft with a fresh writing agent, make the record, store it.
CoreStatus store_edge(WorkspaceGraph graph, std::string_view local, const std::string& id_text,
                      const std::string& workspace_text, NodeId source, std::vector<NodeId> targets, json attrs,
                      std::int64_t created_at) {
  // Everything that can be rejected is parsed before the draft is built, and the first failure
  // ends the call. With a bad edge id and a bad workspace id, the edge id is the one reported.
  auto kind = core_kind(local);
  if (!kind) return core_fail(kind.error());
  auto id = read_id<EdgeId>(id_text);
  if (!id) return core_fail(id.error());
  auto workspace = read_id<Ulid>(workspace_text);
  if (!workspace) return core_fail(workspace.error());
  EdgeDraft draft{*id, *workspace, std::move(*kind), kVersion, source, std::move(targets), std::move(attrs),
                  Ulid::generate(), created_at};
  // The draft is consumed here. The store is given the record made from it, never the draft, so a
  // failure at this step leaves nothing inserted.
  auto edge = hypergraph::hash_edge_content(std::move(draft), graph.registry);
  if (!edge) return core_fail(CoreError::from(edge.error()));
  if (auto ok = graph.store.insert_edge(*edge); !ok) return core_fail(CoreError::from(ok.error()));
  return {};
}

}  // namespace

std::string core_kind_text(std::string_view local_name) { return fmt::format("{}.{}", kNamespace, local_name); }

// Follows the same order as store_edge: kind, ids, draft, hashed record, insertion. Unlike an
// edge, the node takes its writing agent from created_by, so that text must parse as a ULID too.
CoreStatus insert_core_node(WorkspaceGraph graph, const CoreNode& node) {
  auto kind = core_kind(payload_kind(node.payload));
  if (!kind) return core_fail(kind.error());
  auto id = read_id<NodeId>(node.id);
  if (!id) return core_fail(id.error());
  auto workspace = read_id<Ulid>(node.workspace_id);
  if (!workspace) return core_fail(workspace.error());
  auto created_by = read_id<Ulid>(node.created_by);
  if (!created_by) return core_fail(created_by.error());
  json attrs = payload_attrs(node.payload);
  // Tags share the attribute object with the payload's own keys, so "__tags" is reserved: a
  // payload attribute of that name would be overwritten whenever the node has tags. Without tags
  // the key is left out rather than stored as an empty list.
  if (!node.tags.empty()) attrs["__tags"] = node.tags;
  NodeDraft draft{*id, *workspace, std::move(*kind), kVersion, std::move(attrs), {}, *created_by, node.created_at};
  auto made = hypergraph::hash_node_content(std::move(draft), graph.registry);
  if (!made) return core_fail(CoreError::from(made.error()));
  if (auto ok = graph.store.insert_node(*made); !ok) return core_fail(CoreError::from(ok.error()));
  return {};
}

CoreStatus insert_core_edge(WorkspaceGraph graph, const CoreEdgeSpec& spec) {
  // store_edge builds the kind again. Checking it here as well makes a bad kind the reported error
  // even when the source or target id is also malformed.
  if (auto kind = core_kind(local_name(spec.kind)); !kind) return core_fail(kind.error());
  auto source = read_id<NodeId>(spec.source);
  if (!source) return core_fail(source.error());
  auto target = read_id<NodeId>(spec.target);
  if (!target) return core_fail(target.error());
  const double confidence = static_cast<double>(spec.confidence);
  // JSON has no form for NaN or infinity, so such a confidence is stored as null: 0.75 stays 0.75,
  // while NaN becomes null.
  json attrs = {{"confidence", std::isfinite(confidence) ? json(confidence) : json(nullptr)}};
  return store_edge(graph, local_name(spec.kind), spec.id, spec.workspace_id, *source, {*target}, std::move(attrs),
                    spec.created_at);
}

// Picks the source node, the targets and the attributes by payload type, then hands them to
// store_edge. The last branch takes every payload type not named before it, so a new type added to
// the variant needs its own branch unless it has the same fields as the binding one.
CoreStatus record_attestation_edges(WorkspaceGraph graph, const CoreEdge& edge) {
  return std::visit(
      [&](const auto& p) -> CoreStatus {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ProvenancePayload>) {
          auto claim = read_id<NodeId>(p.claim);
          if (!claim) return core_fail(claim.error());
          std::vector<NodeId> targets;
          // All citations are parsed before anything is stored, so one malformed id rejects the
          // whole edge. Their order and any repeats are kept, and an empty list gives an edge
          // without targets.
          for (const auto& citation : p.citations) {
            auto target = read_id<NodeId>(citation);
            if (!target) return core_fail(target.error());
            targets.push_back(*target);
          }
          json attrs = {{"theorem", opt_json(p.theorem)},
                        {"numerical_script", opt_json(p.numerical_script)},
                        {"novel_author", opt_json(p.novel_author)}};
          return store_edge(graph, P::kLocalName, edge.id, edge.workspace_id, *claim, std::move(targets),
                            std::move(attrs), edge.created_at);
        } else if constexpr (std::is_same_v<P, LineagePayload>) {
          // The edge runs from the old node to the new one, with exactly one target, which
          // decode_core_edge insists on.
          auto old = read_id<NodeId>(p.old);
          if (!old) return core_fail(old.error());
          auto target = read_id<NodeId>(p.new_);
          if (!target) return core_fail(target.error());
          return store_edge(graph, P::kLocalName, edge.id, edge.workspace_id, *old, {*target},
                            json{{"author", p.author}}, edge.created_at);
        } else if constexpr (std::is_same_v<P, RuntimeAttestationPayload>) {
          auto proof = read_id<NodeId>(p.proof);
          if (!proof) return core_fail(proof.error());
          json attrs = {{"verifier", p.verifier},         {"verifier_version", p.verifier_version},
                        {"artefact", p.artefact},         {"entry", opt_json(p.entry)},
                        {"status", p.status},             {"output_hash", p.output_hash},
                        {"runtime_ms", p.runtime_ms},     {"timestamp_secs", p.timestamp_secs}};
          // An attestation concerns a single node, its source; the target list is empty and the
          // findings live in the attributes.
          return store_edge(graph, P::kLocalName, edge.id, edge.workspace_id, *proof, {}, std::move(attrs),
                            edge.created_at);
        } else {
          auto binding = read_id<NodeId>(p.binding);
          if (!binding) return core_fail(binding.error());
          json attrs = {{"binding_id", p.binding_id},
                        {"lean_type_hash", p.lean_type_hash},
                        {"latex_statement_hash", p.latex_statement_hash},
                        {"axioms", p.axioms},
                        {"axiom_policy_ok", p.axiom_policy_ok},
                        {"sorry_free", p.sorry_free},
                        {"status", p.status},
                        {"approved_by", opt_json(p.approved_by)},
                        {"signature", opt_json(p.signature)},
                        {"timestamp_secs", p.timestamp_secs}};
          return store_edge(graph, P::kLocalName, edge.id, edge.workspace_id, *binding, {}, std::move(attrs),
                            edge.created_at);
        }
      },
      edge.payload);
}

namespace {

// A value of the wrong type is reported just like a missing one. An empty string is accepted.
Result<std::string, AdapterError> required_text(const json& attrs, const char* name) {
  if (attrs.is_object())
    if (auto it = attrs.find(name); it != attrs.end() && it->is_string()) return it->get<std::string>();
  return adapter_fail(AdapterError::missing_attr(name));
}

// Stricter than an ordinary absent check: a missing key or null gives an empty optional, but a
// number or a list is an error rather than being dropped.
Result<std::optional<std::string>, AdapterError> optional_text(const json& attrs, const char* name) {
  if (!attrs.is_object()) return std::optional<std::string>();
  auto it = attrs.find(name);
  if (it == attrs.end() || it->is_null()) return std::optional<std::string>();
  if (it->is_string()) return std::optional<std::string>(it->get<std::string>());
  return adapter_fail(AdapterError::invalid_attr(name, "expected string or null"));
}

}  // namespace

// Rebuilds the payload from the edge's source, targets and attributes, one branch per kind. `out`
// starts with a default payload, so each branch must assign its own before returning. Kinds
// without a branch fall through to the unknown-kind error, which also covers plain edges of other
// kinds.
Result<CoreEdge, AdapterError> decode_core_edge(const hypergraph::Edge& edge) {
  const std::string& kind = edge.kind.text();
  // For "tamrow.claim" the dot is at 6 and the prefix compared is "tamrow". Without a dot, find
  // gives npos and substr takes the whole text.
  const auto dot = kind.find('.');
  if (kind.substr(0, dot) != kNamespace) return adapter_fail(AdapterError::wrong_namespace(kind));
  const std::string local(hypergraph::split_kind_namespace(kind));
  const json& attrs = edge.attrs;
  CoreEdge out{edge.id.to_string(), edge.workspace_id.to_string(), {}, edge.created_at};

  if (local == LineagePayload::kLocalName) {
    // Checked before targets[0] is read, which would be out of bounds on an empty list.
    if (edge.targets.size() != 1)
      return adapter_fail(AdapterError::invalid_attr("targets", "lineage requires exactly 1 target"));
    auto author = required_text(attrs, "author");
    if (!author) return adapter_fail(author.error());
    // The values are positional, target first and source second, so they depend on the order in
    // which LineagePayload takes them.
    out.payload = LineagePayload{edge.targets[0].to_string(), edge.source.to_string(), std::move(*author)};
    return out;
  }
  if (local == RuntimeAttestationPayload::kLocalName) {
    RuntimeAttestationPayload p;
    p.proof = edge.source.to_string();
    // Each pair ties an attribute name to the field it fills. The loop stops at the first bad one,
    // so with both "artefact" and "status" missing, "artefact" is reported.
    for (auto [name, field] : {std::pair{"verifier", &p.verifier}, std::pair{"verifier_version", &p.verifier_version},
                               std::pair{"artefact", &p.artefact}}) {
      auto text = required_text(attrs, name);
      if (!text) return adapter_fail(text.error());
      *field = std::move(*text);
    }
    // An entry that is not a string reads as absent, whatever it holds.
    if (attrs.is_object())
      if (auto it = attrs.find("entry"); it != attrs.end() && it->is_string()) p.entry = it->get<std::string>();
    for (auto [name, field] : {std::pair{"status", &p.status}, std::pair{"output_hash", &p.output_hash}}) {
      auto text = required_text(attrs, name);
      if (!text) return adapter_fail(text.error());
      *field = std::move(*text);
    }
    // JSON integers may be held signed or unsigned, so a signed one is also tested for being
    // negative before it is read as unsigned: 0 and 1500 pass, while -1 and the float 1500.0 are
    // refused.
    auto runtime = attrs.is_object() ? attrs.find("runtime_ms") : attrs.end();
    if (runtime == attrs.end() || !runtime->is_number_integer() ||
        (!runtime->is_number_unsigned() && runtime->get<std::int64_t>() < 0))
      return adapter_fail(AdapterError::missing_attr("runtime_ms"));
    p.runtime_ms = runtime->get<std::uint64_t>();
    // The opposite range check: negative stamps are allowed, but an unsigned value above
    // 9223372036854775807 would not fit the signed field and is refused before the conversion.
    auto stamp = attrs.is_object() ? attrs.find("timestamp_secs") : attrs.end();
    if (stamp == attrs.end() || !stamp->is_number_integer() ||
        (stamp->is_number_unsigned() &&
         stamp->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      return adapter_fail(AdapterError::missing_attr("timestamp_secs"));
    p.timestamp_secs = stamp->get<std::int64_t>();
    out.payload = std::move(p);
    return out;
  }
  if (local == ProvenancePayload::kLocalName) {
    ProvenancePayload p;
    p.claim = edge.source.to_string();
    // Any number of targets is accepted, none included, and their order becomes the order of the
    // citations.
    for (const auto& target : edge.targets) p.citations.push_back(target.to_string());
    for (auto [name, field] : {std::pair{"theorem", &p.theorem}, std::pair{"numerical_script", &p.numerical_script},
                               std::pair{"novel_author", &p.novel_author}}) {
      auto text = optional_text(attrs, name);
      if (!text) return adapter_fail(text.error());
      *field = std::move(*text);
    }
    out.payload = std::move(p);
    return out;
  }
  return adapter_fail(AdapterError::unknown_edge_kind(local));
}

}  // namespace tamrow::core
