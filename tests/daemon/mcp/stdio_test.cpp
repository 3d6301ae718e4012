// `tamrow-daemon --mcp` spoken to with raw JSON-RPC lines: the fixed
// replies to malformed and unknown requests and to arguments that do not
// read, calls that overlap, task-based calls and their cancellation, and
// the arguments that become a child's command line or a library path.

#include "base/sqlite.hpp"
#include "daemon/mcp/mcp_child.hpp"
#include "public-apis/eprint/eprint_bodies.hpp"
#include "base/files.hpp"
#include "support/fake_exe.hpp"
#include "support/fake_http.hpp"
#include "support/harness.hpp"
#include "support/library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tamrow::testing {
namespace {

using mcp_child::json;
using mcp_child::McpChild;
namespace stdfs = std::filesystem;

// A stand-in for the command-line program: prints its arguments as a JSON
// envelope whose keys are out of byte order. With $GATE set it first waits
// for a line on that FIFO, so a test decides when it ends.
constexpr const char* kFakeTamrow = R"(#!/usr/bin/env python3
import json, os, sys
gate = os.environ.get("GATE")
if gate:
    with open(gate) as g:
        g.readline()
print(json.dumps({"ok": True, "verdict": "clean", "data": {"args": sys.argv[1:]}}))
sys.exit(3)
)";

struct Fixture {
  Harness h;
  FakeBin bin;
  TempDir dir;
  std::filesystem::path gate = dir.path() / "gate";
  std::filesystem::path fake_tamrow = bin.add("tamrow", kFakeTamrow);

