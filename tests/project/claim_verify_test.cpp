// Local claim verification over a workspace graph built by hand: the
// per-target outcomes, the per-claim classification, the run over every
// claim, and a run in which every claim fails.
#include "fixture.hpp"

#include "base/ids.hpp"
#include "core/node.hpp"
#include "hypergraph-core/registry.hpp"
#include "project/claim_verify.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamrow::testing {
namespace {

using project::EvidenceOutcome;
using Kind = EvidenceOutcome::Kind;

// Verification is given only the project root, so these helpers and the code under test meet in
// the workspace on disk. A test has to finish its graph before it asks for a verdict.
class ClaimVerify : public ::testing::Test {
 protected:
  ProjectFixture p;
  std::string wsid;
  hypergraph::SchemaRegistry registry{true};

  void SetUp() override { wsid = p.init("demo"); }

  // Returns the id of the stored node, which is what edge() takes, while the verifier looks a
  // claim up by claim_id. A test passes the returned id to edge() and "A" to verify_one.
  std::string claim(const std::string& claim_id) {
    auto ws = p.open();
    const auto node = core::new_core_node(wsid, ids::Ulid::generate().to_string(),
                                          core::ClaimPayload{claim_id, "text of " + claim_id, "01HZX00000000000000000SECT"},
                                          {});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns a string.
    EXPECT_TRUE(core::insert_core_node({*ws.store, registry}, node));
    return node.id;
  }

  std::string node(const std::string& kind) {
    auto ws = p.open();
    auto made = hypergraph::hash_node_content(
        hypergraph::NodeDraft{std::nullopt, *hypergraph::parse_ulid(wsid), *hypergraph::SchemaKind::make(kind),
                              {0, 1}, nlohmann::json::object(), {}, ids::Ulid::generate(), std::nullopt},
        registry);
    EXPECT_TRUE(made);
    EXPECT_TRUE(ws.store->insert_node(*made));
    return made->id.to_string();
  }

  // Writes one edge holding all the targets in the order given. A target only has to parse as a
  // node id: the insert is asserted to succeed even when no node has that id, which is how the
  // tests get dangling evidence.
  void edge(const std::string& kind, const std::string& source, const std::vector<std::string>& targets) {
    auto ws = p.open();
    std::vector<hypergraph::NodeId> ts;
    for (const auto& t : targets) ts.push_back(*hypergraph::NodeId::parse(t));
    auto made = hypergraph::hash_edge_content(
        hypergraph::EdgeDraft{std::nullopt, *hypergraph::parse_ulid(wsid), *hypergraph::SchemaKind::make(kind),
                              {0, 1}, *hypergraph::NodeId::parse(source), ts, nlohmann::json::object(),
                              ids::Ulid::generate(), std::nullopt},
        registry);
    ASSERT_TRUE(made);
    ASSERT_TRUE(ws.store->insert_edge(*made));
  }

