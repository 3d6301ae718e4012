// The retrieval routes of a running tamrow-daemon, spoken to with curl:
// workspace retrieval with reranking and entailment, the workspace's index
// status and rebuild, and the reranker slot. The models are the ML tests'
// tiny ones in a model cache; the entailment scorer is a fake ML worker.
#include "base/process.hpp"
#include "daemon/daemon_child.hpp"
#include "support/fake_exe.hpp"
#include "support/library_fixture.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using namespace daemon_child;
using nlohmann::json;

// Answers "score_nli" with one fixed triple per pair.
constexpr const char* kFakeNliWorker = R"(#!/usr/bin/env python3
import json, sys
for line in sys.stdin:
    req = json.loads(line)
    if req["method"] == "score_nli":
        result = {"scores": [{"entailment": 0.75, "neutral": 0.125, "contradiction": 0.125, "label": "entailment"} for _ in req["params"]["pairs"]], "model": "fixture-nli"}
        print(json.dumps({"id": req["id"], "result": result}), flush=True)
    else:
        print(json.dumps({"id": req["id"], "error": {"message": "unknown method"}}), flush=True)
)";

// Each test gets its own fixture object, hence its own directories, daemon and socket, so claims,
// library entries and the hold on the reranker slot do not carry over from one test to another.
class RetrievalRoutes : public ::testing::Test {
 protected:
  // Everything the daemon reads from its environment has to stand before DaemonChild is built: the
  // two models in the cache, the worker script and the variables. TAMROW_LIBRARY names a directory
  // that this fixture does not create, so library passages appear only in a test that calls
  // sync_library with a root of its own.
  void SetUp() override {
    install_tiny_embedder(h_, work_.path() / "models");
    install_tiny_reranker(h_, work_.path() / "models");
    h_.set_env("TAMROW_LIBRARY", (work_.path() / "no-library").string());
    auto env = healthy_env(work_);
    env.emplace_back("TAMROW_UV_BIN", bin_.add("uv", kFakeNliWorker).string());
    daemon_ = std::make_unique<DaemonChild>(h_, std::vector<std::string>{}, env);
    // A fatal failure here makes GoogleTest skip the test body, so no request goes to a daemon
    // that never listened; the log says why.
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log();
    socket_ = h_.root() / "daemon.sock";
  }

  // An empty content_type adds no header of ours, and curl then labels the data
  // application/x-www-form-urlencoded by itself. The body goes in as a command-line argument, so
  // one that starts with "@" would be taken by curl as a file name. An empty body is still passed
  // as data, unlike leaving the option out.
  Reply post(const std::string& path, const std::string& body, const std::string& content_type = "application/json") {
    std::vector<std::string> args = {"--unix-socket", socket_.string(), "-X", "POST"};
    if (!content_type.empty()) args.insert(args.end(), {"-H", "content-type: " + content_type});
    args.insert(args.end(), {"--data-binary", body, "http://daemon" + path});
    return curl(args);
  }
  Reply get(const std::string& path) { return unix_get(socket_, path); }