  Fixture() { EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0); }
  void open_gate() const {
    const int fd = ::open(gate.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  std::vector<std::pair<std::string, std::string>> env(bool gated) const {
    std::vector<std::pair<std::string, std::string>> e = {{"TAMROW_CLI_EXE", fake_tamrow.string()}};
    if (gated) e.emplace_back("GATE", gate.string());
    return e;
  }
};

TEST(McpStdio, RefusesWhatItCannotReadWithTheFixedReplies) {
  Fixture f;
  McpChild child(f.h, {}, f.env(false));
  child.initialize();

  child.send_raw("{not json");
  auto parse = child.next_message();
  ASSERT_TRUE(parse);
  EXPECT_EQ((*parse)["error"]["code"], -32700);
  EXPECT_TRUE((*parse)["id"].is_null());

  struct Case {
    const char* name;
    const char* method;
    json params;
    int code;
    std::string message;
    std::optional<std::string> kind;  // the data's kind; none: no data at all
  };
  auto call = [](const char* tool, json args) { return json{{"name", tool}, {"arguments", std::move(args)}}; };
  const std::vector<Case> cases = {
      {"unknown method", "frobnicate", json::object(), -32601, "frobnicate", std::nullopt},
      {"prompts/get is not offered", "prompts/get", json::object(), -32601, "prompts/get", std::nullopt},
      {"unknown tool", "tools/call", call("no_such_tool", json::object()), -32602, "tool not found", std::nullopt},
      {"missing required", "tools/call", call("cite_search", json::object()), -32602,
       "failed to deserialize parameters: missing field `query`", std::nullopt},
      {"wrong type", "tools/call", call("cite_search", {{"query", 5}}), -32602,
       "failed to deserialize parameters: invalid type: integer `5`, expected a string", std::nullopt},
      {"negative count", "tools/call", call("cite_search", {{"query", "a"}, {"limit", -1}}), -32602,
       "failed to deserialize parameters: invalid value: integer `-1`, expected usize", std::nullopt},
      {"null for a plain boolean", "tools/call", call("tamrow_setup_pdf_ml", {{"status_only", nullptr}}), -32602,
       "failed to deserialize parameters: invalid type: null, expected a boolean", std::nullopt},
      {"nested record field", "tools/call", call("tamrow_score_nli", {{"pairs", {{{"premise", "a"}}}}}), -32602,
       "failed to deserialize parameters: missing field `hypothesis`", std::nullopt},
      {"enum names match exactly", "tools/call", call("cite_add", {{"id", "10.1/x"}, {"id_type", "DOI"}}), -32602,
       "failed to deserialize parameters: unknown variant `DOI`, expected one of `doi`, `arxiv`, `isbn`", std::nullopt},
      {"version is a string", "tools/call", call("cite_add", {{"id", "2503.10880"}, {"id_type", "arxiv"}, {"version", 2}}),
       -32602, "failed to deserialize parameters: invalid type: integer `2`, expected a string", std::nullopt},
      {"bad version", "tools/call", call("cite_add", {{"id", "2503.10880"}, {"id_type", "arxiv"}, {"version", "7a"}}),
       -32602, "unparseable arXiv identifier: version must be `N` or `vN`, got `7a`", "cite_add_bad_version"},
      {"unknown backend", "tools/call", call("tamrow_setup_pdf_ml", {{"backend", "nougat"}}), -32602,
       "backend: protocol violation: unknown ML backend: nougat", std::nullopt},
      {"task on a tool without task support", "tools/call",
       {{"name", "tamrow_retrieve"}, {"arguments", {{"query", "q"}}}, {"task", {{"ttl", 1000}}}}, -32602,
       "Tool does not support task-based invocation", std::nullopt},
      {"claim id taken for an option", "tools/call", call("tamrow_claim_verify", {{"claim_id", "--help"}}), -32602,
       "claim_id must not start with `-`: --help", "claim_id"},
      {"unknown task", "tasks/get", {{"taskId", "nope"}}, -32002, "task not found: nope", std::nullopt},
      {"retrieve with one weight", "tools/call", call("tamrow_retrieve", {{"query", "q"}, {"lex_weight", 0.5}}),
       -32602, "bad request: lex_weight and dense_weight must both be supplied or both omitted", "engine_bad_request"},
      {"retrieve with a negative top_k", "tools/call", call("tamrow_retrieve", {{"query", "q"}, {"top_k", -1}}),
       -32602, "failed to deserialize parameters: invalid value: integer `-1`, expected usize", std::nullopt},
      {"retrieve with a fractional top_k", "tools/call", call("tamrow_retrieve", {{"query", "q"}, {"top_k", 2.5}}),
       -32602, "failed to deserialize parameters: invalid type: floating point `2.5`, expected usize", std::nullopt},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = child.request(++id, c.method, c.params);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code);
    EXPECT_EQ(r["error"]["message"], c.message);
    if (c.kind) EXPECT_EQ(r["error"]["data"]["kind"], *c.kind);
    else EXPECT_FALSE(r["error"].contains("data")) << r.dump();
  }

  // The update status answers even when the release endpoint refuses.
  auto status = child.call(++id, "update_status", json::object());
  ASSERT_TRUE(status.contains("result")) << status.dump();
  EXPECT_FALSE(status["result"].value("isError", false)) << status.dump();
  EXPECT_EQ(status["result"]["content"][0]["text"],
            R"({"current_version":"0.3.7","latest_version":null,"update_available":false,"mode":"off",)"
            R"("target_triple":"x86_64-unknown-linux-gnu"})");
  EXPECT_EQ(child.request(++id, "ping")["result"], json::object());
  EXPECT_EQ(child.request(++id, "prompts/list")["result"], (json{{"prompts", json::array()}}));

  EXPECT_EQ(child.finish(), 0) << child.log();
}

TEST(McpStdio, InputEndingBeforeInitialisationIsAnError) {
  Harness h;
  McpChild child(h);
  EXPECT_EQ(child.finish(), 1);
  EXPECT_NE(child.log().find("serve init"), std::string::npos) << child.log();
}