  // An edge row that cannot be read back, as a damaged file or another
  // program's write would leave it: listing the claim's edges then fails.
  void corrupt_edge_from(const std::string& source) {
    // Plain SQL goes around the hashing and the registry that edge() uses. Workspace, kind and
    // source are real, so the row is listed among the claim's evidence, where its version text
    // cannot be parsed.
    ASSERT_TRUE(p.raw_sql_succeeds(fmt::format(
        "INSERT INTO edges VALUES ('{}', '{}', 'tamrow.evidenced_by', 'not-a-version', '{}', '{{}}', 'h', 0, '{}')",
        ids::Ulid::generate().to_string(), wsid, source, ids::Ulid::generate().to_string())));
  }
};

// Has to parse as a node id, or edge() could not build a target from it, while no node in these
// tests carries it.
const std::string kMissing = "01HZX0000000000000000NNNNN";

TEST_F(ClaimVerify, OutcomesPerTargetAndTheVerdictOfEachClaim) {
  const std::string pdf = node("tamrow.evidence.pdf_span");
  const std::string lean = node("tamrow.evidence.lean_decl");
  const std::string other_claim = claim("OTHER");

  const std::string a = claim("A");
  edge("tamrow.evidenced_by", a, {pdf, pdf});  // a repeat counts twice
  edge("tamrow.evidenced_by", a, {other_claim});  // any existing node stands
  edge("tamrow.cites", a, {kMissing});  // not evidence: ignored
  const std::string b = claim("B");
  edge("tamrow.evidenced_by", b, {kMissing});
  // C mixes two troubles: its first target exists but is of a kind that local verification cannot
  // settle, and its second does not exist.
  const std::string c = claim("C");
  edge("tamrow.evidenced_by", c, {lean});
  edge("tamrow.evidenced_by", c, {kMissing});
  claim("D");  // no evidence at all

  auto ra = project::verify_one(p.root(), "A");
  ASSERT_TRUE(ra) << ra.error().error.message();
  EXPECT_EQ(ra->node_id, a);
  // Counted per target over both evidence edges: 2 from the repeated span plus 1 from the other
  // claim.
  EXPECT_EQ(ra->evidence_count, 3u);
  ASSERT_EQ(ra->per_evidence.size(), 3u);
  EXPECT_EQ(ra->per_evidence[0].target_id, pdf);
  EXPECT_EQ(ra->per_evidence[1].target_id, pdf);
  EXPECT_EQ(project::classify_report(*ra), project::ClaimClass::Clean);

  auto rc = project::verify_one(p.root(), "C");
  ASSERT_TRUE(rc);
  ASSERT_EQ(rc->per_evidence.size(), 2u);
  EXPECT_EQ(rc->per_evidence[0].outcome, EvidenceOutcome::unknown(project::kLeanUnverifiable));
  EXPECT_EQ(rc->per_evidence[1].outcome, EvidenceOutcome::unresolved(kMissing));
  EXPECT_EQ(project::classify_report(*rc), project::ClaimClass::Unknown);  // unknown beats flagged

  auto all = project::verify_all(p.root(), false);
  ASSERT_TRUE(all) << all.error().message();
  // The five are A, B, C, D and OTHER, which is evidence for A but also a claim itself. B, whose
  // one target is missing, is the flagged claim, and C is the unknown one.
  EXPECT_EQ(all->total_claims, 5u);
  EXPECT_EQ(all->reports.size(), 5u);
  EXPECT_EQ(all->summary.clean, 3u);  // A, D and OTHER
  EXPECT_EQ(all->summary.flagged, 1u);
  EXPECT_EQ(all->summary.unknown, 1u);
  // Across claims a flagged one decides the run.
  EXPECT_EQ(project::overall_verdict(*all).cls, project::ClaimClass::Flagged);

  auto none = project::verify_one(p.root(), "nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, project::VerifyFailure::Kind::NoSuchClaim);
  EXPECT_EQ(none.error().error.message(), "claim not found: nope");
  TempDir bare;
  auto no_workspace = project::verify_one(bare.path(), "A");
  ASSERT_FALSE(no_workspace);
  EXPECT_EQ(no_workspace.error().kind, project::VerifyFailure::Kind::NoWorkspace);
}

TEST_F(ClaimVerify, ATargetThatIsNoNodeIdIsUnknown) {
  auto ws = p.open();
  // Called directly because edge() cannot build a target from text that does not parse. The bad id
  // becomes an outcome, not an error.
  const auto out = project::verify_target(*ws.store, "not-an-id");
  EXPECT_EQ(out.kind, Kind::Unknown);
  EXPECT_EQ(out.detail.rfind("invalid target NodeId: ", 0), 0u) << out.detail;
}

TEST_F(ClaimVerify, HumanRenderingQuotesAndEscapesThePayload) {
  struct Case {
    EvidenceOutcome outcome;
    std::string text;
  };
  const Case cases[] = {
      {EvidenceOutcome::clean(), "Clean"},
      {EvidenceOutcome::unresolved(kMissing), "Unresolved { node_id: \"" + kMissing + "\" }"},
      {EvidenceOutcome::unknown("say \"x\"\\y\nz\x01"), "Unknown { reason: \"say \\\"x\\\"\\\\y\\nz\\u{1}\" }"},
      {{Kind::HasSorry, "M.thm"}, "HasSorry { decl_path: \"M.thm\" }"},
      {{Kind::Drifted, "hash"}, "Drifted { reason: \"hash\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(project::outcome_human(c.outcome), c.text);
}

TEST_F(ClaimVerify, EveryClaimFailingIsNeverACleanRun) {
  corrupt_edge_from(claim("A"));
  corrupt_edge_from(claim("B"));

  auto stopped = project::verify_all(p.root(), false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message().rfind("loading evidenced_by edges: ", 0), 0u) << stopped.error().message();

  auto skipped = project::verify_all(p.root(), true);
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(skipped->total_claims, 2u);
  EXPECT_TRUE(skipped->reports.empty());
  // Both claims stay in the total though neither has a report, so the summary is all zeros. Judged
  // by the summary alone, the run would show nothing flagged or unknown, so the verdict has to
  // take the missing reports into account.
  EXPECT_EQ(skipped->summary.clean + skipped->summary.flagged + skipped->summary.unknown, 0u);
  const auto verdict = project::overall_verdict(*skipped);
  EXPECT_EQ(verdict.cls, project::ClaimClass::Unknown);
  EXPECT_EQ(verdict.reason, "2 claim(s) could not be verified end-to-end");

  // An empty workspace, on the other hand, is clean.
  EXPECT_EQ(project::overall_verdict(project::VerifyAllReport{}).cls, project::ClaimClass::Clean);
}

}  // namespace
}  // namespace tamrow::testing
