#include "core/reads.hpp"
#include "core/schema.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tamrow::core {
namespace {

using hypergraph::NodeId;
using nlohmann::json;

const std::string kWs = "01HZX0000000000000000000W1";
const std::string kOtherWs = "01HZX0000000000000000000W2";
const std::string kAgent = "01HZX0000000000000000000A1";

class CoreReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlite::Db::open(dir_ / "tamrow.db", sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    store_ = std::make_unique<hypergraph::HypergraphStore>(std::move(*db));
    ASSERT_TRUE(hypergraph::migrate_hypergraph_schema(*store_));
  }

  // Inserts a node of "tamrow.<local>" with raw attributes, as other
  // writers of the graph might have left it.
  std::string raw_node(const std::string& ws, const char* local, const char* attrs) {
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{std::nullopt, *hypergraph::parse_ulid(ws),
                              *hypergraph::SchemaKind::make(core_kind_text(local)), {0, 1}, json::parse(attrs), {},
                              *hypergraph::parse_ulid(kAgent), 1},
        registry_);
    EXPECT_TRUE(node && store_->insert_node(*node));
    return node->id.to_string();
  }

  testing::TempDir dir_;
  hypergraph::SchemaRegistry registry_{true};
  std::unique_ptr<hypergraph::HypergraphStore> store_;
};

TEST_F(CoreReadsTest, EmptyWorkspace) {
  auto claims = list_claim_nodes(*store_, kWs);
  ASSERT_TRUE(claims);
  EXPECT_TRUE(claims->empty());
  auto found = find_claim_node(*store_, kWs, "c1");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  auto count = count_nodes_of_kind(*store_, kWs, "citation");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
}

TEST_F(CoreReadsTest, ClaimSummariesToleranceOfOddAttributes) {
  const auto first = raw_node(kWs, "claim", R"({"claim_id":"c1","text":"one"})");
  const auto no_id = raw_node(kWs, "claim", R"({"text":"no id"})");
  const auto numeric = raw_node(kWs, "claim", R"({"claim_id":"c2","text":5})");
  const auto duplicate = raw_node(kWs, "claim", R"({"claim_id":"c1","text":"again"})");
  raw_node(kOtherWs, "claim", R"({"claim_id":"c3","text":"elsewhere"})");
  raw_node(kWs, "theorem", R"({"claim_id":"c4"})");

  auto claims = list_claim_nodes(*store_, kWs);
  ASSERT_TRUE(claims);
  ASSERT_EQ(claims->size(), 4u);
  // The store's order is the insertion order here; look summaries up by id.
  auto summary_of = [&](const std::string& id) {
    for (const auto& c : *claims)
      if (c.node_id == id) return c;
    return ClaimSummary{};
  };
  EXPECT_EQ(summary_of(first), (ClaimSummary{first, "c1", "one"}));
  EXPECT_EQ(summary_of(no_id), (ClaimSummary{no_id, "", "no id"}));
  EXPECT_EQ(summary_of(numeric), (ClaimSummary{numeric, "c2", ""}));

  auto c1 = find_claim_node(*store_, kWs, "c1");
  ASSERT_TRUE(c1 && c1->has_value());
  // Of two claims with the same claim_id, the one the store lists first.
  const auto first_listed = std::find_if(claims->begin(), claims->end(), [](const auto& c) { return c.claim_id == "c1"; });
  EXPECT_EQ((*c1)->node_id, first_listed->node_id);
  EXPECT_TRUE((*c1)->node_id == first || (*c1)->node_id == duplicate);
  auto empty = find_claim_node(*store_, kWs, "");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ((*empty)->node_id, no_id);
  auto elsewhere = find_claim_node(*store_, kWs, "c3");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->has_value());
}

