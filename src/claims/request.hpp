#pragma once
// The request that creates a claim, as the MCP tool and the HTTP routes
// hand it to the engine, and the claim's derived content: its payload and
// the key its id is derived under.

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "claims/evidence_ref.hpp"
#include "hypergraph-core/ids.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::claims {

enum class ClaimProvenance { Typed, Manual, Ingested, Mined };

const json::EnumNames<ClaimProvenance>& json_enum(json::Tag<ClaimProvenance>);
std::string_view provenance_name(ClaimProvenance p);

struct ClaimCreateRequest {
  std::string text;
  std::vector<EvidenceRef> evidence;
  std::string kind = "tamrow.claim.assertion";
  ClaimProvenance provenance = ClaimProvenance::Manual;
  bool verified = false;
  std::string lang = "en";
  std::optional<std::string> source_doc;
  std::optional<std::string> speaker_label;
};

const json::Record<ClaimCreateRequest>& json_record(json::Tag<ClaimCreateRequest>);

// From a parsed object or positional array; the error is the reader's
// message ("missing field `text`", "unknown variant `Manual`, expected ...").
Result<ClaimCreateRequest, std::string> read_claim_create_request(const json::json& value);

// "{workspace}::claim::{source_doc, else the principal}::{BLAKE3 hex of the
// whole, untrimmed text}".
std::string claim_content_key(const hypergraph::Ulid& workspace, const ClaimCreateRequest& request,
                              const hypergraph::Ulid& principal);

// The claim node's attributes: text, speaker, provenance, verified, lang
// and source_doc (null when none).
json::json claim_payload(const ClaimCreateRequest& request, const hypergraph::Ulid& principal);

// Whether a node's attributes are a claim's: what claim_payload writes,
// whatever kind the claim was given (text, speaker and provenance strings).
bool is_claim_payload(const json::json& attrs);

}  // namespace tamrow::claims
