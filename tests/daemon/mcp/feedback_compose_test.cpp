// `report_feedback` and `tamrow_compose` on the built `tamrow-daemon --mcp`,
// spoken to with raw JSON-RPC lines: the feedback tool against a stand-in
// account service on 127.0.0.1, the compose tool over a fixture project
// with the tiny embedding model, and the composer's wiring when the data
// root or the project root cannot be used.

#include "../../compose/layers/fixtures.hpp"
#include "../../compose/lean/fixture.hpp"

#include "compose/run/workspace_compose.hpp"
#include "daemon/mcp/mcp_child.hpp"
#include "support/fake_http.hpp"
#include "support/harness.hpp"
#include "support/library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tamrow::testing {
namespace {

using mcp_child::json;
using mcp_child::McpChild;
namespace sfs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// What the feedback tool sent; the daemon's own start-up report and
// heartbeat go to the same service.
std::vector<RecordedRequest> feedback_requests(const FakeHttpServer& service) {
  // The order of arrival is kept, so index 0 is the first report a test filed and index 1 the
  // second.
  std::vector<RecordedRequest> out;
  for (const auto& r : service.requests())
    if (r.path == "/api/feedback") out.push_back(r);
  return out;
}

// Tests search errors and the child's log for this text, so it must not resemble anything the
// daemon would print by itself.
constexpr const char* kToken = "tok-never-shown-4242";

// The error object of a call that failed, or null.
json error_of(const json& reply) { return reply.contains("error") ? reply["error"] : json(); }

// Title and body stay empty, which the tool accepts. A null context leaves the member out, while
// any other value, even text or an array, is passed on unchanged so that tests can send a context
// of the wrong type.
json feedback(const std::string& kind, json context = nullptr) {
  json args = {{"kind", kind}, {"title", ""}, {"body", ""}};
  if (!context.is_null()) args["context"] = std::move(context);
  return args;
}

// ---- report_feedback -------------------------------------------------------------

TEST(McpFeedback, FilesAReportWithTheMergedContextAndReadsOnlyTextMembersOfTheReply) {
  Harness h;
  FakeHttpServer service;
  // The replies are used in turn, one for each report that arrives: a complete one, one whose id
  // is a number, and one that cannot be parsed.
  service.on("POST", "/api/feedback",
             {FakeResponse::json(201, R"({"id":"fb_1","status":"open","github_url":"https://example.org/i/1"})"),
              FakeResponse::json(200, R"({"id":7,"status":"open"})"), FakeResponse::text(200, "not json")});
  McpChild child(h, {}, Env{{"TAMROW_API_URL", service.base_url() + "//"}, {"TAMROW_API_KEY", kToken}});
  child.initialize();

  const json first = child.call(1, "report_feedback", feedback("bug", {{"os", "custom"}, {"repo", "x"}}));
  EXPECT_EQ(child.tool_json(first), (json{{"github_url", "https://example.org/i/1"}, {"id", "fb_1"}, {"status", "open"}}));
  EXPECT_EQ(first["result"]["content"][0]["text"], R"({"github_url":"https://example.org/i/1","id":"fb_1","status":"open"})");
  ASSERT_EQ(feedback_requests(service).size(), 1u);
  const auto sent = feedback_requests(service)[0];
  EXPECT_EQ(sent.path, "/api/feedback");  // the base's trailing slashes removed
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(sent.header("User-Agent"), "tamrow-daemon/0.3.7 (+https://tamrow.dev)");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The caller's os replaces the daemon's own value, repo is carried along, and arch and
  // tamrow_version are filled in.
  EXPECT_EQ(sent.body,
            R"({"body":"","context":{"arch":"x86_64","os":"custom","repo":"x","tamrow_version":"0.3.7"},"kind":"bug","title":""})");

  // A context that is no object is dropped; a numeric id counts as missing.
  const json second = child.call(2, "report_feedback", feedback("suggestion", "text"));
  // The two missing members are treated differently: id is still present as empty text, while
  // github_url is left out.
  EXPECT_EQ(second["result"]["content"][0]["text"], R"({"id":"","status":"open"})");
  EXPECT_EQ(json::parse(feedback_requests(service)[1].body)["context"],
            (json{{"arch", "x86_64"}, {"os", "linux"}, {"tamrow_version", "0.3.7"}}));

  // The service has already taken this report with status 200; only the reading of its reply
  // fails. An error of this kind therefore does not mean that nothing was filed.
  const json parse = error_of(child.call(3, "report_feedback", feedback("issue", json::array({1, 2}))));
  EXPECT_EQ(parse["code"], -32603);
  EXPECT_EQ(parse["data"], (json{{"kind", "feedback_parse"}}));

  // A kind is compared exactly; a refused one sends nothing.
  const json capital = error_of(child.call(4, "report_feedback", feedback("Bug")));
  EXPECT_EQ(capital, (json{{"code", -32602},
                           {"message", R"(invalid kind "Bug"; must be one of: bug, issue, feature, suggestion)"},
                           {"data", {{"kind", "feedback_invalid_kind"}, {"supplied", "Bug"}}}}));
  // Calls 1 to 3 each arrived, including the one whose reply could not be parsed; the fourth added
  // nothing.
  EXPECT_EQ(feedback_requests(service).size(), 3u);
  EXPECT_EQ(child.finish(), 0);
}

TEST(McpFeedback, RefusalsOfTheServiceRedirectsAndSilenceBecomeErrorsWithoutTheToken) {
  Harness h;
  FakeHttpServer elsewhere;
  FakeHttpServer service;
  // Calls 1 to 4 take these in turn: a refused key, a failure with a long body, a redirect to the
  // second server, and a reply held back for 60 seconds against the child's limit of 400 ms.
  service.on("POST", "/api/feedback",
             {FakeResponse::text(401, "who?"), FakeResponse::text(500, std::string(1000, 'e')),
              FakeResponse::redirect(elsewhere.url("/api/feedback"), 307),
              FakeResponse::json(200, "{}").with_delay(std::chrono::seconds(60))});
  McpChild child(h, {},
                 Env{{"TAMROW_API_URL", service.base_url()}, {"TAMROW_API_KEY", kToken}, {"TAMROW_API_TIMEOUT_MS", "400"}});
  child.initialize();

  std::vector<json> errors;
  for (int id = 1; id <= 4; ++id) errors.push_back(error_of(child.call(id, "report_feedback", feedback("bug"))));
  // A 401 has its own kind and a fixed message: the body "who?" is not repeated and no http_status
  // is given.
  EXPECT_EQ(errors[0], (json{{"code", -32602},
                             {"message", "401 Unauthorised: check that TAMROW_API_KEY is correct"},
                             {"data", {{"kind", "feedback_unauthorised"}}}}));
  // Of the 1000 characters in the body only the first 200 reach the message.
  EXPECT_EQ(errors[1], (json{{"code", -32603},
                             {"message", "server returned 500 Internal Server Error: " + std::string(200, 'e')},
                             {"data", {{"http_status", 500}, {"kind", "feedback_server_error"}}}}));
  // The redirect is an answer: the token is not carried to another address.
  EXPECT_EQ(errors[2]["data"], (json{{"http_status", 307}, {"kind", "feedback_server_error"}}));
  EXPECT_EQ(elsewhere.request_count(), 0u);
  // A reply that does not come within the limit.
  EXPECT_EQ(errors[3]["code"], -32603);
  // No response arrived, so unlike the two errors before it this one carries no http_status.
  EXPECT_EQ(errors[3]["data"], (json{{"kind", "feedback_network"}}));
  EXPECT_EQ(errors[3]["message"].get<std::string>().rfind("feedback request failed: timeout", 0), 0u) << errors[3];
  for (const auto& e : errors) EXPECT_EQ(e.dump().find(kToken), std::string::npos) << e;
  EXPECT_EQ(child.finish(), 0);
  // The log is searched after the child has ended, so lines written during shutdown are covered as
  // well.
  EXPECT_EQ(child.log().find(kToken), std::string::npos);
}

TEST(McpFeedback, TheCredentialComesFirstAndTheTokenGoesNowhereUnsafe) {
  Harness h;
  // env is the child's whole extra environment, and message_start is compared as a prefix because
  // the rest of a network error depends on the transport.
  struct Case {
    Env env;
    int code;
    std::string kind;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      // Not signed in: said even though the kind is wrong too.
      {{{"TAMROW_API_URL", "https://127.0.0.1:9"}}, -32602, "feedback_no_api_key", "Not signed in; run `tamrow login`"},
      // Plain http to another machine: refused before anything is sent.
      {{{"TAMROW_API_URL", "http://192.0.2.7:9"}, {"TAMROW_API_KEY", kToken}}, -32602, "feedback_insecure_url",
       "account requests go only over https"},
      // An empty base is used as it is: an address without a host.
      {{{"TAMROW_API_URL", ""}, {"TAMROW_API_KEY", kToken}}, -32603, "feedback_network", "feedback request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The settings are passed as environment variables when a child starts, so each case needs a
    // child of its own.
    McpChild child(h, {}, c.env);
    child.initialize();
    // Only the case without a key sends the bad kind "Bug". Its error names the missing key, which
    // shows that the credential is checked before the kind.
    const json e = error_of(child.call(1, "report_feedback", feedback(c.kind == "feedback_no_api_key" ? "Bug" : "bug")));
    EXPECT_EQ(e["code"], c.code) << e;
    EXPECT_EQ(e["data"], (json{{"kind", c.kind}})) << e;
    EXPECT_EQ(e["message"].get<std::string>().rfind(c.message_start, 0), 0u) << e;
    EXPECT_EQ(e.dump().find(kToken), std::string::npos);
    EXPECT_EQ(child.finish(), 0);
  }
}

// ---- tamrow_compose --------------------------------------------------------------

struct ComposeProject {
  Harness h;
  // work has to stay above ws and bare: members are initialised in the order of their declaration,
  // and both paths are built from it.
  TempDir work;
  sfs::path ws = work.path() / "project";
  sfs::path bare = work.path() / "bare";

  // Each of the three layers gets a store with one entry that matches "banach", so a working layer
  // answers with exactly one hit. bare stays an empty directory: it exists, but holds no project.
  ComposeProject() {
    install_tiny_embedder(h, work.path() / "models");
    sfs::create_directories(ws);
    sfs::create_directories(bare);
    work.write("project/Cargo.toml", "[workspace]\n");
    compose::fixture::make_code_store(h.root(), ws, {{"tamrow.code.fn", "banach_contraction", "src/lib.rs", 7}});
    // The Lean store lies under the data root and not in the project, so this layer can answer
    // even when the workspace named in a call is unusable.
    compose::lean::fixture::make_store(h.root() / "lean", "mathlib",
                                       compose::lean::fixture::decl("<urn:b>", "declName", "\"banach_fixed_point\""));
    compose::fixture::make_workspace(ws, h.root(), "ws1", {{"n1", "theorem", "the banach fixed point theorem", std::nullopt}});
  }
};

// The envelope's text with each layer's measured time set to 0.
std::string without_times(const std::string& text) {
  // ordered_json keeps the members in the order they were read, so comparing two results still
  // notices a change of order; plain json would sort it away.
  auto v = nlohmann::ordered_json::parse(text);
  // ms refers into v, so the assignment changes the document itself. The layer names stay, and a
  // layer missing from the times would still make a difference.
  for (auto& [layer, ms] : v["data"]["meta"]["elapsed_ms_per_layer"].items()) ms = 0;
  return v.dump();
}

TEST(McpCompose, ADeterministicEnvelopeHoldsThreeLayersAndIsTheSameEveryTime) {
  ComposeProject p;
  McpChild child(p.h, {}, Env{{"TAMROW_DETERMINISTIC", "1"}});
  child.initialize();
  const json args = {{"query", "banach"}, {"workspace", p.ws.string()}};
  const json reply = child.call(1, "tamrow_compose", args);
  ASSERT_TRUE(reply.contains("result")) << reply.dump() << child.log();
  const std::string text = reply["result"]["content"][0]["text"];
  const auto env = nlohmann::ordered_json::parse(text);
  // The start, the two searches and the end are matched against the raw text because clients may
  // depend on the order of members, which a comparison of parsed values would not check.
  EXPECT_EQ(text.rfind(R"({"ok":true,"data":{"query":"banach","semantic":{"hits":[{"node_id":"n1","kind":"theorem",)", 0), 0u)
      << text;
  EXPECT_NE(text.find(R"("code":{"hits":[{"crate_name":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lean":{"hits":[{"project_key":"mathlib","decl_name":"banach_fixed_point",)"), std::string::npos)
      << text;
  // The closing meta has no timestamp in deterministic mode; the next test, which runs without
  // that setting, expects one.
  EXPECT_TRUE(text.ends_with(R"("meta":{"command":"compose","schema_version":"1","tamrow_version":"0.3.7"}})")) << text;
  for (const char* layer : {"semantic", "code", "lean"}) {
    EXPECT_EQ(env["data"][layer]["status"], (nlohmann::ordered_json{{"kind", "ok"}})) << layer;
    EXPECT_EQ(env["data"][layer]["hits"].size(), 1u) << layer;
  }
  // The total time is left out, but the times of the layers remain and differ between runs, which
  // is why both texts go through without_times before they are compared.
  EXPECT_FALSE(env["data"]["meta"].contains("total_elapsed_ms"));
  EXPECT_EQ(without_times(child.call(2, "tamrow_compose", args)["result"]["content"][0]["text"]), without_times(text));

  // 0 hits per layer is passed on, a negative number is refused.
  const auto none = child.tool_json(child.call(3, "tamrow_compose", json{{"query", "banach"}, {"workspace", p.ws.string()}, {"top_k_per_layer", 0}}));
  // A limit of 0 is a valid request: each layer reports ok with an empty list, so ok alone does
  // not mean that something was found.
  for (const char* layer : {"semantic", "code", "lean"}) {
    EXPECT_EQ(none["data"][layer]["status"]["kind"], "ok") << layer;
    EXPECT_TRUE(none["data"][layer]["hits"].empty()) << layer;
  }
  // The refusal is a JSON-RPC error for the whole call, not an envelope with unavailable layers,
  // and it carries no data member.
  const json negative = error_of(child.call(4, "tamrow_compose", json{{"query", "banach"}, {"top_k_per_layer", -1}}));
  EXPECT_EQ(negative["code"], -32602);
  EXPECT_FALSE(negative.contains("data"));
  EXPECT_EQ(child.finish(), 0);
}

TEST(McpCompose, ARootThatCannotBeUsedLeavesItsLayersUnavailableAndTheOthersAnswer) {
  ComposeProject p;
  McpChild child(p.h);
  child.initialize();
  // This directory exists and its path is absolute, so it passes the checks on the path itself and
  // fails only when the semantic layer looks for the workspace file.
  const auto bare = child.tool_json(child.call(1, "tamrow_compose", json{{"query", "banach"}, {"workspace", p.bare.string()}}));
  // An unavailable layer does not fail the call: ok stays true and the reason stands in that
  // layer's status.
  EXPECT_EQ(bare["ok"], true);
  EXPECT_TRUE(bare["meta"].contains("timestamp"));
  EXPECT_EQ(bare["data"]["semantic"],
            (json{{"hits", json::array()},
                  {"status", {{"kind", "unavailable"}, {"reason", "layer unavailable: no .tamrow/workspace.json at " + p.bare.string()}}}}));
  EXPECT_EQ(bare["data"]["lean"]["status"]["kind"], "ok");
  EXPECT_EQ(bare["data"]["lean"]["hits"].size(), 1u);

  struct Case {
    std::string workspace;
    std::string reason;
  };
  // A relative path, an empty one and a missing directory. The empty text is not taken as an
  // omitted workspace, and it is refused as not absolute, so that check comes before the one for
  // existence.
  for (const Case& c : {Case{"project", "workspace `project` is not an absolute path"},
                        Case{"", "workspace `` is not an absolute path"},
                        Case{(p.work.path() / "gone").string(),
                             "workspace `" + (p.work.path() / "gone").string() + "` is not an existing directory"}}) {
    SCOPED_TRACE(c.workspace);
    const auto r = child.tool_json(child.call(2, "tamrow_compose", json{{"query", "banach"}, {"workspace", c.workspace}}));
    // Both layers that depend on the project root give the same reason, and it is the bare text of
    // the path check, without the "layer unavailable:" in front that the missing workspace file
    // gets.
    for (const char* layer : {"semantic", "code"})
      EXPECT_EQ(r["data"][layer]["status"], (json{{"kind", "unavailable"}, {"reason", c.reason}}))
          << layer << r.dump();
    EXPECT_EQ(r["data"]["lean"]["status"]["kind"], "ok");
  }
  EXPECT_EQ(child.finish(), 0);
}

TEST(McpCompose, AnEmbedderNameOutsideThisBuildIsRefusedBeforeAnyLayer) {
  ComposeProject p;
  // The name reaches the child at start-up, yet the session still initialises; the failure appears
  // only when a call needs the embedder.
  McpChild child(p.h, {}, Env{{"TAMROW_EMBEDDER", "BGE"}});
  child.initialize();
  const json e = error_of(child.call(1, "tamrow_compose", json{{"query", "banach"}, {"workspace", p.ws.string()}}));
  // An unknown embedder fails the whole call, although the code and Lean stores are in place,
  // whereas an unusable root only marks its own layers.
  EXPECT_EQ(e["code"], -32603);
  EXPECT_EQ(e["data"], (json{{"kind", "embedder_load_failure"}}));
  EXPECT_EQ(e["message"].get<std::string>().rfind("embedder load: protocol violation: unknown embedder `BGE`", 0), 0u) << e;
  EXPECT_EQ(child.finish(), 0);
}

// The data root is resolved when the daemon starts, so a running daemon
// never meets one it cannot resolve; the composer's wiring is asked directly.
TEST(ComposeWorkspace, WithoutADataRootNoLayerLooksAnywhereElse) {
  TempDir work;
  // The data root is passed as an error instead of a path, while the project root is an existing
  // directory and an embedder is supplied, so the data root's error is the one under test.
  compose::WorkspaceCompose setup{work.path(), std::nullopt, tl::unexpected(std::string("data root: HOME is not set")),
                                  std::make_shared<compose::fixture::FixedEmbedder>(), false, true};
  const auto pack = compose::compose_workspace(setup, "banach", std::nullopt);
  // The project root has no workspace file either, but the note names the data root in all three
  // layers: that error takes precedence and its text is passed on unchanged.
  for (const auto* status : {&pack.semantic.status, &pack.code.status, &pack.lean.status}) {
    EXPECT_EQ(status->kind, compose::LayerStatus::Kind::Unavailable);
    EXPECT_EQ(status->note, "data root: HOME is not set");
  }
  // A HOME taken as empty text would turn into this path at the top of the file system, so its
  // absence shows that no store was created there.
  EXPECT_FALSE(sfs::exists("/.tamrow"));
}

}  // namespace
}  // namespace tamrow::testing