TEST(McpStdio, AnswersOtherRequestsWhileAToolCallRuns) {
  Fixture f;
  McpChild child(f.h, {}, f.env(true));
  child.initialize();
  child.request_async(1, "tools/call",
                      {{"name", "tamrow_claim_verify"}, {"arguments", {{"claim_id", "two words"}, {"workspace", "/p"}}}});
  // The verification waits at its gate; a ping and a second tool still get answers.
  EXPECT_EQ(child.request(2, "ping")["result"], json::object());
  EXPECT_EQ(McpChild::tool_json(child.call(3, "cite_status"))["verified"], 0);
  f.open_gate();
  auto verify = child.reply_to(1);
  // The child's exit status 3 is ignored; its envelope comes back with the
  // keys in byte order and each argument as one word.
  ASSERT_TRUE(verify.contains("result")) << verify.dump();
  const std::string text = verify["result"]["content"][0]["text"];
  EXPECT_EQ(text.rfind("{\"data\":", 0), 0u) << text;
  EXPECT_EQ(json::parse(text)["data"]["args"],
            (json{"--format", "json", "claim", "verify", "one", "two words", "--workspace", "/p"}));
  EXPECT_EQ(child.finish(), 0) << child.log();
}

TEST(McpStdio, AVerificationThatPrintsNoEnvelopeCarriesItsStandardError) {
  Harness h;
  FakeBin bin;
  auto fake = bin.add("tamrow", "#!/bin/sh\necho 'no such claim' >&2\nexit 2\n");
  McpChild child(h, {}, {{"TAMROW_CLI_EXE", fake.string()}});
  child.initialize();
  auto r = child.call(1, "tamrow_claim_verify", json{{"claim_id", "c1"}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], -32603);
  EXPECT_EQ(r["error"]["message"], "parse envelope: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(r["error"]["data"], (json{{"kind", "claim_verify_envelope_parse_failure"}, {"stderr", "no such claim\n"}}));
  EXPECT_EQ(child.finish(), 0);
}

// The real program and a verification that cannot start: a claim the
// project does not hold, a directory with no workspace. The program's
// failure envelope (written to its standard error) is the answer's text,
// with the failure's own code, and the answer is a tool error: no
// verification ran, so nothing may read it as a verdict.
TEST(McpStdio, AVerificationThatCannotStartIsAToolErrorWithItsCode) {
  Harness h;
  TempDir project, bare;
  auto init = h.run({{"init", "demo"}, "", project.path(), {}});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  McpChild child(h, {}, {{"TAMROW_CLI_EXE", Harness::tamrow_binary().string()}});
  child.initialize();
  struct Case {
    std::string name;
    std::filesystem::path workspace;
    std::string code, says;
  };
  int id = 0;
  for (const Case& c : std::vector<Case>{{"unknown claim", project.path(), "E0001", "claim not found: nope"},
                                         {"no workspace", bare.path(), "E2001", "workspace not found"}}) {
    auto r = child.call(++id, "tamrow_claim_verify", json{{"claim_id", "nope"}, {"workspace", c.workspace.string()}});
    ASSERT_TRUE(r.contains("result")) << c.name << ": " << r.dump();
    EXPECT_EQ(r["result"]["isError"], true) << c.name << ": " << r.dump();
    auto envelope = json::parse(r["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(envelope["ok"], false) << c.name << ": " << r.dump();
    ASSERT_TRUE(envelope["diagnostics"].is_array()) << c.name << ": " << r.dump();
    EXPECT_EQ(envelope["diagnostics"][0]["code"], c.code) << c.name << ": " << r.dump();
    EXPECT_NE(envelope["diagnostics"][0]["message"].get<std::string>().find(c.says), std::string::npos)
        << c.name << ": " << r.dump();
  }
  EXPECT_EQ(child.finish(), 0) << child.log();
}

TEST(McpStdio, TasksKeepTheirResultUntilReadAndNeverShareAnId) {
  Fixture f;
  McpChild child(f.h, {}, f.env(false));
  child.initialize();
  auto start = [&](const json& id, const char* claim) {
    auto r = child.request(id, "tools/call",
                           {{"name", "tamrow_claim_verify"},
                            {"arguments", {{"claim_id", claim}}},
                            {"task", {{"ttl", 60000}}}});
    EXPECT_EQ(r["result"]["task"]["status"], "working") << r.dump();
    EXPECT_EQ(r["result"]["task"]["statusMessage"], "Task accepted");
    return r["result"]["task"]["taskId"].get<std::string>();
  };
  // 7 and "7" are two requests, so two tasks.
  const std::string a = start(7, "c7");
  const std::string b = start("7", "s7");
  ASSERT_NE(a, b);
  auto result_of = [&](const json& id, const std::string& task) {
    return child.request(id, "tasks/result", {{"taskId", task}});
  };
  auto ra = result_of(10, a);
  auto rb = result_of(11, b);
  EXPECT_EQ(McpChild::tool_json(ra)["data"]["args"][5], "c7");
  EXPECT_EQ(McpChild::tool_json(rb)["data"]["args"][5], "s7");
  // Delivered once: afterwards the task is unknown.
  auto again = result_of(12, a);
  EXPECT_EQ(again["error"]["code"], -32002);
  EXPECT_EQ(again["error"]["message"], "task not found: " + a);
  EXPECT_EQ(child.finish(), 0) << child.log();
}

TEST(McpStdio, CancellingARunningTaskStoresTheCancellation) {
  Fixture f;
  McpChild child(f.h, {}, f.env(true));
  child.initialize();
  auto started = child.request(1, "tools/call",
                               {{"name", "tamrow_claim_verify"},
                                {"arguments", {{"claim_id", "c1"}}},
                                {"task", {{"ttl", nullptr}}}});
  const std::string task = started["result"]["task"]["taskId"];
  EXPECT_TRUE(started["result"]["task"]["ttl"].is_null());
  auto listed = child.request(2, "tasks/list");
  ASSERT_EQ(listed["result"]["tasks"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"]["tasks"][0]["taskId"], task);

  auto cancelled = child.request(3, "tasks/cancel", {{"taskId", task}});
  EXPECT_EQ(cancelled["result"]["status"], "cancelled") << cancelled.dump();
  EXPECT_EQ(child.request(4, "tasks/get", {{"taskId", task}})["result"]["status"], "failed");
  auto twice = child.request(5, "tasks/cancel", {{"taskId", task}});
  EXPECT_EQ(twice["error"]["code"], -32600);
  EXPECT_EQ(twice["error"]["message"], "task already completed: " + task);
  // Cancelling killed the call's child, so the call ends without the gate
  // opening, and its outcome does not replace the cancellation.
  auto result = child.request(6, "tasks/result", {{"taskId", task}});
  EXPECT_EQ(result["error"]["code"], -32603);
  EXPECT_EQ(result["error"]["message"], "task execution error: Operation cancelled");
  EXPECT_EQ(child.finish(), 0) << child.log();
}

TEST(McpStdio, ACancelledDirectCallGetsNoReply) {
  Fixture f;
  McpChild child(f.h, {}, f.env(true));
  child.initialize();
  child.request_async(1, "tools/call", {{"name", "tamrow_claim_verify"}, {"arguments", {{"claim_id", "c1"}}}});
  child.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}});
  EXPECT_EQ(child.request(2, "ping")["result"], json::object());
  // The call's child is killed without the gate opening; the next reply is
  // the one to request 3: request 1's answer is dropped.
  child.request_async(3, "ping");
  auto next = child.next_message();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["id"], 3) << next->dump();
  EXPECT_EQ(child.finish(), 0);
  for (const auto& line : child.raw_lines()) EXPECT_EQ(line.find("\"id\":1,"), std::string::npos) << line;
}

// A client that closes its input while a tool call and a task wait on a
// stand-in that never finishes by itself: both are cancelled and the
// server exits without waiting for them; a quick request sent just before
// is still answered.
TEST(McpStdio, ClosingTheInputCancelsRunningCallsAndExits) {
  Fixture f;
  McpChild child(f.h, {}, f.env(true));
  child.initialize();
  auto task = child.request(1, "tools/call",
                            {{"name", "tamrow_claim_verify"}, {"arguments", {{"claim_id", "c1"}}}, {"task", json::object()}});
  EXPECT_EQ(task["result"]["task"]["status"], "working") << task.dump();
  child.request_async(2, "tools/call", {{"name", "tamrow_claim_verify"}, {"arguments", {{"claim_id", "c2"}}}});
  child.request_async(3, "ping");
  child.close_input();
  const bool ended = child.output_ends_within(std::chrono::seconds(30));
  // Release the stand-ins whether or not the server waited for them (one
  // opening of the gate may release both; none is left waiting then).
  for (int i = 0; i < 2; ++i) {
    const int fd = ::open(f.gate.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) break;
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  EXPECT_TRUE(ended) << child.log();
  EXPECT_EQ(child.finish(), 0) << child.log();
  bool ping_answered = false;
  for (const auto& line : child.raw_lines()) {
    const auto m = json::parse(line);
    if (m.value("id", json()) == 3) ping_answered = true;
    EXPECT_NE(m.value("id", json()), 2) << line;
  }
  EXPECT_TRUE(ping_answered);
  EXPECT_NE(child.log().find("running tasks cancelled"), std::string::npos) << child.log();
}

// The query is the start of a key, as its argument's text says: a key
// that holds it further in is not found, and letters match in either case.
TEST(McpStdio, CiteSearchMatchesTheStartOfKeysOnly) {
  Harness h;
  const auto library = h.root() / "library";
  std::filesystem::create_directories(library / "entries");
  for (const char* key : {"pfau2021", "smithpfa2020"})
    std::ofstream(library / "entries" / (std::string(key) + ".toml"))
        << fixture_entry_toml(FixtureEntry{.key = key, .title = "T"});
  {
    McpChild child(h);
    child.initialize();
    (void)child.call(1, "cite_search", json{{"query", ""}});  // makes the index
    EXPECT_EQ(child.finish(), 0);
  }
  auto db = sqlite::Db::open(library / "index.sqlite", sqlite::OpenMode::ReadWrite);
  ASSERT_TRUE(db);
  for (const char* key : {"pfau2021", "smithpfa2020"}) {
    auto stmt = db->prepare(
        "INSERT OR IGNORE INTO entries(key, schema_version, title, audit_status, updated_at) VALUES(?1, 1, 't', 'verified', 'x')");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, key));
    ASSERT_TRUE(stmt->step());
  }
  McpChild child(h);
  child.initialize();
  auto listed = child.request(1, "tools/list");
  std::string described;
  for (const auto& t : listed["result"]["tools"])
    if (t["name"] == "cite_search") described = t["inputSchema"]["properties"]["query"]["description"];
  EXPECT_EQ(described.find("substring"), std::string::npos) << described;
  EXPECT_NE(described.find("begins with"), std::string::npos) << described;
  int id = 1;
  for (const char* query : {"pfa", "PFA"}) {
    auto hits = McpChild::tool_json(child.call(++id, "cite_search", json{{"query", query}}));
    ASSERT_EQ(hits.size(), 1u) << query << ": " << hits.dump();
    EXPECT_EQ(hits[0]["key"], "pfau2021") << query;
  }
  EXPECT_EQ(child.finish(), 0);
}