TEST_F(CoreReadsTest, OutgoingEdgesAndTargetsOfKind) {
  const std::string claim = raw_node(kWs, "claim", R"({"claim_id":"c"})");
  std::vector<std::string> cites;
  for (int i = 0; i < 3; ++i) cites.push_back(raw_node(kWs, "citation", R"({"key":"k"})"));
  WorkspaceGraph graph{*store_, registry_};
  ASSERT_TRUE(record_attestation_edges(
      graph, CoreEdge{hypergraph::EdgeId::generate().to_string(), kWs,
                      ProvenancePayload{claim, {cites[2], cites[0], cites[1]}, {}, {}, {}}, 1}));
  ASSERT_TRUE(record_attestation_edges(
      graph, new_runtime_attestation(kWs, claim, "v", "1", "a", {}, "ok", "h", 1, 1)));
  auto outgoing = load_outgoing_edges(*store_, claim);
  ASSERT_TRUE(outgoing);
  EXPECT_EQ(*outgoing, (std::vector<OutgoingEdge>{
                           {"provenance", cites[2]}, {"provenance", cites[0]}, {"provenance", cites[1]}}));

  auto edges = store_->list_edges_from(*NodeId::parse(claim));
  ASSERT_TRUE(edges);
  EXPECT_EQ(targets_of_kind(*edges, "tamrow.provenance"), (std::vector<std::string>{cites[2], cites[0], cites[1]}));
  EXPECT_TRUE(targets_of_kind(*edges, "provenance").empty());
  EXPECT_TRUE(targets_of_kind(*edges, "tamrow.runtime_attestation").empty());

  // Everything after the first dot is the local name.
  auto odd = hypergraph::hash_edge_content(
      hypergraph::EdgeDraft{std::nullopt, *hypergraph::parse_ulid(kWs), *hypergraph::SchemaKind::make("tamrow.code.fn"),
                            {0, 1}, *NodeId::parse(cites[0]), {*NodeId::parse(claim)}, json::object(),
                            *hypergraph::parse_ulid(kAgent), 1},
      registry_);
  ASSERT_TRUE(odd && store_->insert_edge(*odd));
  auto from_cite = load_outgoing_edges(*store_, cites[0]);
  ASSERT_TRUE(from_cite);
  EXPECT_EQ(*from_cite, (std::vector<OutgoingEdge>{{"code.fn", claim}}));
}

TEST_F(CoreReadsTest, CountsAndAttributeLookups) {
  raw_node(kWs, "citation", R"({"key":"a"})");
  raw_node(kWs, "citation", R"({"key":"b"})");
  raw_node(kOtherWs, "citation", R"({"key":"a"})");
  raw_node(kWs, "theorem", R"({"theorem_id":5})");
  raw_node(kWs, "theorem", R"({"statement":"no id"})");
  const auto wanted = raw_node(kWs, "theorem", R"({"theorem_id":"thm:1"})");

  auto count = count_nodes_of_kind(*store_, kWs, "citation");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  auto found = find_node_id_by_attr(*store_, kWs, "theorem", "theorem_id", "thm:1");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, wanted);
  auto numeric = find_node_id_by_attr(*store_, kWs, "theorem", "theorem_id", "5");
  ASSERT_TRUE(numeric);
  EXPECT_FALSE(numeric->has_value());
}

TEST_F(CoreReadsTest, BadArgumentsFailBeforeTheStore) {
  auto empty_kind = count_nodes_of_kind(*store_, kWs, "");
  ASSERT_FALSE(empty_kind);
  EXPECT_EQ(empty_kind.error().text(),
            "adapter error: hypergraph error: schema kind 'tamrow.' is malformed; expected 'namespace.local-name'");
  auto short_ws = list_claim_nodes(*store_, kWs.substr(1));
  ASSERT_FALSE(short_ws);
  EXPECT_EQ(short_ws.error().text(), "adapter error: hypergraph error: invalid ULID: invalid length");
  auto bad_node = load_outgoing_edges(*store_, std::string(25, '0') + "O");
  ASSERT_FALSE(bad_node);
  EXPECT_EQ(bad_node.error().text(), "adapter error: hypergraph error: invalid ULID: invalid character");
}

TEST_F(CoreReadsTest, StoreFailuresAreHypergraphErrors) {
  auto db = sqlite::Db::open(dir_ / "empty.db", sqlite::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(db);
  hypergraph::HypergraphStore no_schema(std::move(*db));
  auto claims = list_claim_nodes(no_schema, kWs);
  ASSERT_FALSE(claims);
  EXPECT_EQ(claims.error().text(), "hypergraph substrate error: storage error: no such table: nodes");
}

}  // namespace
}  // namespace tamrow::core
