// The provenance walk over derivation chains, cycles and dangling edges,
// with derived_from edges written straight into the store (no operation of
// the daemon writes them).

#include "claims/kinds.hpp"
#include "claims/provenance.hpp"
#include "hypergraph-core/derive.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tamrow::claims {
namespace {

using hypergraph::NodeId;
using nlohmann::json;

// Dereferenced during static initialisation, before any test could report a failure, so the text
// has to be a valid ULID.
const hypergraph::Ulid kWs = *hypergraph::Ulid::parse("01HZX0000000000000000000W1");

class ProvenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlite::Db::open(dir_.path() / "ws.sqlite", sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    store_ = std::make_unique<hypergraph::HypergraphStore>(std::move(*db));
    ASSERT_TRUE(hypergraph::migrate_hypergraph_schema(*store_));
  }

  // Hashes the draft against the registry, then stores it. The id is freshly generated, so equal
  // attributes still give distinct nodes, and callers need the returned node for its id.
  hypergraph::Node add(std::string_view kind, json attrs) {
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{NodeId::generate(), kWs, static_kind(kind), {0, 1}, std::move(attrs), {},
                              hypergraph::Ulid::generate(), 1},
        registry_);
    EXPECT_TRUE(node && store_->insert_node(*node));
    return *node;
  }

  // The id comes from source, kind and first target only. Two edges of one kind from one source
  // therefore need different first targets, and the target list must not be empty.
  hypergraph::EdgeId link(std::string_view kind, const NodeId& from, std::vector<NodeId> to, json attrs = json::object()) {
    // Braced initialisers are evaluated left to right, so to.front() is read before the list is
    // moved from. Keep the id ahead of the targets.
    auto edge = hypergraph::hash_edge_content(
        hypergraph::EdgeDraft{hypergraph::derive_edge_id(from, kind, to.front()), kWs, static_kind(kind), {0, 1}, from,
                              std::move(to), std::move(attrs), hypergraph::Ulid::generate(), 1},
        registry_);
    EXPECT_TRUE(edge && store_->insert_edge(*edge));
    return edge->id;
  }

  json walk(const hypergraph::Node& from, std::uint8_t depth = 3) {
    auto chain = build_provenance_chain(*store_, from, depth);
    EXPECT_TRUE(chain) << chain.error().message();
    // A failed walk has already been recorded above, and yields a null value instead of
    // dereferencing an error.
    return chain ? provenance_chain_to_json(*chain) : json();
  }

  // Declared before the store, so it is destroyed after it: the database connection closes before
  // the directory object goes away.
  testing::TempDir dir_;
  hypergraph::SchemaRegistry registry_{true};
  std::unique_ptr<hypergraph::HypergraphStore> store_;
};

TEST_F(ProvenanceTest, EvidenceEntriesTakeTheirDefaultsAndSkipDanglingTargets) {
  // An empty provenance is a present value and stays empty, while "yes" is a string, not a
  // boolean, and reads as unverified.
  const auto claim = add(kind::claim_assertion, {{"text", "C"}, {"provenance", ""}, {"verified", "yes"}});
  const auto span = add(kind::pdf_span, {{"text", "S"}});
  const auto code = add("tamrow.code.fn", {{"canonical_path", "a::f"}});
  const NodeId absent = NodeId::generate();
  const auto two = link(kind::evidenced_by, claim.id, {span.id, absent, code.id});
  // Edge ids follow from source, kind and first target, so this one names
  // the code node first.
  const auto refuting = link(kind::evidenced_by, claim.id, {code.id}, {{"role", "refutes"}, {"manual", true}});
  // Same source and target under another edge kind. It must add nothing, which keeps the evidence
  // at three entries: span and code from the first edge, code from the refuting one.
  link("tamrow.other.edge", claim.id, {span.id});

  const json out = walk(claim);
  EXPECT_EQ(out["claim"], (json{{"kind", "tamrow.claim.assertion"}, {"node_id", claim.id.to_string()},
                                {"provenance", ""}, {"text", "C"}, {"verified", false}}));
  EXPECT_EQ(out["derived_from"], json::array());
  ASSERT_EQ(out["evidence"].size(), 3u) << out.dump();
  std::map<std::string, int> per_edge;
  for (const auto& e : out["evidence"]) {
    ++per_edge[e["edge_id"]];
    if (e["edge_id"] == refuting.to_string()) {
      EXPECT_EQ(e["role"], "refutes");
      EXPECT_EQ(e["manual"], true);
    } else {
      EXPECT_EQ(e["role"], "supports");
      EXPECT_EQ(e["manual"], false);
    }
  }
  EXPECT_EQ(per_edge[two.to_string()], 2) << "two live targets of one edge, the dangling one left out";
  EXPECT_EQ(out["evidence"][0]["span"], (json{{"kind", "tamrow.evidence.pdf_span"}, {"node_id", span.id.to_string()},
                                             {"text", "S"}}));
  EXPECT_EQ(out.dump().find("\"claim\""), 1u) << "members in key order";

  // An array has no members to look up, so provenance falls back to "manual", unlike the empty
  // string above.
  const auto bare = add(kind::claim_assertion, json::array());
  EXPECT_EQ(walk(bare)["claim"]["provenance"], "manual");
}

TEST_F(ProvenanceTest, DerivationsStopThreeLevelsBelowAndCyclesRepeat) {
  std::vector<hypergraph::Node> chain;
  for (int i = 0; i < 5; ++i) chain.push_back(add(kind::claim_assertion, {{"text", "C" + std::to_string(i)}}));
  // Links C0 to C1 and so on up to C4, so C3 does have a derivation and its empty list below can
  // only come from the depth limit.
  for (int i = 0; i + 1 < 5; ++i) link(kind::derived_from, chain[i].id, {chain[i + 1].id});
  json level = walk(chain[0]);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(level["derived_from"].size(), 1u) << i;
    // The JSON assignment operator takes its argument by value, so the child is copied before the
    // parent holding it is replaced.
    level = level["derived_from"][0];
  }
  EXPECT_EQ(level["claim"]["text"], "C3");
  EXPECT_EQ(level["derived_from"], json::array()) << "the fourth level is the last";
  EXPECT_EQ(walk(chain[0], 0)["derived_from"], json::array());

  const auto a = add(kind::claim_assertion, {{"text", "A"}});
  const auto b = add(kind::claim_assertion, {{"text", "B"}});
  link(kind::derived_from, a.id, {b.id});
  link(kind::derived_from, b.id, {a.id});
  // The walk does not remember visited nodes. Depth alone ends the cycle: the root A, then B, A
  // and B on the three levels below.
  level = walk(a);
  std::string texts;
  while (true) {
    texts += level["claim"]["text"].get<std::string>();
    if (level["derived_from"].empty()) break;
    level = level["derived_from"][0];
  }
  EXPECT_EQ(texts, "ABAB");
}

}  // namespace
}  // namespace tamrow::claims