TEST(McpStdio, CiteSearchNeverReadsAnIndexRowWhoseKeyLeavesTheLibrary) {
  Harness h;
  const auto library = h.root() / "library";
  std::filesystem::create_directories(library / "entries");
  std::ofstream(library / "entries" / "doe2024.toml")
      << fixture_entry_toml(FixtureEntry{.key = "doe2024", .title = "Fast multiplication"});
  // An entry-shaped file outside entries/, named by a planted index row.
  std::ofstream(library / "outside.toml") << fixture_entry_toml(FixtureEntry{.key = "outside", .title = "Planted"});
  {
    McpChild child(h);
    child.initialize();
    EXPECT_EQ(McpChild::tool_json(child.call(1, "cite_search", json{{"query", ""}})), json::array());
    EXPECT_EQ(child.finish(), 0);
  }
  auto db = sqlite::Db::open(library / "index.sqlite", sqlite::OpenMode::ReadWrite);
  ASSERT_TRUE(db);
  for (const char* key : {"doe2024", "../outside", "a/../../outside"}) {
    auto stmt = db->prepare(
        "INSERT INTO entries(key, schema_version, title, audit_status, updated_at) VALUES(?1, 1, 't', 'verified', 'x')");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, key));
    ASSERT_TRUE(stmt->step());
  }
  McpChild child(h);
  child.initialize();
  auto hits = McpChild::tool_json(child.call(1, "cite_search", json{{"query", ""}}));
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["key"], "doe2024");
  EXPECT_EQ(hits[0]["title"], "Fast multiplication");
  EXPECT_EQ(child.finish(), 0);
}

}  // namespace
}  // namespace tamrow::testing

