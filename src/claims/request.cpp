/*
 * Reads a claim request from JSON and derives the claim's key and stored attributes from it. A
 * request passes through the reader first; the key and the payload then both need the principal,
 * which the caller supplies as a ULID. The payload writes the three strings that is_claim_payload
 * later looks for, so those two functions must change together.
 */
#include "claims/request.hpp"

#include "base/hash.hpp"
#include "base/json_value.hpp"

#include <fmt/format.h>

namespace tamrow::claims {

// These spellings are repeated in provenance_name, which writes the payload; keep the two in step
// or stored names will differ from accepted ones.
const json::EnumNames<ClaimProvenance>& json_enum(json::Tag<ClaimProvenance>) {
  static const json::EnumNames<ClaimProvenance> names{{{ClaimProvenance::Typed, "typed"},
                                                       {ClaimProvenance::Manual, "manual"},
                                                       {ClaimProvenance::Ingested, "ingested"},
                                                       {ClaimProvenance::Mined, "mined"}}};
  return names;
}

std::string_view provenance_name(ClaimProvenance p) {
  switch (p) {
    case ClaimProvenance::Typed: return "typed";
    case ClaimProvenance::Manual: return "manual";
    case ClaimProvenance::Ingested: return "ingested";
    case ClaimProvenance::Mined: return "mined";
  }
  // Reached only by a value outside the four enumerators.
  return "manual";
}

// The order of the fields is the order of a positional array, so inserting or moving one changes
// what existing arrays mean.
const json::Record<ClaimCreateRequest>& json_record(json::Tag<ClaimCreateRequest>) {
  static const auto r = json::Record<ClaimCreateRequest>("ClaimCreateRequest")
                            .field("text", &ClaimCreateRequest::text)
                            .field("evidence", &ClaimCreateRequest::evidence, json::MayBeAbsent)
                            .field("kind", &ClaimCreateRequest::kind, json::MayBeAbsent)
                            .field("provenance", &ClaimCreateRequest::provenance, json::MayBeAbsent)
                            .field("verified", &ClaimCreateRequest::verified, json::MayBeAbsent)
                            .field("lang", &ClaimCreateRequest::lang, json::MayBeAbsent)
                            .field("source_doc", &ClaimCreateRequest::source_doc)
                            .field("speaker_label", &ClaimCreateRequest::speaker_label);
  return r;
}

Result<ClaimCreateRequest, std::string> read_claim_create_request(const json::json& value) {
  // By position, values may be left off from the end and take their
  // defaults: such an array is read as the object of the fields it gives.
  const auto& fields = json_record(json::Tag<ClaimCreateRequest>{}).fields();
  // For example ["x", [], "k"] becomes an object with text "x", empty evidence and kind "k". The
  // second call receives an object, so it recurses only once. Empty and full-length arrays go
  // straight to the reader.
  if (value.is_array() && !value.empty() && value.size() < fields.size()) {
    json::json object = json::json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[fields[i].name] = value[i];
    return read_claim_create_request(object);
  }
  auto read = json::from_value<ClaimCreateRequest>(value);
  if (!read) return tl::unexpected(read.error().text);
  return std::move(*read);
}

// With a source_doc the principal is left out, so two speakers with the same text in one document
// share a key; without one their keys differ. Kind, evidence, language and the verified flag do
// not affect the key.
std::string claim_content_key(const hypergraph::Ulid& workspace, const ClaimCreateRequest& request,
                              const hypergraph::Ulid& principal) {
  return fmt::format("{}::claim::{}::{}", workspace.to_string(),
                     request.source_doc ? *request.source_doc : principal.to_string(), hash::blake3_hex(request.text));
}

// The speaker is stored as the resolved principal, not as the request's label. Kind and evidence
// are not part of the attributes.
json::json claim_payload(const ClaimCreateRequest& request, const hypergraph::Ulid& principal) {
  json::json payload = json::json::object();
  payload["text"] = request.text;
  payload["speaker"] = principal.to_string();
  payload["provenance"] = std::string(provenance_name(request.provenance));
  payload["verified"] = request.verified;
  payload["lang"] = request.lang;
  payload["source_doc"] = request.source_doc ? json::json(*request.source_doc) : json::json(nullptr);
  return payload;
}

// verified, lang and source_doc are not tested, so attributes lacking them still pass.
bool is_claim_payload(const json::json& attrs) {
  if (!attrs.is_object()) return false;
  for (const char* key : {"text", "speaker", "provenance"}) {
    auto it = attrs.find(key);
    if (it == attrs.end() || !it->is_string()) return false;
  }
  return true;
}

}  // namespace tamrow::claims
