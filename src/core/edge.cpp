/*
 * Names the edge kinds, turns edge payloads into JSON and builds runtime attestation edges. The
 * JSON writer visits the payload variant and picks a branch by type at compile time, passing
 * lists, optional texts and numbers to small helpers that share the one json::Writer. Key order
 * follows the order of the calls, so moving a line changes the output.
 */
#include "core/edge.hpp"

#include "base/ids.hpp"
#include "core/node.hpp"

namespace tamrow::core {

// Uses the enum's number as the index into the table: ProvenBy is 9 and finds "proven_by", the
// tenth entry. The table must keep the enum's order, and there is no range check, so the kind has
// to be a declared enumerator.
std::string_view local_name(EdgeKind kind) {
  static constexpr std::string_view kNames[] = {
      "contains",    "cites",         "implicitly_cites", "novel",   "evidenced_by",
      "summarized_by", "created_by",  "derived_from",     "formalized_as", "proven_by",
      "runs_on",     "numerically_verified_by", "consumes", "produces", "depends_on",
      "proof_uses",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

void write_payload_runtime_ms(json::Writer& w, std::uint64_t runtime_ms) { w.unsigned_integer(runtime_ms); }
void write_payload_timestamp_secs(json::Writer& w, std::int64_t timestamp_secs) { w.integer(timestamp_secs); }
// Also writes the citations of a provenance payload. An empty list becomes [], not null.
void write_payload_axioms(json::Writer& w, const std::vector<std::string>& axioms) {
  w.begin_array();
  for (const auto& axiom : axioms) w.string(axiom);
  w.end_array();
}

namespace {

// An absent text still gets its key, with null as the value, so a payload kind has the same set of
// keys whatever is filled in.
void opt(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

}  // namespace

std::string write_edge_payload_json(const EdgePayload& payload) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  // The branches need if constexpr because each names fields the other payloads lack. A lineage
  // payload with new_ "b", old "a" and author "x" becomes
  // {"kind":"lineage","new":"b","old":"a","author":"x"}.
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        w.key("kind").string(P::kLocalName);
        if constexpr (std::is_same_v<P, ProvenancePayload>) {
          w.key("claim").string(p.claim);
          w.key("citations");
          write_payload_axioms(w, p.citations);
          opt(w, "theorem", p.theorem);
          opt(w, "numerical_script", p.numerical_script);
          opt(w, "novel_author", p.novel_author);
        } else if constexpr (std::is_same_v<P, LineagePayload>) {
          w.key("new").string(p.new_);
          w.key("old").string(p.old);
          w.key("author").string(p.author);
        } else if constexpr (std::is_same_v<P, RuntimeAttestationPayload>) {
          w.key("proof").string(p.proof);
          w.key("verifier").string(p.verifier);
          w.key("verifier_version").string(p.verifier_version);
          w.key("artefact").string(p.artefact);
          opt(w, "entry", p.entry);
          w.key("status").string(p.status);
          w.key("output_hash").string(p.output_hash);
          w.key("runtime_ms");
          write_payload_runtime_ms(w, p.runtime_ms);
          w.key("timestamp_secs");
          // The last branch takes whatever type is left, which is FormalizationAttestationPayload.
          // A type added to the variant lands here as well unless it gets a branch of its own.
          write_payload_timestamp_secs(w, p.timestamp_secs);
        } else {
          w.key("binding").string(p.binding);
          w.key("binding_id").string(p.binding_id);
          w.key("lean_type_hash").string(p.lean_type_hash);
          w.key("latex_statement_hash").string(p.latex_statement_hash);
          w.key("axioms");
          write_payload_axioms(w, p.axioms);
          w.key("axiom_policy_ok").boolean(p.axiom_policy_ok);
          w.key("sorry_free").boolean(p.sorry_free);
          w.key("status").string(p.status);
          opt(w, "approved_by", p.approved_by);
          opt(w, "signature", p.signature);
          w.key("timestamp_secs");
          write_payload_timestamp_secs(w, p.timestamp_secs);
        }
      },
      payload);
  w.end_object();
  return out;
}

// The payload is filled by position, so the arguments must follow the field order of
// RuntimeAttestationPayload. Most of them are strings, and swapping two would still compile.
CoreEdge new_runtime_attestation(std::string workspace_id, std::string proof, std::string verifier,
                                 std::string verifier_version, std::string artefact,
                                 std::optional<std::string> entry, std::string status, std::string output_hash,
                                 std::uint64_t runtime_ms, std::int64_t timestamp_secs, const time::Clock& clock) {
  return CoreEdge{
      .id = ids::Ulid::generate(clock).to_string(),
      .workspace_id = std::move(workspace_id),
      .payload = RuntimeAttestationPayload{std::move(proof), std::move(verifier), std::move(verifier_version),
                                           std::move(artefact), std::move(entry), std::move(status),
                                           std::move(output_hash), runtime_ms, timestamp_secs},
      .created_at = now_unix_time(clock),
  };
}

}  // namespace tamrow::core
