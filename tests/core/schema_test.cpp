#include "core/schema.hpp"

#include "base/hash.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamrow::core {
namespace {

using hypergraph::NodeId;
using nlohmann::json;

const std::string kWs = "01HZX0000000000000000000W1";
const std::string kAgent = "01HZX0000000000000000000A1";
const std::string kN1 = "01HZX0000000000000000000N1";
const std::string kN2 = "01HZX0000000000000000000N2";
const std::string kN3 = "01HZX0000000000000000000N3";
const std::string kN4 = "01HZX0000000000000000000N4";

class CoreGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlite::Db::open(dir_ / "tamrow.db", sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    store_ = std::make_unique<hypergraph::HypergraphStore>(std::move(*db));
    ASSERT_TRUE(hypergraph::migrate_hypergraph_schema(*store_));
  }
  WorkspaceGraph graph() { return {*store_, registry_}; }

  hypergraph::Node stored_node(const std::string& id) {
    auto node = store_->get_node(*NodeId::parse(id));
    EXPECT_TRUE(node && node->has_value());
    return **node;
  }
  std::vector<hypergraph::Edge> edges_from(const std::string& id) {
    auto edges = store_->list_edges_from(*NodeId::parse(id));
    EXPECT_TRUE(edges);
    return *edges;
  }

  testing::TempDir dir_;
  hypergraph::SchemaRegistry registry_{true};
  std::unique_ptr<hypergraph::HypergraphStore> store_;
};

std::vector<NodePayload> every_payload() {
  return {
      WorkspacePayload{"ws"},
      DocumentPayload{"paper.md", "markdown"},
      SectionPayload{"2.1", "Method", kN1},
      ClaimPayload{"c1", "Water boils.", kN2},
      CitationPayload{"knuth84", json::parse(R"({"title":"TeX","year":1984,"score":0.5})")},
      PdfPayload{"a.pdf", std::string(64, 'a')},
      SummaryPayload{"s.md", 4294967295u},
      TheoremPayload{"thm:main", "P = NP", kN1},
      ProofPayload{kN3, "lean"},
      LeanModulePayload{"Main.lean", "leanprover/lean4:v4.9.0"},
      Z3QueryPayload{"q.smt2", "unsat"},
      SymPyIdentityPayload{"id.py", std::nullopt},
      NumericalScriptPayload{"nv1", "run.py", "python3", "abc"},
      DatasetPayload{"d.csv", std::string(64, 'b')},
      FigurePayload{"f.png", std::nullopt, true},
      RustCratePayload{"crates/x", "x"},
      FormalizationBindingPayload{"b1", kN1, "Main.thm", kN2, "h1", "h2", BindingStatus::Stale},
  };
}

TEST(NodePayloadJson, DeclarationOrderWithNulls) {
  EXPECT_EQ(write_node_payload_json(ClaimPayload{"c1", "t", kN1}),
            R"({"kind":"claim","claim_id":"c1","text":"t","parent_section":")" + kN1 + R"("})");
  EXPECT_EQ(write_node_payload_json(FigurePayload{"f.png", std::nullopt, false}),
            R"({"kind":"figure","path":"f.png","produced_by":null,"handdrawn":false})");
  EXPECT_EQ(write_node_payload_json(CitationPayload{"k", json::parse(R"({"b":1e16,"a":[1.0,"\u001f"]})")}),
            R"({"kind":"citation","key":"k","csl":{"a":[1.0,"\u001f"],"b":1e16}})");
  EXPECT_EQ(write_node_payload_json(FormalizationBindingPayload{"b", "t", "d", "m", "l", "y", BindingStatus::Live}),
            R"({"kind":"formalization_binding","binding_id":"b","theorem":"t","lean_decl":"d","lean_module":"m",)"
            R"("latex_statement_hash":"l","lean_type_hash":"y","status":"live"})");
  EXPECT_EQ(write_node_payload_json(SummaryPayload{"s", 7}), R"({"kind":"summary","path":"s","token_count":7})");
}

