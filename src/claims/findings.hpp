#pragma once
// Findings and no-findings attestations as reviewers send them, and the
// L4 check of a finding: the phrases of its free-text explanation that the
// text of the nodes it is bound to does not contain. Divergence is
// reported, never blocked.

#include "base/json.hpp"
#include "base/json_read.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::claims {

enum class FindingSeverity { Critical, Warning, Info };
enum class EvidenceCoordKind { Page, Line, FigureId, EquationId, SectionId };

const json::EnumNames<FindingSeverity>& json_enum(json::Tag<FindingSeverity>);
const json::EnumNames<EvidenceCoordKind>& json_enum(json::Tag<EvidenceCoordKind>);
std::string_view severity_name(FindingSeverity s);
std::string_view coord_kind_name(EvidenceCoordKind k);

struct EvidenceCoord {
  EvidenceCoordKind kind = EvidenceCoordKind::Page;
  std::string value;
};
const json::Record<EvidenceCoord>& json_record(json::Tag<EvidenceCoord>);

struct RegisterFindingRequest {
  std::string agent;
  std::string explanation;
  FindingSeverity severity = FindingSeverity::Info;
  std::vector<EvidenceCoord> evidence_coords;
  std::optional<std::string> claim_id;
  std::vector<std::string> span_ids;
  std::optional<std::string> rule_id;
};
const json::Record<RegisterFindingRequest>& json_record(json::Tag<RegisterFindingRequest>);

struct RegisterNoFindingsRequest {
  std::string agent;
  std::string scope_summary;
  std::vector<std::string> scope_node_ids;
};
const json::Record<RegisterNoFindingsRequest>& json_record(json::Tag<RegisterNoFindingsRequest>);

// [{"kind":"page","value":"3"},...]: the finding's identity content.
std::string evidence_coords_json(const std::vector<EvidenceCoord>& coords);
// [EvidenceCoord { kind: Page, value: "3" }, ...] for log events.
std::string evidence_coords_debug(const std::vector<EvidenceCoord>& coords);

enum class L4Status { Consistent, Divergent, Skipped };
std::string_view l4_status_name(L4Status s);

// The explanation's phrases, sorted and without repeats: runs of words
// that begin with a capital letter joined into one phrase, every other
// word a phrase of its own; words shorter than three bytes and stop words
// are left out. Unicode white space, letters, numbers and lower-casing.
std::vector<std::string> extract_l4_phrases(std::string_view explanation);

struct L4Result {
  L4Status status = L4Status::Skipped;
  std::vector<std::string> divergent;  // sorted; empty unless Divergent
};
// Each phrase is looked for as a plain substring of the lower-cased
// surface text; no phrases is Skipped.
L4Result check_l4(std::string_view explanation, std::string_view surface_text);

}  // namespace tamrow::claims
