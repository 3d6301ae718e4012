// The project workspace's operations on a small manuscript: init (and its
// refusal to replace a workspace), materialize run twice, coverage and the
// claim trace, all against the append-only graph file.
#include "fixture.hpp"

#include "base/json_value.hpp"
#include "core/edge.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace tamrow::testing {
namespace {

const char* const kBib =
    "@article{A, title={Alpha}}\n"
    "@article{B, title={Beta}}\n"
    "@article{A, title={Alpha listed twice}}\n";

// C1 cites a key the bibliography lacks; N1 is the author's own claim.
const char* const kAux =
    "\\relax\n"
    "\\tamrow@claim{C1}{Claim one}{A,X}\n"
    "\\tamrow@claim{C2}{Claim two}{A,B}\n"
    "\\tamrow@novel{N1}{Our own result}{x}\n";

class WorkspaceOps : public ::testing::Test {
 protected:
  ProjectFixture p;
  std::vector<std::string> warned;

  void write_manuscript() {
    p.dir.write("latex/refs.bib", kBib);
    p.dir.write("latex/main.aux", kAux);
    // A \claim in the source that the compiled .aux does not carry is not
    // a claim of the manuscript yet.
    p.dir.write("latex/main.tex", "\\claim{T9}{draft only}{A}\n\\tamrowthm{T1}{Every x is x}{A}{pending}\n");
  }

  project::MaterializeCounts materialize() {
    auto counts = project::materialize(p.root(), [&](const std::string& key) { warned.push_back(key); });
    EXPECT_TRUE(counts) << (counts ? "" : counts.error().message());
    return counts ? *counts : project::MaterializeCounts{};
  }
};

TEST_F(WorkspaceOps, InitCreatesTheWorkspaceAndRefusesToReplaceIt) {
  const std::string id = p.init("a \"quoted\" \\ name");
  ASSERT_EQ(id.size(), 26u);
  for (const char* rel : {".tamrow/tamrow.db", ".tamrow/workspace.json", ".tamrow/objects"}) {
    EXPECT_TRUE(std::filesystem::exists(p.root() / rel)) << rel;
  }
  const std::string meta = p.dir.read(".tamrow/workspace.json");
  EXPECT_EQ(meta.rfind("{\n  \"id\": \"" + id + "\",\n  \"name\": \"a \\\"quoted\\\" \\\\ name\",\n  \"created_at\": ", 0),
            0u)
      << meta;
  EXPECT_EQ(meta.back(), '}');
  auto parsed = paths::read_workspace_metadata(meta);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "a \"quoted\" \\ name");

  auto ws = p.open();
  auto kind = hypergraph::SchemaKind::make("tamrow.workspace");
  auto nodes = ws.store->list_nodes_by_kind(*hypergraph::parse_ulid(id), *kind);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].attrs.value("name", ""), "a \"quoted\" \\ name");
  EXPECT_NE((*nodes)[0].created_by.to_string(), id);
  EXPECT_NE((*nodes)[0].created_by.to_string(), (*nodes)[0].id.to_string());

  // A second init would give the directory a new identity and hide every
  // node of the old one: it is refused and nothing changes.
  auto again = project::init_workspace(p.root(), "other");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("already exists"), std::string::npos) << again.error().message();
  EXPECT_NE(again.error().message().find(id), std::string::npos);
  EXPECT_EQ(p.dir.read(".tamrow/workspace.json"), meta);
  EXPECT_EQ(p.count_nodes("workspace"), 1u);
}

TEST_F(WorkspaceOps, MaterializeWritesOnceAndARerunAddsNothing) {
  p.init();
  write_manuscript();
  auto first = materialize();
  EXPECT_EQ(first.citations, 2u);
  EXPECT_EQ(first.claims, 3u);
  EXPECT_EQ(first.cites, 3u);  // C1->A, C2->A, C2->B
  EXPECT_EQ(first.provenance, 3u);
  EXPECT_EQ(warned, std::vector<std::string>{"X"});

  auto ws = p.open();
  auto claims = core::list_claim_nodes(*ws.store, ws.metadata.id);
  ASSERT_TRUE(claims);
  std::vector<std::string> ids;
  for (const auto& c : *claims) ids.push_back(c.claim_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"C1", "C2", "N1"}));

  // Provenance: C1 keeps only the found citation; N1 has no targets and
  // names this run's agent.
  std::size_t novel = 0;
  for (const auto& e : p.edges("provenance")) {
    auto decoded = core::decode_core_edge(e);
    ASSERT_TRUE(decoded);
    const auto& prov = std::get<core::ProvenancePayload>(decoded->payload);
    if (prov.novel_author) {
      ++novel;
      EXPECT_TRUE(prov.citations.empty());
    } else {
      EXPECT_FALSE(prov.citations.empty());
    }
  }
  EXPECT_EQ(novel, 1u);

  auto second = materialize();
  EXPECT_EQ(second.citations + second.claims + second.cites + second.provenance, 0u);
  EXPECT_EQ(p.count_nodes("citation"), 2u);
  EXPECT_EQ(p.count_nodes("claim"), 3u);
  EXPECT_EQ(p.edges("cites").size(), 3u);
  EXPECT_EQ(p.edges("provenance").size(), 3u);

  // A new record for a known claim adds only what is new.
  p.dir.write("latex/more.aux", "\\tamrow@claim{C1}{Claim one}{B}\n");
  auto third = materialize();
  EXPECT_EQ(third.claims, 0u);
  EXPECT_EQ(third.cites, 1u);
  EXPECT_EQ(third.provenance, 1u);

  // The graph file still refuses changes to what was written.
  EXPECT_FALSE(p.raw_sql_succeeds("UPDATE nodes SET created_at = 0"));
  EXPECT_FALSE(p.raw_sql_succeeds("DELETE FROM edges"));
  EXPECT_FALSE(p.raw_sql_succeeds("DELETE FROM edge_targets"));
}