TEST(NodePayloadJson, NewCoreNodeHashesThePayloadForm) {
  time::ManualClock clock(time::UtcTime{1700000000, 5});
  auto node = new_core_node(kWs, kAgent, ClaimPayload{"c1", "t", kN1}, {"mvp4"}, clock);
  EXPECT_EQ(node.content_hash, hash::blake3_hex(write_node_payload_json(ClaimPayload{"c1", "t", kN1})));
  EXPECT_EQ(node.created_at, 1700000000);
  EXPECT_EQ(node.id.size(), 26u);
  EXPECT_EQ(node.tags, std::vector<std::string>{"mvp4"});
  time::ManualClock before(time::UtcTime{-5, 0});
  EXPECT_EQ(now_unix_time(before), 0);
}

TEST_F(CoreGraphTest, EveryNodeKindRoundTrips) {
  for (const auto& payload : every_payload()) {
    auto node = new_core_node(kWs, kAgent, payload, {});
    ASSERT_TRUE(insert_core_node(graph(), node)) << payload_kind(payload);
    const auto back = stored_node(node.id);
    EXPECT_EQ(back.kind.text(), "tamrow." + std::string(payload_kind(payload)));
    EXPECT_EQ(back.schema_version, (hypergraph::SchemaVersion{0, 1}));
    EXPECT_EQ(back.workspace_id.to_string(), kWs);
    EXPECT_EQ(back.created_by.to_string(), kAgent);
    EXPECT_EQ(back.created_at, node.created_at);
    EXPECT_TRUE(back.i18n.empty());
    // The stored attributes are the payload form without "kind", every
    // attribute present.
    json expected = json::parse(write_node_payload_json(payload));
    expected.erase("kind");
    EXPECT_EQ(back.attrs, expected) << payload_kind(payload);
    EXPECT_FALSE(back.attrs.contains("__tags"));
    EXPECT_EQ(back.content_hash,
              hypergraph::node_content_hash(back.kind, back.schema_version, expected, {}));
  }
}

TEST_F(CoreGraphTest, TagsAndNullMembers) {
  auto tagged = new_core_node(kWs, kAgent, FigurePayload{"f.png", std::nullopt, false}, {"mvp3", "numverify"});
  ASSERT_TRUE(insert_core_node(graph(), tagged));
  const auto back = stored_node(tagged.id);
  EXPECT_EQ(back.attrs.at("__tags"), json::parse(R"(["mvp3","numverify"])"));
  EXPECT_TRUE(back.attrs.at("produced_by").is_null());
  auto citation = new_core_node(kWs, kAgent, CitationPayload{"k", json::object()}, {});
  ASSERT_TRUE(insert_core_node(graph(), citation));
  EXPECT_EQ(stored_node(citation.id).attrs.at("csl"), json::object());
}

