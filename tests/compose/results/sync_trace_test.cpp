// The theorem graph of a small manuscript: `results sync` writing it (once,
// however often it runs), and the trace that walks it afterwards.
#include "cite/embeddings/fake_embedder.hpp"
#include "cite/library/entry_store.hpp"
#include "compose/results/sync.hpp"
#include "compose/results/trace.hpp"
#include "core/reads.hpp"
#include "paths/workspace.hpp"
#include "project/workspace_ops.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace tamrow::testing {
namespace {

namespace res = compose::results;

// T1 cites a known and an unknown work and uses T2, itself and a label no
// theorem carries; T2 uses T1 back (a cycle).
const char* const kManuscript =
    "\\tamrowthm{T1}{First statement}{k1, kmiss}{pending}\n"
    "\\tamrowthm{T2}{Second statement}{k1}{}\n"
    "\\tamrowuses{T1}{T2,T1,GHOST}\n"
    "\\tamrowuses{T2}{T1}\n";

class TheoremGraph : public ::testing::Test {
 protected:
  TempDir project;
  TempDir library;
  TempDir rag;
  FakeEmbedder embedder;

  void SetUp() override {
    ASSERT_TRUE(project::init_workspace(project.path(), "demo"));
    std::filesystem::create_directories(library.path() / "entries");
    cite::Metadata m;
    m.title = "Known work";
    const auto entry = cite::new_entry("k1", m, cite::AuditStatus::pending_doi, cite::DiscoveredBy::manual,
                                       cite::MetadataSource::bib_file, time::UtcTime{});
    ASSERT_TRUE(cite::write_entry(library.path(), entry));
    project.write("latex/main.tex", kManuscript);
  }

  res::SyncReport sync() {
    auto r = res::run_results_sync(project.path(), rag.path(), library.path(), embedder);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : res::SyncReport{};
  }

  std::size_t nodes(const char* local) {
    auto ws = paths::open_workspace(project.path());
    auto n = core::count_nodes_of_kind(*ws->store, ws->metadata.id, local);
    return n ? *n : 0;
  }
};

TEST_F(TheoremGraph, SyncWritesEachNodeAndEdgeOnce) {
  const auto first = sync();
  EXPECT_EQ(first.theorems, 2u);
  EXPECT_EQ(first.citations, 2u);
  EXPECT_EQ(first.cites_edges, 3u);       // T1->k1, T1->kmiss, T2->k1
  EXPECT_EQ(first.proof_uses_edges, 3u);  // T1->T2, T1->T1, T2->T1; GHOST names nothing
  EXPECT_EQ(first.unresolved_cites, std::vector<std::string>{"kmiss"});
  EXPECT_EQ(first.embedded, 2u);
  const int calls = embedder.calls();
  EXPECT_GE(calls, 1);

  const auto second = sync();
  EXPECT_EQ(second.theorems + second.citations + second.cites_edges + second.proof_uses_edges, 0u);
  EXPECT_EQ(second.unresolved_cites, std::vector<std::string>{"kmiss"});
  EXPECT_EQ(second.embedded, 2u);
  EXPECT_EQ(embedder.calls(), calls);  // unchanged statements are not embedded again
  EXPECT_EQ(nodes("theorem"), 2u);
  EXPECT_EQ(nodes("citation"), 2u);

  // T2's macro is gone, but a new theorem's proof still uses it: the node
  // an earlier run wrote is found in the graph.
  project.write("latex/main.tex",
                "\\tamrowthm{T1}{First statement}{k1, kmiss}{pending}\n"
                "\\tamrowthm{T3}{Third statement}{}{}\n"
                "\\tamrowuses{T3}{T2}\n");
  const auto third = sync();
  EXPECT_EQ(third.theorems, 1u);
  EXPECT_EQ(third.proof_uses_edges, 1u);
  EXPECT_EQ(third.cites_edges, 0u);
}

TEST_F(TheoremGraph, SyncNeedsAWorkspaceAndWritesNothingWithoutOne) {
  TempDir bare;
  bare.write("main.tex", kManuscript);
  auto r = res::run_results_sync(bare.path(), rag.path(), library.path(), embedder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("open workspace: ", 0), 0u) << r.error().message();
  EXPECT_EQ(embedder.calls(), 0);
}

TEST_F(TheoremGraph, TraceWalksProofUsesAndStopsAtCitations) {
  sync();
  auto t = res::trace_theorem(project.path(), library.path(), "T1", {});
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->nodes.size(), 4u);  // each node once, the cycle notwithstanding
  std::map<std::string, res::TraceNode> by_id;
  for (const auto& n : t->nodes) by_id[n.id] = n;
  EXPECT_EQ(by_id.at("T1").kind, "theorem");
  EXPECT_EQ(by_id.at("T1").status, std::optional<std::string>("conjectural"));
  EXPECT_FALSE(by_id.at("T1").title);
  EXPECT_EQ(by_id.at("k1").kind, "citation");
  EXPECT_EQ(by_id.at("k1").title, std::optional<std::string>("Known work"));
  EXPECT_FALSE(by_id.at("k1").status);
  EXPECT_FALSE(by_id.at("kmiss").title);  // not in the library

  // T1's four edges, then T2's two; the edge back into T1 is listed though
  // T1 is not walked again.
  ASSERT_EQ(t->edges.size(), 6u);
  auto has = [&](const std::string& from, const std::string& kind, const std::string& to) {
    return std::any_of(t->edges.begin(), t->edges.end(), [&](const res::TraceEdge& e) {
      return e.from == from && e.kind == kind && e.to == to;
    });
  };
  EXPECT_TRUE(has("T1", "cites", "kmiss"));
  EXPECT_TRUE(has("T1", "proof_uses", "T1"));
  EXPECT_TRUE(has("T2", "proof_uses", "T1"));
  EXPECT_TRUE(has("T2", "cites", "k1"));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(t->edges[i].from, "T1");

  // Without a library the titles stay absent.
  auto bare = res::trace_theorem(project.path(), std::nullopt, "T1", {});
  ASSERT_TRUE(bare);
  for (const auto& n : bare->nodes) EXPECT_FALSE(n.title);

  // A theorem the manuscript has but no sync has written yet has no node.
  project.write("latex/extra.tex", "\\tamrowthm{T9}{Later}{}{}\n");
  auto later = res::trace_theorem(project.path(), library.path(), "T9", {});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "no theorem 'T9' in workspace");
}

}  // namespace
}  // namespace tamrow::testing