TEST_F(WorkspaceOps, MaterializeNeedsAWorkspace) {
  write_manuscript();
  auto counts = project::materialize(p.root(), {});
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().message().rfind(project::kNoWorkspaceContext, 0), 0u) << counts.error().message();
}

TEST_F(WorkspaceOps, MaterializeWithoutALatexRootFailsAndWritesNothing) {
  p.init();
  auto counts = project::materialize(p.root(), {});
  ASSERT_FALSE(counts);
  const std::string message = counts.error().message();
  EXPECT_EQ(message.rfind(std::string(project::kLatexProjectContext) + ": ", 0), 0u) << message;
  EXPECT_NE(message.find((p.root() / "latex").string()), std::string::npos) << message;
  EXPECT_EQ(p.count_nodes("citation"), 0u);
  EXPECT_EQ(p.count_nodes("claim"), 0u);

  // A source that cannot be read is no better than a missing one.
  p.dir.write("latex/main.aux", "\\tamrow@claim{C1}{Claim \xff}{A}\n");
  auto unreadable = project::materialize(p.root(), {});
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().message().find("main.aux"), std::string::npos) << unreadable.error().message();
  EXPECT_EQ(p.count_nodes("claim"), 0u);

  // An empty manuscript is a manuscript: nothing to record, no failure.
  std::filesystem::remove(p.root() / "latex/main.aux");
  EXPECT_EQ(materialize().citations, 0u);
}

// A FIFO named like a source or a bibliography is never opened: the rest
// of the manuscript is recorded and the FIFOs are named, each with what
// it is.
TEST_F(WorkspaceOps, MaterializePassesOverAFifoAndNamesIt) {
  p.init();
  write_manuscript();
  for (const char* name : {"latex/chapter.tex", "latex/more.bib"})
    ASSERT_EQ(::mkfifo((p.root() / name).c_str(), 0600), 0) << name;
  const auto counts = materialize();
  EXPECT_EQ(counts.citations, 2u);
  EXPECT_EQ(counts.claims, 3u);
  auto named = counts.not_read;
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"latex/chapter.tex (a FIFO, not a regular file)",
                                             "latex/more.bib (a FIFO, not a regular file)"}));
}

TEST_F(WorkspaceOps, CoverageCountsBackedClaimsAndTheTheoremFrontier) {
  p.init("demo");
  auto empty = project::coverage(p.root(), {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->total, 0u);
  EXPECT_EQ(empty->percentage, 0.0);
  EXPECT_EQ(empty->workspace_name, "demo");

  write_manuscript();
  materialize();
  auto r = project::coverage(p.root(), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->total, 3u);
  EXPECT_EQ(r->covered, 2u);  // the novel claim has only its provenance record
  EXPECT_EQ(r->percentage, 2.0 / 3.0 * 100.0);
  ASSERT_EQ(r->uncovered.size(), 1u);
  EXPECT_EQ(r->uncovered[0].claim_id, "N1");
  EXPECT_EQ(r->uncovered[0].prose, "Our own result");
  EXPECT_EQ(r->citations, 2u);
  EXPECT_EQ(r->theorems, 0u);
  EXPECT_EQ(r->theorems_total, 1u);
  EXPECT_EQ(r->theorems_proven, 0u);
  ASSERT_EQ(r->unproven_frontier.size(), 1u);
  EXPECT_EQ(r->unproven_frontier[0].id, "T1");
  EXPECT_EQ(r->unproven_frontier[0].status, "conjectural");
}

TEST_F(WorkspaceOps, ClaimTraceShowsEdgesAndTheAttestationsAroundTargets) {
  p.init("demo");
  write_manuscript();
  materialize();
  auto t = project::trace_claim(p.root(), "C2");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->text, "Claim two");
  ASSERT_EQ(t->branches.size(), 4u);  // two cites, provenance to A and to B
  std::size_t cites = 0;
  for (const auto& b : t->branches) {
    if (b.kind == "cites") ++cites;
    for (const auto& a : b.attestations) {
      EXPECT_EQ(a.variant, "provenance");
      EXPECT_FALSE(a.verifier || a.status);
    }
  }
  EXPECT_EQ(cites, 2u);
  // A is the target of C1's and C2's provenance records, B of C2's alone.
  std::map<std::string, std::size_t> rails;
  for (const auto& b : t->branches) rails[b.target] = b.attestations.size();
  std::vector<std::size_t> counts;
  for (const auto& [target, n] : rails) counts.push_back(n);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2}));

  auto novel = project::trace_claim(p.root(), "N1");
  ASSERT_TRUE(novel);
  EXPECT_TRUE(novel->branches.empty());

  auto missing = project::trace_claim(p.root(), "ZZ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no Claim with claim_id = ZZ in workspace demo");
}

}  // namespace
}  // namespace tamrow::testing