TEST_F(CoreGraphTest, BadIdentifiersAreRefusedBeforeWriting) {
  struct Case {
    const char* field;
    std::string id, workspace, created_by;
  };
  const Case cases[] = {
      {"id", "short", kWs, kAgent},
      {"workspace_id", kN1, kWs + "0", kAgent},
      {"created_by", kN2, kWs, std::string(25, '0') + "U"},
  };
  for (const auto& c : cases) {
    CoreNode node = new_core_node(c.workspace, c.created_by, WorkspacePayload{"w"}, {});
    node.id = c.id;
    auto result = insert_core_node(graph(), node);
    ASSERT_FALSE(result) << c.field;
    EXPECT_EQ(result.error().kind, CoreError::Kind::Adapter);
    EXPECT_EQ(result.error().text().rfind("adapter error: hypergraph error: invalid ULID: invalid ", 0), 0u)
        << result.error().text();
  }
  auto none = store_->list_nodes_by_kind(*hypergraph::parse_ulid(kWs), *hypergraph::SchemaKind::make("tamrow.workspace"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  CoreEdgeSpec spec{kN4, kWs, kN1, "not-a-ulid", 5, 1.0f, EdgeKind::Cites};
  auto edge = insert_core_edge(graph(), spec);
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().text(), "adapter error: hypergraph error: invalid ULID: invalid length");
  EXPECT_TRUE(edges_from(kN1).empty());
}

TEST_F(CoreGraphTest, PlainEdgesCarryConfidence) {
  struct Case {
    float confidence;
    json stored;
  };
  const Case cases[] = {
      {1.0f, json(1.0)},
      {0.5f, json(0.5)},
      {std::nanf(""), json(nullptr)},
      {std::numeric_limits<float>::infinity(), json(nullptr)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = hypergraph::EdgeId::generate().to_string();
    ASSERT_TRUE(insert_core_edge(graph(), {id, kWs, kN1, kN2, 10 + n++, c.confidence, EdgeKind::ProofUses}));
    for (const auto& e : edges_from(kN1)) {
      if (e.id.to_string() != id) continue;
      EXPECT_EQ(e.kind.text(), "tamrow.proof_uses");
      EXPECT_EQ(e.attrs, (json{{"confidence", c.stored}}));
      EXPECT_EQ(e.targets, std::vector<NodeId>{*NodeId::parse(kN2)});
    }
  }
  EXPECT_EQ(edges_from(kN1).size(), 4u);
}

TEST_F(CoreGraphTest, AttestationsRoundTripThroughDecode) {
  const std::vector<CoreEdge> edges = {
      CoreEdge{hypergraph::EdgeId::generate().to_string(), kWs,
               ProvenancePayload{kN1, {kN4, kN2, kN3}, "thm", std::nullopt, "alice"}, 11},
      CoreEdge{hypergraph::EdgeId::generate().to_string(), kWs, LineagePayload{kN2, kN1, "bob"}, 12},
      new_runtime_attestation(kWs, kN1, "lean", "4.9", "Main.lean", std::nullopt, "passed",
                              std::string(64, 'c'), 1234, -5),
      new_runtime_attestation(kWs, kN1, "z3", "4.12", "q.smt2", "main", "failed", "h", 0,
                              std::numeric_limits<std::int64_t>::max()),
  };
  for (const auto& e : edges) ASSERT_TRUE(record_attestation_edges(graph(), e));
  const auto stored = edges_from(kN1);
  ASSERT_EQ(stored.size(), edges.size());
  for (const auto& original : edges) {
    const hypergraph::Edge* found = nullptr;
    for (const auto& s : stored)
      if (s.id.to_string() == original.id) found = &s;
    ASSERT_NE(found, nullptr);
    if (std::holds_alternative<RuntimeAttestationPayload>(original.payload)) {
      EXPECT_TRUE(found->targets.empty());
    }
    if (std::holds_alternative<ProvenancePayload>(original.payload)) {
      EXPECT_EQ(found->targets, (std::vector<NodeId>{*NodeId::parse(kN4), *NodeId::parse(kN2), *NodeId::parse(kN3)}));
    }
    auto decoded = decode_core_edge(*found);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, original) << write_edge_payload_json(original.payload);
  }
}

TEST_F(CoreGraphTest, FormalizationAttestationIsStored) {
  CoreEdge edge{hypergraph::EdgeId::generate().to_string(), kWs,
                FormalizationAttestationPayload{kN3, "b1", "lt", "ls", {"propext", "Quot.sound"}, true, false,
                                                "live", std::nullopt, "sig", 99},
                13};
  ASSERT_TRUE(record_attestation_edges(graph(), edge));
  const auto stored = edges_from(kN3);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind.text(), "tamrow.formalization_attestation");
  EXPECT_TRUE(stored[0].targets.empty());
  EXPECT_EQ(stored[0].attrs, json::parse(R"({"binding_id":"b1","lean_type_hash":"lt","latex_statement_hash":"ls",
      "axioms":["propext","Quot.sound"],"axiom_policy_ok":true,"sorry_free":false,"status":"live",
      "approved_by":null,"signature":"sig","timestamp_secs":99})"));
  EXPECT_EQ(write_edge_payload_json(edge.payload),
            R"({"kind":"formalization_attestation","binding":")" + kN3 +
                R"(","binding_id":"b1","lean_type_hash":"lt","latex_statement_hash":"ls","axioms":["propext","Quot.sound"],)"
                R"("axiom_policy_ok":true,"sorry_free":false,"status":"live","approved_by":null,"signature":"sig","timestamp_secs":99})");
}

hypergraph::Edge raw_edge(const char* kind, std::vector<std::string> targets, const char* attrs) {
  std::vector<NodeId> ids;
  for (const auto& t : targets) ids.push_back(*NodeId::parse(t));
  auto edge = hypergraph::hash_edge_content(
      hypergraph::EdgeDraft{std::nullopt, *hypergraph::parse_ulid(kWs), *hypergraph::SchemaKind::make(kind), {0, 1},
                            *NodeId::parse(kN1), std::move(ids), json::parse(attrs), *hypergraph::parse_ulid(kAgent), 1},
      hypergraph::SchemaRegistry(true));
  return *edge;
}