  // The checks in the helpers that return a value are EXPECT, since ASSERT needs a void function.
  // A reply without "id" gives an empty string, while one that is not JSON throws and ends the
  // test.
  std::string new_workspace() {
    auto r = post("/workspaces", "");
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body).value("id", "");
  }
  void add_claim(const std::string& ws, const std::string& text) {
    // Building the body with json escapes quotes and backslashes in the text.
    auto r = post("/workspaces/" + ws + "/claims", json{{"text", text}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
  }
  // Writes two entries and expects two units, one for each. The root travels in the request
  // because the daemon's own library setting points elsewhere.
  void sync_library() {
    work_.write("library/entries/heat.toml", fixture_entry_toml({"heat", "Heat kernel bounds on the torus"}));
    work_.write("library/entries/waves.toml", fixture_entry_toml({"waves", "Wave equations in one dimension"}));
    auto r = post("/library/sync", json{{"root", (work_.path() / "library").string()}, {"deep", false}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("units":2)"), std::string::npos) << r.body;
  }
  // Returns the size of the lexical index after checking that the dense one holds as many
  // documents, so every caller tests their agreement as well.
  std::uint64_t docs(const std::string& ws) {
    auto r = get("/workspaces/" + ws + "/indexes");
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["lex"]["docs"], j["dense"]["docs"]) << r.body;
    return j["lex"]["docs"].get<std::uint64_t>();
  }

  Harness h_;
  TempDir work_;
  FakeBin bin_;
  // Built in SetUp rather than with the fixture, because its environment is known only there.
  // Declared after h_, work_ and bin_, it is destroyed first, while the directories the daemon
  // works in still exist.
  std::unique_ptr<DaemonChild> daemon_;
  sfs::path socket_;
};

// Two claims and two library entries give the four hits that the test asks for at least. The first
// request reranks and scores, the second does neither, and the comparison shows that both name the
// same nodes.
TEST_F(RetrievalRoutes, RetrieveAnswersWorkspaceAndLibraryHitsRerankedAndScored) {
  sync_library();
  const auto ws = new_workspace();
  add_claim(ws, "Heat kernel bounds hold for every time");
  add_claim(ws, "Waves travel at finite speed");

  auto r = post("/workspaces/" + ws + "/retrieve", R"({"query":"heat kernel bounds","rerank":true})");
  ASSERT_EQ(r.status, 200) << r.body << daemon_->log();
  // Members in their declared order.
  EXPECT_NE(r.body.find(R"("nli_score":{"entailment":0.75,"neutral":0.125,"contradiction":0.125,"label":"entailment"}})"),
            std::string::npos)
      << r.body;
  // Parsing sorts the members by name, so only the raw text searched above can show their order.
  // Its closing "}}" also ends the hit, which makes nli_score the last member.
  auto first = json::parse(r.body);
  EXPECT_EQ(first["degraded"], json::array()) << r.body;
  // A reference into first, which therefore has to stay alive and unchanged: r is assigned anew
  // further down, but hits is read again for the comparison at the end.
  const auto& hits = first["hits"];
  ASSERT_GE(hits.size(), 4u) << r.body;
  std::set<std::string> kinds, library_ids;
  // The request names no nli_top_n, and exactly the hits 0, 1 and 2 are expected to carry a score;
  // from index 3 on the member is absent, not null. Equal final scores may stand next to each
  // other, but none may rise.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto& hit = hits[i];
    kinds.insert(hit["kind"].get<std::string>());
    if (hit["kind"] == "tamrow.evidence.library_chunk") library_ids.insert(hit["node_id"].get<std::string>());
    EXPECT_EQ(hit.contains("nli_score"), i < 3) << hit.dump();
    if (i < 3) EXPECT_EQ(hit["nli_score"], json::parse(R"({"entailment":0.75,"neutral":0.125,"contradiction":0.125,"label":"entailment"})"));
    if (i > 0) EXPECT_GE(hits[i - 1]["final_score"].get<double>(), hit["final_score"].get<double>()) << r.body;
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"tamrow.claim.assertion", "tamrow.evidence.library_chunk"}));
  // A set drops repeats, so a size of 2 means two different library nodes, one for each entry if
  // both are found.
  EXPECT_EQ(library_ids.size(), 2u);
  auto gpu = get("/gpu");
  // rfind with position 0 looks at the start only, which makes it a prefix test. The prefix stops
  // before the number of idle seconds, as that depends on the clock. The slot is resident now
  // because the request above reranked.
  EXPECT_EQ(gpu.body.rfind(R"({"resident":true,"device":"cpu","held":false,"idle_secs":)", 0), 0u) << gpu.body;
  EXPECT_NE(daemon_->log().find("reranker resident"), std::string::npos);

  // The same passages again are the same nodes; they are evidence nodes of
  // the workspace, not units of its index.
  const auto indexed = docs(ws);
  EXPECT_EQ(indexed, 2u) << "the two claims only";
  // Leaves rerank out and switches entailment off with 0, so the order of the hits may differ from
  // the first reply. That is why the nodes are compared as sets below.
  r = post("/workspaces/" + ws + "/retrieve", R"({"query":"heat kernel bounds","nli_top_n":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto again = json::parse(r.body);
  std::set<std::string> again_ids;
  for (const auto& hit : again["hits"]) {
    EXPECT_FALSE(hit.contains("nli_score"));
    if (hit["kind"] == "tamrow.evidence.library_chunk") again_ids.insert(hit["node_id"].get<std::string>());
  }
  // Equal ids show that a library passage keeps its node between requests; a fresh node for each
  // retrieval would give two new ids here.
  EXPECT_EQ(again_ids, library_ids);
  EXPECT_EQ(again["degraded"], json::array());
  // Still 2: neither retrieval put its library passages into the workspace's index.
  EXPECT_EQ(docs(ws), indexed);
  std::vector<std::string> first_order, again_order;
  for (const auto& hit : hits) first_order.push_back(hit["node_id"].get<std::string>());
  for (const auto& hit : again["hits"]) again_order.push_back(hit["node_id"].get<std::string>());
  // Reranked the first time, not the second: the same nodes, each once.
  const std::set<std::string> again_set(again_order.begin(), again_order.end());
  EXPECT_EQ(again_set, std::set<std::string>(first_order.begin(), first_order.end())) << r.body;
  // The set alone would hide a node listed twice; equal sizes rule that out.
  EXPECT_EQ(again_set.size(), again_order.size()) << r.body;
}