namespace tamrow::testing {
namespace {

// The Zotero sync holds the library lock for the whole call: a pull files
// new items, a second pull finds them held, and a library locked by
// another program refuses the writing tools at once, before any request.
TEST(McpStdio, ZoteroSyncPullsUnderTheLibraryLockAndALockedLibraryRefusesWriters) {
  Harness h;
  FakeHttpServer zotero;
  const std::string items = R"([{"key":"ABCD1234","version":3,"data":{"key":"ABCD1234","version":3,
    "itemType":"journalArticle","title":"Fast multiplication of matrices","date":"2024",
    "creators":[{"creatorType":"author","firstName":"Jane","lastName":"Doe"}],"DOI":"10.1234/fmm"}}])";
  zotero.on("GET", "/users/42/items", {FakeResponse::json(200, items).with_header("Last-Modified-Version", "5")});
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZOTERO_BASE_URL", zotero.base_url()}, {"ZOTERO_API_KEY", "k"}, {"ZOTERO_USER_ID", "42"}};
  McpChild child(h, {}, env);
  child.initialize();
  EXPECT_EQ(McpChild::tool_json(child.call(1, "cite_sync_zotero")),
            (json{{"conflicts", 0}, {"pulled", 1}, {"pushed", 0}, {"version", 5}}));
  EXPECT_EQ(McpChild::tool_json(child.call(2, "cite_sync_zotero", json{{"direction", "pull"}})),
            (json{{"conflicts", 1}, {"pulled", 0}, {"pushed", 0}, {"version", 5}}));
  ASSERT_EQ(zotero.request_count(), 2u);
  EXPECT_EQ(zotero.requests()[0].header("Zotero-API-Key"), "k");

  {
    const auto lock_path = h.root() / "library" / ".lock";
    fs::UniqueFd held(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    for (const auto& [tool, args] : std::vector<std::pair<const char*, json>>{
             {"cite_sync_zotero", json::object()}, {"cite_add", {{"id", "10.1/x"}, {"id_type", "doi"}}}}) {
      SCOPED_TRACE(tool);
      auto r = child.call(3, tool, args);
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["error"]["code"], -32603);
      EXPECT_EQ(r["error"]["data"], (json{{"kind", "cite_internal"}}));
      EXPECT_NE(r["error"]["message"].get<std::string>().find("lock"), std::string::npos) << r.dump();
    }
    EXPECT_EQ(zotero.request_count(), 2u);
    // Readers take no lock.
    EXPECT_EQ(McpChild::tool_json(child.call(4, "cite_status"))["missing_pdf"], 1);
  }
  EXPECT_EQ(child.finish(), 0) << child.log();
}