TEST(DecodeCoreEdge, Refusals) {
  const std::string runtime_ok =
      R"("verifier":"v","verifier_version":"1","artefact":"a","status":"s","output_hash":"h")";
  struct Case {
    const char* kind;
    std::vector<std::string> targets;
    std::string attrs;
    const char* error;
  };
  const Case cases[] = {
      {"other.lineage", {kN2}, R"({"author":"a"})", "schema kind 'other.lineage' is not in the 'tamrow' namespace"},
      {"tamrow.cites", {kN2}, R"({"confidence":1.0})", "unknown tamrow edge kind: 'cites'"},
      {"tamrow.formalization_attestation", {}, "{}", "unknown tamrow edge kind: 'formalization_attestation'"},
      {"tamrow.lineage", {}, R"({"author":"a"})", "invalid attribute 'targets': lineage requires exactly 1 target"},
      {"tamrow.lineage", {kN2, kN3}, R"({"author":"a"})", "invalid attribute 'targets': lineage requires exactly 1 target"},
      {"tamrow.lineage", {kN2}, R"({"author":5})", "missing required attribute 'author'"},
      {"tamrow.runtime_attestation", {}, "{" + runtime_ok + R"(,"runtime_ms":-1,"timestamp_secs":0})",
       "missing required attribute 'runtime_ms'"},
      {"tamrow.runtime_attestation", {}, "{" + runtime_ok + R"(,"runtime_ms":1.5,"timestamp_secs":0})",
       "missing required attribute 'runtime_ms'"},
      {"tamrow.runtime_attestation", {}, "{" + runtime_ok + R"(,"runtime_ms":1,"timestamp_secs":9223372036854775808})",
       "missing required attribute 'timestamp_secs'"},
      {"tamrow.runtime_attestation", {}, R"({"verifier":"v","runtime_ms":1,"timestamp_secs":0})",
       "missing required attribute 'verifier_version'"},
      {"tamrow.provenance", {kN2}, R"({"theorem":3})", "invalid attribute 'theorem': expected string or null"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_core_edge(raw_edge(c.kind, c.targets, c.attrs.c_str()));
    ASSERT_FALSE(decoded) << c.kind << " " << c.attrs;
    EXPECT_EQ(decoded.error().text(), c.error);
  }
}

TEST(DecodeCoreEdge, LenientOptionalMembers) {
  auto runtime = decode_core_edge(raw_edge(
      "tamrow.runtime_attestation", {},
      R"({"verifier":"v","verifier_version":"1","artefact":"a","entry":7,"status":"s","output_hash":"h","runtime_ms":3,"timestamp_secs":-2})"));
  ASSERT_TRUE(runtime);
  const auto& p = std::get<RuntimeAttestationPayload>(runtime->payload);
  EXPECT_FALSE(p.entry.has_value());
  EXPECT_EQ(p.runtime_ms, 3u);
  EXPECT_EQ(p.timestamp_secs, -2);
  auto provenance = decode_core_edge(raw_edge("tamrow.provenance", {}, R"({})"));
  ASSERT_TRUE(provenance);
  EXPECT_EQ(std::get<ProvenancePayload>(provenance->payload), (ProvenancePayload{kN1, {}, {}, {}, {}}));
}

TEST(CoreErrorText, Variants) {
  EXPECT_EQ(CoreError::of(CoreError::Kind::WorkspaceNotFound, "/p/workspace.json").text(),
            "workspace not found: /p/workspace.json");
  EXPECT_EQ(CoreError::of(CoreError::Kind::AppendOnlyViolation, "node").text(),
            "attempted mutation of append-only entity: node");
  EXPECT_EQ(CoreError::from(HypergraphError::storage("disk I/O error")).text(),
            "hypergraph substrate error: storage error: disk I/O error");
  EXPECT_EQ(CoreError::from_io(Error("No such file or directory")).text(), "io error: No such file or directory");
  tamrow::json::JsonError j;
  j.text = "missing field `id`";
  j.line = 1;
  j.column = 2;
  EXPECT_EQ(CoreError::from_json(j).text(), "serde error: missing field `id` at line 1 column 2");
  EXPECT_EQ(CoreError::from(AdapterError::not_an_object()).text(), "adapter error: payload JSON is not an object");
  EXPECT_EQ(AdapterError::missing_kind().text(), "payload JSON missing 'kind' field");
}

}  // namespace
}  // namespace tamrow::core
