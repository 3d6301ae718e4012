// The writes that name a claim and evidence spans (faithfulness scores and
// findings), over HTTP through the daemon's router and as MCP tools, in
// process: an id of a node of another kind in the claim's place or a span's
// is answered as a read of it there is (not found, naming the id and what
// it is), the scorer is never asked, and the graph keeps the nodes and
// edges it had. The same calls with ids of their own kinds are written.

#include "claims/findings.hpp"
#include "claims/kinds.hpp"
#include "daemon/mcp/registry.hpp"
#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/findings_ops.hpp"
#include "daemon/ops/workspaces.hpp"
#include "daemon/route_call.hpp"
#include "daemon/routes/routes.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "ml/ml_worker.hpp"
#include "rag/fake_models.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace tamrow::daemon::mcp {
namespace {

namespace sfs = std::filesystem;
using hypergraph::NodeId;
using hypergraph::Ulid;
using nlohmann::json;

// An ML worker that logs each request line and gives one entailment score
// per pair it is sent.
constexpr const char* kScoringWorker = R"(#!/usr/bin/env python3
import json, sys
log = open("{log}", "a")
for line in sys.stdin:
    log.write(line); log.flush()
    req = json.loads(line)
    if req["method"] == "score_nli":
        result = {{"scores": [{{"entailment": 0.75, "neutral": 0.125, "contradiction": 0.125, "label": "entailment"}} for _ in req["params"]["pairs"]], "model": "fixture-nli"}}
        print(json.dumps({{"id": req["id"], "result": result}}), flush=True)
    else:
        print(json.dumps({{"id": req["id"], "error": {{"message": "unknown method"}}}}), flush=True)
)";

class WrongKindWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = new_engine(root_.path() / "data", root_.path() / "no-pdf-worker", std::nullopt);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    engine_->embedder = std::make_shared<testing::BagEmbedder>();
    engine_->embedder_resolved = true;
    ml::MlWorkerOptions worker;
    worker.project_dir = root_.path();
    worker.uv = bin_.add("uv", fmt::format(kScoringWorker, fmt::arg("log", log_.string()))).string();
    engine_->ml_worker = std::make_shared<ml::MlWorker>(std::move(worker));
    auto ws = create_workspace(*engine_);
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
    router_ = build_router(engine_);
    server_.workspace_id = ws_.to_string();
    server_.engine = engine_;
    registry_ = build_tool_registry();
  }

  hypergraph::HypergraphStore& store() { return *engine_->workspace_stores.at(ws_); }

  std::string add(std::string_view kind, json attrs) {
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{NodeId::generate(), ws_, claims::static_kind(kind), {0, 1}, std::move(attrs), {},
                              Ulid::generate(), std::nullopt},
        hypergraph::SchemaRegistry(true));
    EXPECT_TRUE(node);
    EXPECT_TRUE(store().insert_node(*node));
    return node->id.to_string();
  }
  static json claim_attrs(const std::string& text) {
    return {{"text", text}, {"speaker", "01HZY0A7K6C9W2N3P4Q5R6S7T8"}, {"provenance", "manual"}, {"verified", false},
            {"lang", "en"}, {"source_doc", nullptr}};
  }

  std::pair<std::uint64_t, std::uint64_t> counts() {
    return {store().count_workspace_nodes(ws_).value_or(0), store().count_workspace_edges(ws_).value_or(0)};
  }

  ToolOutcome call_tool(std::string_view name, const json& args) {
    const ToolDef* tool = registry_.find(name);
    EXPECT_NE(tool, nullptr) << name;
    return run_tool(*tool, server_, &args, CallContext{});
  }

  testing::TempDir root_;
  testing::FakeBin bin_;
  sfs::path log_ = root_.path() / "worker-requests.log";
  std::shared_ptr<Engine> engine_;
  Ulid ws_;
  std::shared_ptr<const RouteTable> router_;
  McpServer server_;
  ToolRegistry registry_;
};

// One write, sent over HTTP or as a tool, with a claim id and span ids.
struct Writer {
  const char* name;
  bool http;
  std::string target;  // the route's path under the workspace, or the tool
  std::function<json(const std::string& claim, const std::vector<std::string>& spans)> body;
  unsigned written;  // the HTTP status of a write that was made
  // What a write made with one claim and n spans adds: nodes, edges.
  std::function<std::pair<std::uint64_t, std::uint64_t>(std::uint64_t n)> adds;
};

std::pair<std::uint64_t, std::uint64_t> observations(std::uint64_t n) { return {0, n}; }
// The finding, a binding to each span and one to the claim.
std::pair<std::uint64_t, std::uint64_t> finding_and_bindings(std::uint64_t n) { return {1, n + 1}; }

json score_body(const std::string& claim, const std::vector<std::string>& spans) {
  return {{"claim_id", claim}, {"span_ids", spans}};
}
// The claim is the coordinate too, so that each claim's finding is new.
json finding_body(const std::string& claim, const std::vector<std::string>& spans) {
  return {{"agent", "reviewer/1"},
          {"explanation", "Heat"},
          {"severity", "info"},
          {"evidence_coords", json::array({{{"kind", "section_id"}, {"value", claim}}})},
          {"claim_id", claim},
          {"span_ids", spans}};
}