// The table pairs faults to show which one answers. A lone weight with an unknown workspace gives
// 400, not 404, so the weights are checked before the lookup; a broken body with a malformed id
// gives the body's message, so the body is read before the id. Status 415 is for the content type,
// 422 for JSON of the wrong shape, and 400 for broken JSON or values that are refused.
TEST_F(RetrievalRoutes, RetrieveRefusesInTheOrderOfBodyIdentifierThenTheEnginesChecks) {
  const auto ws = new_workspace();
  add_claim(ws, "Heat kernel bounds hold for every time");
  // A well-formed ULID, so it passes the identifier check and fails only at the lookup.
  const std::string unknown = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  struct Case {
    const char* name;
    std::string workspace, body, content_type;
    int status;
    std::string starts;  // of the reply body
  };
  // The numbers sit around the limits. Weights 0.3 and 0.7005 sum to 1.0005, which is 0.0005 off
  // and accepted; 0.3 and 0.75 sum to 1.05 and are refused. A top_k of 600 lifts the rerank depth
  // to 600, over the maximum of 500, but only when reranking is asked for; without it even
  // 1000000000000000000 is answered. The case "by position" sends an array with the fields' values
  // in order, null standing for a field left out.
  const std::vector<Case> cases = {
      {"weights before the workspace", unknown, R"({"query":"heat","lex_weight":0.5})", "application/json", 400,
       R"({"error":"bad request: lex_weight and dense_weight must both be supplied or both omitted"})"},
      {"sum within 0.001", ws, R"({"query":"heat","lex_weight":0.3,"dense_weight":0.7005})", "application/json", 200,
       R"({"hits":[{)"},
      {"sum off", ws, R"({"query":"heat","lex_weight":0.3,"dense_weight":0.75})", "application/json", 400,
       R"({"error":"bad request: lex_weight and dense_weight must sum to 1.0"})"},
      {"unknown workspace", unknown, R"({"query":"heat"})", "application/json", 404,
       R"({"error":"workspace not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
      {"floor without rerank", ws, R"({"query":"heat","min_score":0})", "application/json", 400,
       R"({"error":"bad request: min_score requires rerank: )"},
      {"top_k raises the depth", ws, R"({"query":"heat","top_k":600,"rerank":true})", "application/json", 400,
       R"({"error":"bad request: rerank depth 600 exceeds the maximum of 500: reranking costs one cross-encoder forward pass per candidate"})"},
      {"top_k 600 without rerank", ws, R"({"query":"heat","top_k":600})", "application/json", 200, R"({"hits":[{)"},
      {"huge top_k", ws, R"({"query":"heat","top_k":1000000000000000000})", "application/json", 200, R"({"hits":[{)"},
      {"depth 501", ws, R"({"query":"heat","rerank":true,"rerank_depth":501})", "application/json", 400,
       R"({"error":"bad request: rerank depth 501 exceeds)"},
      {"a member of no field", ws, R"({"query":"heat","colour":"blue","top_k":1})", "application/json", 200,
       R"({"hits":[{)"},
      {"by position", ws, R"(["heat",1,null,null,0,false,null,null])", "application/json", 200, R"({"hits":[{)"},
      {"bad id and bad body", "not-a-ulid", R"({"query":)", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"bad id", "not-a-ulid", R"({"query":"heat"})", "application/json", 400,
       R"({"error":"bad request: workspace id: )"},
      {"rerank null", ws, R"({"query":"heat","rerank":null})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: rerank: invalid type: null"},
      {"negative top_k", ws, R"({"query":"heat","top_k":-1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: top_k: invalid value: integer `-1`"},
      {"fractional top_k", ws, R"({"query":"heat","top_k":2.5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: top_k: invalid type: floating point `2.5`"},
      {"no query", ws, R"({"top_k":1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `query`"},
      {"query twice", ws, R"({"query":"a","query":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `query`"},
      {"no JSON content type", ws, R"({"query":"heat"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
  };
  // Only the start of a reply is compared, since hits carry generated ids and some parser messages
  // go on past the part listed.
  for (const auto& c : cases) {
    auto r = post("/workspaces/" + c.workspace + "/retrieve", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.rfind(c.starts, 0), 0u) << c.name << ": " << r.body;
  }
  // Entailment off: no hit is scored and nothing is degraded.
  auto off = post("/workspaces/" + ws + "/retrieve", R"({"query":"heat","nli_top_n":0})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body.find("nli_score"), std::string::npos) << off.body;
  EXPECT_NE(off.body.find(R"("degraded":[])"), std::string::npos) << off.body;
  // At most top_k hits.
  auto one = json::parse(post("/workspaces/" + ws + "/retrieve", R"({"query":"heat","top_k":1})").body);
  EXPECT_EQ(one["hits"].size(), 1u);
}

// Follows one workspace from empty to two claims. The status already reads 0 and then 2 in the
// same form for both indexes, and the rebuild count has to match it.
TEST_F(RetrievalRoutes, IndexStatusAndRebuildAgree) {
  const auto ws = new_workspace();
  auto rebuilt = post("/workspaces/" + ws + "/indexes/rebuild", "");
  EXPECT_EQ(rebuilt.status, 200);
  EXPECT_EQ(rebuilt.body, R"({"indexed":0})");
  EXPECT_EQ(get("/workspaces/" + ws + "/indexes").body, R"({"lex":{"docs":0},"dense":{"docs":0}})");

  add_claim(ws, "Heat kernel bounds hold for every time");
  add_claim(ws, "Waves travel at finite speed");
  // The second round shows that a rebuild replaces the index: if it added to it, the count would
  // go from 2 to 4.
  for (int round = 0; round < 2; ++round) {
    // A body is ignored, whatever it is.
    rebuilt = post("/workspaces/" + ws + "/indexes/rebuild", "{not json", "text/plain");
    EXPECT_EQ(rebuilt.status, 200) << rebuilt.body;
    EXPECT_EQ(rebuilt.body, R"({"indexed":2})");
    EXPECT_EQ(get("/workspaces/" + ws + "/indexes").body, R"({"lex":{"docs":2},"dense":{"docs":2}})");
  }

  const std::string unknown = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto status = get("/workspaces/" + unknown + "/indexes");
  EXPECT_EQ(status.status, 404);
  EXPECT_EQ(status.body, R"({"error":"workspace not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV"})");
  rebuilt = post("/workspaces/" + unknown + "/indexes/rebuild", "");
  EXPECT_EQ(rebuilt.status, 404);
  // Both routes have to give the same refusal word for word for an unknown workspace.
  EXPECT_EQ(rebuilt.body, status.body);
  // An id that is no ULID is refused with 400 as malformed, not looked up and answered with 404.
  auto bad = get("/workspaces/nope/indexes");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind(R"({"error":"bad request: workspace id: )", 0), 0u) << bad.body;
}

// No request here retrieves anything, so the reranker is never loaded: resident stays false and
// device null throughout, and what changes is the hold.
TEST_F(RetrievalRoutes, GpuRoutesReportReleaseHoldAndResumeTheSlot) {
  auto status = [&] { return json::parse(get("/gpu").body); };
  auto fresh = status();
  EXPECT_EQ(fresh["resident"], false);
  EXPECT_TRUE(fresh["device"].is_null());
  EXPECT_EQ(fresh["held"], false);
  const auto idle0 = fresh["idle_secs"].get<std::uint64_t>();

  // The object {"hold":true} is 13 bytes, so 4096 - 13 spaces bring the body to exactly 4096.
  // Trailing spaces are valid JSON, so that body is accepted, and one space more is refused for
  // its length alone.
  const std::string padded_hold = std::string(R"({"hold":true})") + std::string(4096 - 13, ' ');
  // The rows depend on their order, since the hold lasts from one to the next. After "hold" four
  // refused bodies leave it set, among them one that says false under the wrong content type; then
  // "{}" clears it, as a missing member counts as false. Moving a row means working out held_after
  // again for those behind it.
  struct Case {
    const char* name;
    std::optional<std::string> body;  // none: no body at all
    std::string content_type;
    int status;
    std::string reply;  // whole body, or its start for a refusal
    bool held_after;
  };
  const std::string free_slot = R"({"resident":false,"device":null,"held":false,"idle_secs":)";
  const std::string held_slot = R"({"resident":false,"device":null,"held":true,"idle_secs":)";
  const std::vector<Case> cases = {
      {"no body", std::nullopt, "", 200, free_slot, false},
      {"empty body, no content type", "", "", 200, free_slot, false},
      {"hold", R"({"hold":true})", "application/json", 200, held_slot, true},
      {"a refused body leaves the hold", R"({"hold":"yes"})", "application/json", 400,
       R"({"error":"bad request: Failed to deserialize the JSON body into the target type: hold: invalid type: string \"yes\", expected a boolean)",
       true},
      {"hold twice", R"({"hold":true,"hold":true})", "application/json", 400,
       R"({"error":"bad request: Failed to deserialize the JSON body into the target type: duplicate field `hold`)", true},
      {"no JSON content type", R"({"hold":false})", "text/plain", 400,
       R"({"error":"bad request: Expected request with `Content-Type: application/json`"})", true},
      {"not JSON", R"({"hold":)", "application/json", 400,
       R"({"error":"bad request: Failed to parse the request body as JSON: )", true},
      {"empty object", "{}", "application/json", 200, free_slot, false},
      {"4096 bytes", padded_hold, "application/json", 200, held_slot, true},
      {"4097 bytes", padded_hold + " ", "application/json", 400,
       R"({"error":"bad request: unreadable release body: length limit exceeded"})", true},
      {"hold false", R"({"hold":false,"other":1})", "application/json", 200, free_slot, false},
  };
  for (const auto& c : cases) {
    Reply r;
    if (c.body) {
      r = post("/gpu/release", *c.body, c.content_type);
    } else {
      // Without a data option curl sends neither a body nor a content type, which post cannot
      // express.
      r = curl({"--unix-socket", socket_.string(), "-X", "POST", "http://daemon/gpu/release"});
    }
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.rfind(c.reply, 0), 0u) << c.name << ": " << r.body;
    // Asks the status route afresh, so that the hold is seen in the daemon's state and not just in
    // the reply, above all after a refusal, whose reply does not show it.
    auto now = status();
    EXPECT_EQ(now["held"], c.held_after) << c.name;
    EXPECT_EQ(now["resident"], false) << c.name;
  }

  post("/gpu/release", R"({"hold":true})");
  // Resume takes a body that is not JSON under another content type, where release would refuse
  // it.
  auto resumed = post("/gpu/resume", "ignored", "text/plain");
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.body.rfind(free_slot, 0), 0u) << resumed.body << ": resume loads nothing";
  EXPECT_GE(status()["idle_secs"].get<std::uint64_t>(), idle0) << "no route resets the idle time";

  // The command-line program as the slot's client.
  auto cli = [&](std::vector<std::string> args) {
    // The options go in front, so {"release", "--hold"} runs as --socket, --format json, gpu,
    // release --hold.
    args.insert(args.begin(), {"--socket", socket_.string(), "--format", "json", "gpu"});
    auto r = h_.run({.args = args});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Empty output is read as null, so a failed command shows up as a failed comparison and not as
    // a parse exception.
    return json::parse(r.out.empty() ? "null" : r.out);
  };
  auto held = cli({"release", "--hold"});
  EXPECT_EQ(held["data"]["held"], true) << held.dump();
  EXPECT_EQ(cli({"status"})["data"]["held"], true);
  EXPECT_EQ(cli({"resume"})["data"]["held"], false);
  // Read over HTTP again, to show that the program's resume reached this daemon's slot.
  EXPECT_EQ(status()["held"], false);
}

}  // namespace
}  // namespace tamrow::testing