TEST(McpStdio, PdfMlStatusReportsAWorkerThatWasNeverProvisioned) {
  Harness h;
  McpChild child(h);
  child.initialize();
  EXPECT_EQ(McpChild::tool_json(child.call(1, "tamrow_setup_pdf_ml", json{{"status_only", true}})),
            (json{{"backend", "mineru"}, {"ready", false}, {"state", "not_provisioned"}}));
  EXPECT_EQ(child.finish(), 0);
}

// Provisioning through the tool: a fake `uv` whose sync prints on its
// standard output and tries to read standard input (the MCP stream), and
// which runs a stand-in worker that answers the warm-up request.
TEST(McpStdio, PdfMlSetupProvisionsOnceAndReportsFailuresAsErrors) {
  Harness h;
  TempDir work;
  FakeBin bin;
  const stdfs::path crate = work / "ocr-worker";
  const stdfs::path log = work / "uv.log";
  stdfs::create_directories(crate);
  bin.add("worker.py",
          "#!/usr/bin/python3\nimport json, os, sys\n"
          "for line in sys.stdin:\n"
          "    req = json.loads(line)\n"
          "    with open(os.environ['FAKE_LOG'], 'a') as f: f.write('warm %s\\n' % req['params'].get('backend'))\n"
          "    sys.stdout.write(json.dumps({'id': req['id'], 'result': {'warmed_ms': 1}}) + '\\n')\n"
          "    sys.stdout.flush()\n");
  bin.add("uv",
          "#!/bin/sh\n"
          "if [ \"$1\" = sync ]; then\n"
          "  echo \"sync $*\" >> \"$FAKE_LOG\"\n"
          "  if read -r x; then echo \"read $x\" >> \"$FAKE_LOG\"; fi\n"
          "  echo 'Resolved 42 packages'\n"
          "  exit \"${FAKE_SYNC_STATUS:-0}\"\n"
          "fi\n"
          "cd \"$4\" || exit 9\nexec /usr/bin/python3 \"" + (bin.dir() / "worker.py").native() + "\"\n");
  h.prepend_path(bin.dir());
  h.set_env("TAMROW_OCR_WORKER_CRATE", crate.native());
  h.set_env("FAKE_LOG", log.native());
  auto log_text = [&] {
    std::ifstream f(log);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  const stdfs::path marker = h.root() / "pdf-ml/.ready";

  {
    McpChild child(h, {}, {{"FAKE_SYNC_STATUS", "3"}});
    child.initialize();
    auto r = child.call(1, "tamrow_setup_pdf_ml");
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], -32603);
    EXPECT_EQ(r["error"]["message"],
              "provision: protocol violation: uv sync --extra mineru failed with status exit status: 3");
    EXPECT_FALSE(stdfs::exists(marker));
    EXPECT_EQ(child.finish(), 0) << child.log();
  }

  McpChild child(h);
  child.initialize();
  EXPECT_EQ(McpChild::tool_json(child.call(1, "tamrow_setup_pdf_ml", json::object())),
            (json{{"already_ready", false}, {"backend", "mineru"}, {"ready", true}, {"state", "ready"}}));
  EXPECT_TRUE(stdfs::exists(marker));
  EXPECT_EQ(log_text(), "sync sync --extra mineru --directory " + crate.native() + "\n" +
                            "sync sync --extra mineru --directory " + crate.native() + "\nwarm mineru\n");
  EXPECT_EQ(McpChild::tool_json(child.call(2, "tamrow_setup_pdf_ml", json{{"status_only", true}})),
            (json{{"backend", "mineru"}, {"ready", true}, {"state", "ready"}}));
  // Ready already: nothing runs.
  EXPECT_EQ(McpChild::tool_json(child.call(3, "tamrow_setup_pdf_ml")),
            (json{{"already_ready", true}, {"backend", "mineru"}, {"ready", true}, {"state", "ready"}}));
  const std::string after = log_text();
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3) << after;
  EXPECT_EQ(child.finish(), 0) << child.log();
  // uv's output never reaches the protocol stream.
  for (const auto& line : child.raw_lines()) EXPECT_EQ(line.find("Resolved"), std::string::npos) << line;
}