TEST_F(WrongKindWrites, AnIdOfAnotherKindInTheClaimsPlaceOrASpansIsNotFoundAndNothingIsWritten) {
  const std::string claim = add("tamrow.claim.assertion", claim_attrs("Heat decays"));
  // A claim of a kind its client chose is a claim all the same, also one
  // whose kind reads like evidence.
  const std::string lemma = add("lab.lemma", claim_attrs("Heat decays fast"));
  const std::string disguised = add("tamrow.evidence.note", claim_attrs("Heat is evidence"));
  const std::string span = add("tamrow.evidence.pdf_span", {{"page", 1}, {"text", "The heat decays"}});
  const std::string ocr = add("tamrow.evidence.ocr_block", {{"page", 2}, {"text", "decay"}});
  const std::string lean = add("tamrow.evidence.lean_decl", {{"decl_path", "Heat.decay"}, {"has_sorry", false}});
  const std::string doc_block = add("tamrow.code.doc_block", {{"text", "Heat decays."}});
  const std::string fn = add("tamrow.code.fn", {{"canonical_path", "heat::decay"}});
  const std::string document = add("tamrow.document.pdf", {{"path", "/docs/paper.pdf"}});
  const std::string crate = add("tamrow.code.crate", {{"name", "heat"}});
  const std::string symbol = add("tamrow.code.symbol", {{"name", "decay"}});
  const std::string anchor = add("tamrow.claim.verification_anchor", {{"claim_id", claim}});
  claims::RegisterFindingRequest f;
  f.agent = "seed";
  f.explanation = "x";
  f.evidence_coords = {{claims::EvidenceCoordKind::Page, "0"}};
  auto finding = record_finding(*engine_, ws_, f);
  ASSERT_TRUE(finding) << finding.error().message();
  auto attestation = record_no_findings(*engine_, ws_, claims::RegisterNoFindingsRequest{"seed", "all", {}});
  ASSERT_TRUE(attestation) << attestation.error().message();
  const std::string finding_id = finding->finding_id, attestation_id = attestation->attestation_id;

  const std::vector<Writer> writers = {
      {"HTTP score", true, "/score", score_body, 200, observations},
      {"HTTP finding", true, "/findings", finding_body, 201, finding_and_bindings},
      {"tool score", false, "tamrow_score_faithfulness", score_body, 0, observations},
      {"tool finding", false, "tamrow_register_finding", finding_body, 0, finding_and_bindings},
  };
  struct Case {
    const char* what;
    std::string claim;
    std::vector<std::string> spans;
    std::string role, id, kind;  // the id refused, in its place, and what it is
  };
  const std::vector<Case> wrong = {
      {"a span as the claim", span, {span}, "claim", span, "tamrow.evidence.pdf_span"},
      {"the document as the claim", document, {span}, "claim", document, "tamrow.document.pdf"},
      {"a finding as the claim", finding_id, {span}, "claim", finding_id, "tamrow.finding"},
      {"an attestation as the claim", attestation_id, {}, "claim", attestation_id, "tamrow.no_findings_attestation"},
      {"an anchor as the claim", anchor, {}, "claim", anchor, "tamrow.claim.verification_anchor"},
      {"a claim as a span", claim, {claim}, "span", claim, "tamrow.claim.assertion"},
      {"a claim as the second span", claim, {span, lemma}, "span", lemma, "lab.lemma"},
      {"a claim of an evidence kind as a span", claim, {disguised}, "span", disguised, "tamrow.evidence.note"},
      {"the document as a span", claim, {document}, "span", document, "tamrow.document.pdf"},
      {"a finding as a span", claim, {finding_id}, "span", finding_id, "tamrow.finding"},
      {"an attestation as a span", claim, {attestation_id}, "span", attestation_id, "tamrow.no_findings_attestation"},
      {"a crate as a span", claim, {crate}, "span", crate, "tamrow.code.crate"},
      {"a code symbol as a span", claim, {symbol}, "span", symbol, "tamrow.code.symbol"},
  };
  const std::string base = "/workspaces/" + ws_.to_string();
  for (const auto& w : writers) {
    for (const auto& c : wrong) {
      SCOPED_TRACE(fmt::format("{}: {}", w.name, c.what));
      const auto before = counts();
      const std::string error = fmt::format("{} not found: {} is a {} node", c.role, c.id, c.kind);
      const json body = w.body(c.claim, c.spans);
      if (w.http) {
        auto r = route_test::post_json(*router_, base + w.target, body.dump());
        EXPECT_EQ(r.status, 404u) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", error}})) << r.body;
      } else {
        auto r = call_tool(w.target, body);
        ASSERT_FALSE(r) << r->text;
        EXPECT_EQ(r.error().code, -32602);
        EXPECT_EQ(r.error().message, error);
        EXPECT_EQ(r.error().data, (json{{"kind", "engine_not_found"}}));
      }
      EXPECT_EQ(counts(), before);
    }
  }
  EXPECT_FALSE(sfs::exists(log_)) << "the scorer was asked: " << root_.read("worker-requests.log");

  // Claims of any kind against every kind of evidence are written; each
  // writer has claims of its own, so that every write is new.
  const std::vector<std::string> evidence = {span, ocr, lean, doc_block, fn};
  for (const auto& w : writers) {
    for (const char* kind : {"tamrow.claim.assertion", "lab.lemma", "tamrow.evidence.note"}) {
      SCOPED_TRACE(fmt::format("{}: a claim of kind {}", w.name, kind));
      const std::string c = add(kind, claim_attrs(fmt::format("Heat decays ({})", w.name)));
      const auto before = counts();
      const json body = w.body(c, evidence);
      if (w.http) {
        auto r = route_test::post_json(*router_, base + w.target, body.dump());
        EXPECT_EQ(r.status, w.written) << r.body;
      } else {
        auto r = call_tool(w.target, body);
        EXPECT_TRUE(r) << r.error().message;
      }
      const auto [nodes, edges] = w.adds(evidence.size());
      EXPECT_EQ(counts(), std::pair(before.first + nodes, before.second + edges));
    }
  }
}

}  // namespace
}  // namespace tamrow::daemon::mcp
