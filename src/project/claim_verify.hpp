#pragma once
// Local verification of a workspace's claims: every target of a claim's
// `tamrow.evidenced_by` edges is checked against the graph on disk. It only
// reads the graph.
#include "base/result.hpp"
#include "hypergraph-core/store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::project {

// The result of checking one evidence target. Drifted and HasSorry belong to
// the report's vocabulary though no check made here yields them.
struct EvidenceOutcome {
  enum class Kind { Clean, Drifted, Unresolved, HasSorry, Unknown };
  Kind kind = Kind::Clean;
  // reason (Drifted, Unknown), node_id (Unresolved) or decl_path (HasSorry).
  std::string detail;

  static EvidenceOutcome clean() { return {Kind::Clean, {}}; }
  static EvidenceOutcome unresolved(std::string node_id) { return {Kind::Unresolved, std::move(node_id)}; }
  static EvidenceOutcome unknown(std::string reason) { return {Kind::Unknown, std::move(reason)}; }
  friend bool operator==(const EvidenceOutcome&, const EvidenceOutcome&) = default;
};

// "clean", "drifted", ... as the JSON tag; "reason", "node_id" or
// "decl_path" as the payload's field name (empty for Clean).
std::string_view outcome_tag(EvidenceOutcome::Kind k);
std::string_view outcome_field(EvidenceOutcome::Kind k);
// "Clean", or `Unresolved { node_id: "01H..." }` with the text escaped.
std::string outcome_human(const EvidenceOutcome& o);

struct EvidenceCheck {
  std::string target_id;
  EvidenceOutcome outcome;
};

struct VerifyReport {
  std::string claim_id;
  std::string node_id;
  std::uint64_t evidence_count = 0;
  std::vector<EvidenceCheck> per_evidence;
};

struct VerifySummary {
  std::uint64_t clean = 0;
  std::uint64_t flagged = 0;
  std::uint64_t unknown = 0;
};

struct VerifyAllReport {
  std::uint64_t total_claims = 0;
  std::vector<VerifyReport> reports;
  VerifySummary summary;
};

enum class ClaimClass { Clean, Flagged, Unknown };
// Unknown when any outcome is Unknown, else Flagged when any is Drifted,
// Unresolved or HasSorry, else Clean (also without evidence).
ClaimClass classify_report(const VerifyReport& r);

// The overall outcome of `verify all`. Flagged when a claim is flagged;
// otherwise unknown when a claim is unknown or could not be verified at all
// (skipped under continue-on-error): a run in which claims failed never
// reads as clean.
struct OverallVerdict {
  ClaimClass cls = ClaimClass::Clean;
  std::string reason;  // for Unknown
};
OverallVerdict overall_verdict(const VerifyAllReport& r);

inline constexpr const char* kLeanUnverifiable =
    "Lean evidence verification is not built into this binary (needs the `lean-bridge` feature)";

// One target; never fails (missing node: Unresolved; anything else: Unknown).
EvidenceOutcome verify_target(hypergraph::HypergraphStore& store, const std::string& target);

// The claim node `node_id` under the name `claim_id`.
Res<VerifyReport> verify_claim_node(hypergraph::HypergraphStore& store, const std::string& claim_id,
                                    const std::string& node_id);

// Why a verification of one claim did not run: the project has no
// workspace, the workspace holds no such claim, or something else failed.
// The first two are the caller's to fix and are told apart so that they
// can be answered with a code of their own.
struct VerifyFailure {
  enum class Kind { NoWorkspace, NoSuchClaim, Other };
  Kind kind = Kind::Other;
  Error error;
};

// The first claim of the workspace whose claim_id is `claim_id`.
Result<VerifyReport, VerifyFailure> verify_one(const std::filesystem::path& root, const std::string& claim_id);

// Every claim of the workspace, one after another. Without
// continue_on_error the first failing claim ends the run with its error;
// with it, the failure is logged and the claim gets no report.
Res<VerifyAllReport> verify_all(const std::filesystem::path& root, bool continue_on_error);

}  // namespace tamrow::project
