/*
 * Checks claims by following their evidence edges in the workspace's store and looking up the node
 * at the end of each. verify_one and verify_all open the workspace, find the claim nodes and hand
 * them to verify_claim_node, which calls verify_target for each evidence target. Trouble with a
 * target becomes an outcome inside the report, while trouble with the workspace, the claim lookup
 * or the edge listing is returned as an error. classify_report reduces a report to one class,
 * verify_all counts those classes, and overall_verdict turns the counts into the result of the
 * whole run.
 */
#include "project/claim_verify.hpp"

#include "base/json_read.hpp"
#include "base/log.hpp"
#include "core/error.hpp"
#include "core/reads.hpp"
#include "hypergraph-core/ids.hpp"
#include "paths/workspace.hpp"

#include <fmt/core.h>

namespace tamrow::project {

namespace {

constexpr const char* kTarget = "tamrow::commands::claim_verify";
constexpr const char* kEvidencedBy = "tamrow.evidenced_by";
constexpr const char* kLeanDeclKind = "tamrow.evidence.lean_decl";

Error verify_core_error(const core::CoreError& e) { return Error(e.text()); }

}  // namespace

std::string_view outcome_tag(EvidenceOutcome::Kind k) {
  switch (k) {
    case EvidenceOutcome::Kind::Clean: return "clean";
    case EvidenceOutcome::Kind::Drifted: return "drifted";
    case EvidenceOutcome::Kind::Unresolved: return "unresolved";
    case EvidenceOutcome::Kind::HasSorry: return "has_sorry";
    case EvidenceOutcome::Kind::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler with
  // switch warnings on can point out an enumerator added without a tag.
  return "unknown";
}

std::string_view outcome_field(EvidenceOutcome::Kind k) {
  switch (k) {
    case EvidenceOutcome::Kind::Clean: return "";
    case EvidenceOutcome::Kind::Drifted: return "reason";
    case EvidenceOutcome::Kind::Unresolved: return "node_id";
    case EvidenceOutcome::Kind::HasSorry: return "decl_path";
    case EvidenceOutcome::Kind::Unknown: return "reason";
  }
  return "";
}

std::string outcome_human(const EvidenceOutcome& o) {
  // Indexed by the numeric value of Kind, so the names must stay in the order of the enumerators.
  static constexpr std::string_view kNames[] = {"Clean", "Drifted", "Unresolved", "HasSorry", "Unknown"};
  const std::string_view name = kNames[static_cast<int>(o.kind)];
  if (o.kind == EvidenceOutcome::Kind::Clean) return std::string(name);
  std::string quoted = "\"";
  // Byte by byte: only the ASCII controls are escaped, and every other byte,
  // UTF-8 or not, is kept as it stands.
  for (const char ch : o.detail) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test
    // below; unsigned, they are kept as text.
    const auto c = static_cast<unsigned char>(ch);
    if (tamrow::json::append_debug_escape(quoted, c)) continue;
    if (c < 0x20 || c == 0x7f) {
      quoted += fmt::format("\\u{{{:x}}}", c);
    } else {
      quoted += ch;
    }
  }
  quoted += '"';
  return fmt::format("{} {{ {}: {} }}", name, outcome_field(o.kind), quoted);
}

// An Unknown outcome settles the class at once, but a flagged one must let the loop go on, since a
// later Unknown outranks it: Unresolved followed by Unknown gives Unknown.
ClaimClass classify_report(const VerifyReport& r) {
  bool flagged = false;
  for (const auto& c : r.per_evidence) {
    if (c.outcome.kind == EvidenceOutcome::Kind::Unknown) return ClaimClass::Unknown;
    flagged = flagged || c.outcome.kind != EvidenceOutcome::Kind::Clean;
  }
  return flagged ? ClaimClass::Flagged : ClaimClass::Clean;
}

// The precedence is the reverse of classify_report's: across claims, one flagged claim outweighs
// any number of unknown ones.
OverallVerdict overall_verdict(const VerifyAllReport& r) {
  if (r.summary.flagged > 0) return {ClaimClass::Flagged, {}};
  // A claim that failed has no report, so the difference counts the failures. With 5 claims, 3
  // reports and 1 of them unknown, failed is 2 and undecided is 3. The comparison keeps the
  // unsigned subtraction from wrapping.
  const std::uint64_t failed = r.total_claims > r.reports.size() ? r.total_claims - r.reports.size() : 0;
  const std::uint64_t undecided = r.summary.unknown + failed;
  if (undecided > 0) {
    return {ClaimClass::Unknown, fmt::format("{} claim(s) could not be verified end-to-end", undecided)};
  }
  return {ClaimClass::Clean, {}};
}

EvidenceOutcome verify_target(hypergraph::HypergraphStore& store, const std::string& target) {
  log::Span span("verify_target", {{"target", target}});
  auto id = hypergraph::NodeId::parse(target);
  if (!id) return EvidenceOutcome::unknown(fmt::format("invalid target NodeId: {}", id.error().text()));
  auto node = store.get_node(*id);
  if (!node) return EvidenceOutcome::unknown(fmt::format("loading target node: {}", core::CoreError::from(node.error()).text()));
  // The lookup has two layers: a failed call was handled above as Unknown, while a call that
  // worked but found no node is Unresolved, which flags the claim.
  if (!*node) return EvidenceOutcome::unresolved(target);
  const std::string& kind = (*node)->kind.text();
  log::Span inner("verify_evidence_node", {{"node.kind", kind}});
  if (kind == kLeanDeclKind) return EvidenceOutcome::unknown(kLeanUnverifiable);
  // For other kinds it is enough that the node exists; its content is not examined.
  return EvidenceOutcome::clean();
}

// The edges are looked up by `node_id` alone; `claim_id` is only logged and copied into the
// report. A claim without evidence edges gives an empty report, not an error.
Res<VerifyReport> verify_claim_node(hypergraph::HypergraphStore& store, const std::string& claim_id,
                                    const std::string& node_id) {
  log::Span span("verify_claim_node", {{"claim_id", claim_id}, {"node_id", node_id}});
  auto id = hypergraph::NodeId::parse(node_id);
  if (!id) return tl::unexpected(Error(id.error().text()).context("loading evidenced_by edges"));
  auto edges = store.list_edges_from(*id);
  if (!edges) {
    return tl::unexpected(verify_core_error(core::CoreError::from(edges.error())).context("loading evidenced_by edges"));
  }
  VerifyReport report{claim_id, node_id, 0, {}};
  for (const auto& target : core::targets_of_kind(*edges, kEvidencedBy)) {
    report.per_evidence.push_back({target, verify_target(store, target)});
  }
  report.evidence_count = report.per_evidence.size();
  return report;
}

Result<VerifyReport, VerifyFailure> verify_one(const std::filesystem::path& root, const std::string& claim_id) {
  using Kind = VerifyFailure::Kind;
  auto failed = [](Kind kind, Error e) { return tl::unexpected(VerifyFailure{kind, std::move(e)}); };
  auto ws = paths::open_workspace(root);
  if (!ws) {
    // Only a workspace that was not found counts as NoWorkspace; one that is found but fails to
    // open is Other.
    const bool missing = ws.error().kind == core::CoreError::Kind::WorkspaceNotFound;
    return failed(missing ? Kind::NoWorkspace : Kind::Other, verify_core_error(ws.error()).context("opening workspace"));
  }
  log::Span span("verify_one", {{"claim_id", claim_id}});
  auto found = core::find_claim_node(*ws->store, ws->metadata.id, claim_id);
  if (!found) return failed(Kind::Other, verify_core_error(found.error()).context("looking up claim"));
  if (!*found) return failed(Kind::NoSuchClaim, Error(fmt::format("claim not found: {}", claim_id)));
  auto report = verify_claim_node(*ws->store, claim_id, (*found)->node_id);
  if (!report) return failed(Kind::Other, std::move(report.error()));
  return std::move(*report);
}

Res<VerifyAllReport> verify_all(const std::filesystem::path& root, bool continue_on_error) {
  auto ws = paths::open_workspace(root);
  if (!ws) return tl::unexpected(verify_core_error(ws.error()).context("opening workspace"));
  auto claims = core::list_claim_nodes(*ws->store, ws->metadata.id);
  if (!claims) return tl::unexpected(verify_core_error(claims.error()).context("enumerate claim nodes"));
  VerifyAllReport all;
  // Taken before the loop, so it includes claims that fail later; overall_verdict relies on this
  // to count them.
  all.total_claims = claims->size();
  for (const auto& claim : *claims) {
    auto report = verify_claim_node(*ws->store, claim.claim_id, claim.node_id);
    if (!report) {
      if (!continue_on_error) return tl::unexpected(std::move(report.error()));
      log::warn(kTarget, "verify failed; continuing",
                {{"error", report.error().message()}, {"claim_id", claim.claim_id}});
      continue;
    }
    // Must come before the report is moved into `all.reports` below.
    switch (classify_report(*report)) {
      case ClaimClass::Clean: ++all.summary.clean; break;
      case ClaimClass::Flagged: ++all.summary.flagged; break;
      case ClaimClass::Unknown: ++all.summary.unknown; break;
    }
    all.reports.push_back(std::move(*report));
  }
  return all;
}

}  // namespace tamrow::project