TEST(McpStdio, AConfigurationThatDoesNotParseStopsStartUp) {
  Harness h;
  std::ofstream(h.root() / "config.toml") << "[user\nname = 1\n";
  McpChild child(h);
  EXPECT_EQ(child.finish(), 1);
  EXPECT_NE(child.log().find("Error: init cite runtime: "), std::string::npos) << child.log();
  EXPECT_TRUE(child.raw_lines().empty());
}

}  // namespace
}  // namespace tamrow::testing

namespace tamrow::testing {
namespace {

// Succeeds with the first engine and writes <stem>.pdf beside the main file.
constexpr const char* kLatexmk = R"SH(#!/bin/sh
for x in "$@"; do file="$x"; done
printf '%%PDF-1.4 fake\n%%%%EOF\n' > "${file%.tex}.pdf"
)SH";

std::string arxiv_feed(const std::string& id_with_version) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><feed xmlns="http://www.w3.org/2005/Atom">)"
         "<entry><id>http://arxiv.org/abs/" + id_with_version +
         "</id><published>2021-01-05T00:00:00Z</published><title>Expanders from voles</title>"
         "<author><name>Ben Writer</name></author></entry></feed>";
}

// An arXiv work added at a pinned version: the entry is filed from the
// stand-in arXiv, the e-print of that version fetched and built into the
// entry's PDF, and the answer reports both; the same work again is "existing".
TEST(McpStdio, CiteAddPinsAnArxivVersionAndBuildsItsEprint) {
  Harness h;
  FakeBin bin;
  FakeHttpServer arxiv;
  bin.add("latexmk", kLatexmk);
  h.prepend_path(bin.dir());
  std::ofstream(h.root() / "config.toml") << "[endpoints]\narxiv = \"" + arxiv.base_url() + "\"\n";
  arxiv.on("GET", "/api/query", {FakeResponse::text(200, arxiv_feed("2101.00001v1"))});
  arxiv.on("GET", "/e-print/2101.00001v1", {FakeResponse::text(200, tar_gz_of({{"main.tex", tex_document()}}))});

  McpChild child(h, {}, {{"TAMROW_UNLISTED_HOST_INTERVAL_MS", "0"}});
  child.initialize();
  auto added = McpChild::tool_json(
      child.call(1, "cite_add", json{{"id", "arXiv:2101.00001v3"}, {"id_type", "arxiv"}, {"version", "1"}}));
  ASSERT_TRUE(added.contains("eprint")) << added.dump();
  const auto& e = added["eprint"];
  EXPECT_FALSE(e.contains("error")) << e.dump();
  EXPECT_EQ(e["arxiv_id"], "2101.00001");
  // The add already pinned the entry to v1, so the e-print step pins nothing new.
  EXPECT_TRUE(e["pinned_version"].is_null() || e["pinned_version"] == 1) << e.dump();
  EXPECT_EQ(e["versions"], json::array({1}));
  EXPECT_EQ(e["fetched"], 1);
  EXPECT_EQ(e["pdf"], "built");
  EXPECT_FALSE(e["log"].empty());
  EXPECT_EQ(added["pdf_acquired"], true);
  EXPECT_EQ(added["audit_status"], "verified") << added.dump();
  for (const auto& r : arxiv.requests())
    if (r.path == "/api/query") EXPECT_NE(r.query.find("2101.00001v1"), std::string::npos) << r.query;

  auto again = McpChild::tool_json(
      child.call(2, "cite_add", json{{"id", "2101.00001"}, {"id_type", "arxiv"}, {"eprint", false}}));
  EXPECT_EQ(again, (json{{"audit_status", "existing"}, {"key", added["key"]}, {"pdf_acquired", false}}));
  EXPECT_EQ(child.finish(), 0) << child.log();
}

}  // namespace
}  // namespace tamrow::testing
