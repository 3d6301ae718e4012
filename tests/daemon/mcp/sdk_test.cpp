// `tamrow-daemon --mcp` driven by the official MCP TypeScript SDK client
// (tests/daemon/mcp/sdk_client.cjs under node), as a coding agent drives
// it: initialise, list the tools, call each built tool on a temporary
// library, run a call as a task, cancel. The registry, the ML worker and
// the command-line program are stand-ins on 127.0.0.1 and in fake scripts.
// Skipped, saying why, when node or the SDK (scripts/setup.d/mcp-sdk) is
// not installed.

#include "base/process.hpp"
#include "daemon/daemon_child.hpp"
#include "cite/library/entry_store.hpp"
#include "compose/lean/terms.hpp"
#include "compose/lean/writer.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "paths/workspace.hpp"
#include "rag/index.hpp"
#include "rag/registry.hpp"
#include "support/fake_exe.hpp"
#include "support/fake_http.hpp"
#include "support/harness.hpp"
#include "support/library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tamrow::testing {
namespace {

using nlohmann::json;
namespace sfs = std::filesystem;

// The same lookup as in sdk_rust_test.cpp, kept as a separate copy in this file's unnamed
// namespace, so a change to the search order has to be made in both. An empty result makes each
// test here skip.
std::optional<sfs::path> sdk_dir() {
  sfs::path dir;
  if (const char* d = std::getenv("TAMROW_MCP_SDK_DIR"); d && *d) {
    dir = d;
  } else {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // HOME is used only when XDG_CACHE_HOME is unset or not absolute; with neither usable there is
    // no folder to check.
    if (xdg && *xdg == '/') dir = sfs::path(xdg) / "tamrow" / "mcp-sdk";
    else if (home && *home) dir = sfs::path(home) / ".cache" / "tamrow" / "mcp-sdk";
    else return std::nullopt;
  }
  // Checks for the installed package and not just the folder, so an empty or half-made cache
  // folder leads to a skip instead of a failure inside node.
  if (!sfs::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) return std::nullopt;
  return dir;
}

// The ML worker: answers "embed_text" with small fixed vectors and
// "score_nli" with one fixed triple per pair.
constexpr const char* kFakeMlWorker = R"(#!/usr/bin/env python3
import json, sys
for line in sys.stdin:
    req = json.loads(line)
    p = req["params"]
    if req["method"] == "embed_text":
        result = {"embeddings": [[0.5, 0.1, float(i)] for i, _ in enumerate(p["texts"])], "model": "fixture-embedder", "dim": 3}
    elif req["method"] == "score_nli":
        result = {"scores": [{"entailment": 0.9, "neutral": 0.05, "contradiction": 0.05, "label": "entailment"} for _ in p["pairs"]], "model": "fixture-nli"}
    else:
        print(json.dumps({"id": req["id"], "error": {"message": "unknown method"}}), flush=True)
        continue
    print(json.dumps({"id": req["id"], "result": result}), flush=True)
)";

// The ML worker for a daemon that indexes: vectors of the length the
// worker announces (384), so the index takes them.
constexpr const char* kFakeIndexingMlWorker = R"(#!/usr/bin/env python3
import json, sys
for line in sys.stdin:
    req = json.loads(line)
    p = req["params"]
    if req["method"] == "embed_text":
        result = {"embeddings": [[0.5, 0.1, float(i)] + [0.0] * 381 for i, _ in enumerate(p["texts"])], "model": "fixture-embedder", "dim": 384}
    else:
        print(json.dumps({"id": req["id"], "error": {"message": "unknown method"}}), flush=True)
        continue
    print(json.dumps({"id": req["id"], "result": result}), flush=True)
)";

// The command-line program: the real one, except that the claim "gated"
// first waits for a shared hold on the gate lock.
constexpr const char* kGatedTamrow = R"(#!/usr/bin/env python3
import fcntl, os, sys
if "gated" in sys.argv[1:]:
    with open(os.environ["GATE"], "a") as g:
        fcntl.flock(g, fcntl.LOCK_SH)
    print('{"ok":true,"data":{"gated":true}}')
    sys.exit(0)
os.execv(os.environ["REAL_TAMROW"], [os.environ["REAL_TAMROW"]] + sys.argv[1:])
)";

// Used both in the registry's route and in the client's settings; the lookup is answered only if
// the two agree.
constexpr const char* kDoi = "10.5555/quill.2019";

// A project whose manuscript holds the claim C1, materialised into its
// workspace by the command-line program.
sfs::path materialized_project(const Harness& h, const TempDir& work) {
  // Failures here are recorded with EXPECT and the path is returned regardless, so callers check
  // `HasFailure` before they go on.
  const auto project = work.path() / "project";
  sfs::create_directories(project / "latex");
  // The key `A` is the one that the claim in main.aux and the theorem in main.tex cite.
  std::ofstream(project / "latex" / "refs.bib") << "@article{A, title={Alpha}}\n";
  std::ofstream(project / "latex" / "main.aux") << "\\tamrow@claim{C1}{Claim one}{A}\n";
  std::ofstream(project / "latex" / "main.tex") << "\\tamrowthm{T1}{First statement}{A}{pending}\n";
  // `init` has to come first, as `materialize` works on the project it sets up; both run with the
  // project as their current folder.
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "demo"}, std::vector<std::string>{"materialize"}}) {
    auto r = h.run({.args = args, .cwd = project});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  return project;
}

// Runs a client script of this folder under node with `settings`; its one
// line of output, parsed.
json run_sdk_script(const sfs::path& node, const char* script, const json& settings, const TempDir& work) {
  const auto settings_path = work.path() / "settings.json";
  // The temporary stream closes the file at the end of the statement, so node finds it complete.
  std::ofstream(settings_path) << settings.dump();
  proc::RunOptions run;
  run.argv = {node.string(), std::string(TAMROW_SOURCE_DIR) + "/tests/daemon/mcp/" + script, settings_path.string()};
  // Covers the whole client script, including the daemon's start and every call it makes.
  run.timeout = std::chrono::seconds(120);
  auto ran = proc::run(run);
  // The message is built only on failure, so `error()` is not read from a result that holds a
  // value.
  EXPECT_TRUE(ran) << ran.error().message();
  if (!ran) return json();
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  // Output that is not JSON gives a discarded value instead of an exception. It is returned all
  // the same, and the callers' `is_object` check stops on it as it does on the null value above.
  auto out = json::parse(ran->out, nullptr, false);
  EXPECT_FALSE(out.is_discarded()) << ran->out << ran->err;
  return out;
}

TEST(McpSdk, AnAgentSearchesAddsEmbedsScoresAndVerifiesThroughTheSdk) {
  const auto node = proc::find_program_on_path("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!node) GTEST_SKIP() << "node is not installed; the MCP SDK client test needs it";
  const auto sdk = sdk_dir();
  if (!sdk) GTEST_SKIP() << "the MCP TypeScript SDK is not installed; run scripts/setup.d/mcp-sdk";

  Harness h;
  FakeBin bin;
  TempDir work;
  FakeHttpServer registry;
  std::ifstream work_file(std::string(TAMROW_SOURCE_DIR) + "/tests/cite/audit/fixtures/crossref_work.json");
  std::stringstream work_json;
  work_json << work_file.rdbuf();
  registry.on("GET", std::string("/works/") + kDoi, {FakeResponse::json(200, work_json.str())});
  std::ofstream(h.root() / "config.toml") << "[endpoints]\ncrossref = \"" << registry.base_url()
                                          << "\"\ndatacite = \"" << registry.base_url() << "\"\n";

  const auto library = h.root() / "library";
  sfs::create_directories(library / "entries");
  std::ofstream(library / "entries" / "doe2024.toml")
      << fixture_entry_toml(FixtureEntry{.key = "doe2024", .title = "Fast multiplication"});
  // The entry was put into the folder by hand, so the library's index is brought up to date before
  // the daemon searches it.
  auto reindex = h.run({.args = {"cite", "reindex"}});
  ASSERT_EQ(reindex.exit_code, 0) << reindex.err;

  const auto project = materialized_project(h, work);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const auto gate = work.path() / "gate";
  // The file must exist but stays empty; only its lock matters. Its path goes both to the fake
  // program, which waits there for a shared lock, and to the client script, so the script can
  // decide when the gated call may finish.
  std::ofstream(gate).close();
  const auto uv = bin.add("uv", kFakeMlWorker);
  // The daemon is pointed at this script through TAMROW_CLI_EXE. For any claim other than `gated`
  // the script replaces itself with the program in REAL_TAMROW, so ordinary verifications are done
  // by the real one.
  const auto tamrow = bin.add("tamrow", kGatedTamrow);

  // The release endpoint announces a newer release, written with a "v".
  testing::FakeHttpServer releases;
  releases.on("GET", "/releases/latest.json",
              {testing::FakeResponse::json(
                  200, R"({"version":"v0.3.9","git_sha":"abc","targets":{"x86_64-unknown-linux-gnu":)"
                       R"({"tarball":"r.tgz","sig":"r.sig","sha256":"ab","size":1}}})")});
  json env = json::object();
  for (const auto& kv : h.environment(HarnessRun{.env = {{"TAMROW_UV_BIN", uv.string()},
                                                         {"TAMROW_UPDATE_URL", releases.url("/releases")},
                                                         {"TAMROW_CLI_EXE", tamrow.string()},
                                                         {"REAL_TAMROW", Harness::tamrow_binary().string()},
                                                         {"GATE", gate.string()}}})) {
    // Only the first `=` separates name and value, so a value may contain more of them.
    const auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  const json settings = {{"sdk_dir", sdk->string()},   {"daemon", Harness::daemon_binary().string()},
                         {"env", env},                 {"doi", kDoi},
                         {"project", project.string()}, {"gate", gate.string()}};
  const json out = run_sdk_script(*node, "sdk_client.cjs", settings, work);
  ASSERT_TRUE(out.is_object()) << out;
  // Checked before any field is read; the script's log goes with the error, since it is the
  // closest record of what the daemon did.
  ASSERT_FALSE(out.contains("error")) << out["error"] << "\n" << out.value("log", "");

  // The version is spelled out here and again in the update status below, so both have to follow
  // when the daemon's version changes.
  EXPECT_EQ(out["server"], (json{{"name", "tamrow"}, {"version", "0.3.7"}}));
  // The build tree is no managed layout: the agent is told how to move.
  EXPECT_NE(out["instructions"].get<std::string>().find("`tamrow migrate`"), std::string::npos) << out["instructions"];
  // Counts every tool the daemon lists, so adding or removing a tool changes this number.
  EXPECT_EQ(out["tool_count"], 32);
  EXPECT_EQ(out["invalid_schemas"], json::array());
  EXPECT_EQ(out["task_tools"].size(), 6u);

  // One entry without a PDF before the DOI is added, two afterwards, because the added entry has
  // none either.
  EXPECT_EQ(out["status_before"]["missing_pdf"], 1);
  ASSERT_EQ(out["search"].size(), 1u) << out["search"];
  EXPECT_EQ(out["search"][0]["key"], "doe2024");
  EXPECT_EQ(out["search"][0]["title"], "Fast multiplication");

  // The DOI was looked up at the stand-in registry and filed verified.
  EXPECT_EQ(out["added"]["audit_status"], "verified") << out["added"];
  EXPECT_EQ(out["added"]["pdf_acquired"], false);
  EXPECT_FALSE(out["added"].contains("eprint"));
  // Adding the same DOI again returns the key already filed under it, with the status `existing`
  // instead of a second audit.
  EXPECT_EQ(out["added_again"], (json{{"audit_status", "existing"}, {"key", out["added"]["key"]}, {"pdf_acquired", false}}));
  EXPECT_EQ(out["status_after"]["verified"], 1);
  EXPECT_EQ(out["status_after"]["missing_pdf"], 2);
  EXPECT_TRUE(sfs::exists(library / "entries" / (out["added"]["key"].get<std::string>() + ".toml")));
  // Two adds but one request: the repeat was answered from the library.
  EXPECT_EQ(registry.request_count(), 1u);

  // Floats arrive as the exact doubles of their single-precision values.
  EXPECT_EQ(out["embed"]["model"], "fixture-embedder");
  EXPECT_EQ(out["embed"]["dim"], 3);
  ASSERT_EQ(out["embed"]["embeddings"].size(), 2u);
  // The vector's 0.1 passes through a float, and 0.1f widened to double is about 0.10000000149, so
  // a comparison with the literal 0.1 would fail.
  EXPECT_EQ(out["embed"]["embeddings"][0][1].get<double>(), static_cast<double>(0.1f));
  EXPECT_EQ(out["nli"]["model"], "fixture-nli");
  ASSERT_EQ(out["nli"]["scores"].size(), 2u);
  EXPECT_EQ(out["nli"]["scores"][1]["label"], "entailment");
  // In the same way 0.9f is about 0.899999976 as a double.
  EXPECT_EQ(out["nli"]["scores"][0]["entailment"].get<double>(), static_cast<double>(0.9f));

  // The real program verified the claim and answered with its envelope.
  EXPECT_EQ(out["verify"]["ok"], true) << out["verify"];
  // This verdict is also the yardstick for the task further down, which has to reach the same one.
  EXPECT_EQ(out["verify"]["verdict"]["kind"], "clean") << out["verify"];
  EXPECT_EQ(out["verify"]["meta"]["command"], "claim.verify") << out["verify"];
  EXPECT_EQ(out["bad_message"], "MCP error -32602: failed to deserialize parameters: missing field `query`");
  EXPECT_FALSE(out["update_status"]["isError"].get<bool>()) << out["update_status"];
  // Compared as raw text, so field order counts too. The release was announced as `v0.3.9` and is
  // reported without the `v`; an update is reported as available even though the mode is `off`.
  EXPECT_EQ(out["update_status"]["text"],
            R"({"current_version":"0.3.7","latest_version":"0.3.9","update_available":true,"mode":"off",)"
            R"("target_triple":"x86_64-unknown-linux-gnu"})");
  // Retrieval over the bound workspace through the SDK: never reranked, so
  // every hit's score is the index's own; an empty index answers nothing.
  ASSERT_TRUE(out["retrieve"].contains("reply")) << out["retrieve"];
  EXPECT_FALSE(out["retrieve"]["isError"].get<bool>()) << out["retrieve"];
  EXPECT_EQ(out["retrieve"]["reply"], (json{{"hits", json::array()}, {"degraded", json::array()}})) << out["retrieve"];

  // A call run as a task answers at once with a status and a time to live, and its result is
  // fetched separately.
  EXPECT_EQ(out["task_created"]["status"], "working");
  EXPECT_TRUE(out["task_created"]["ttl"].is_number());
  EXPECT_TRUE(out["task_created"].contains("lastUpdatedAt"));
  // Running the verification as a task must not change its outcome.
  EXPECT_EQ(out["task_result"]["verdict"], out["verify"]["verdict"]);
  EXPECT_EQ(out["task_after"]["code"], -32002) << "a result is handed over once";

  EXPECT_EQ(out["listed"].size(), 1u) << out["listed"];
  EXPECT_EQ(out["cancelled"]["status"], "cancelled");
  EXPECT_EQ(out["after_cancel"]["status"], "failed");
  // The script reports a string for this call; `answered` is the one outcome ruled out, and the
  // exact wording of the others is left open.
  EXPECT_NE(out["direct_cancel"].get<std::string>(), "answered");
  // An empty object is the protocol's normal reply to a ping.
  EXPECT_EQ(out["ping"], json::object());
}

// The daemon runs the `tamrow` that sits beside it, with nothing on PATH:
// from the build tree, where both programs are built into one folder, and
// from an installation made by `cmake --install`.
TEST(McpSdk, ClaimVerifyRunsTheProgramBesideTheDaemonWithAnEmptyPath) {
  const auto node = proc::find_program_on_path("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!node) GTEST_SKIP() << "node is not installed; the MCP SDK client test needs it";
  const auto sdk = sdk_dir();
  if (!sdk) GTEST_SKIP() << "the MCP TypeScript SDK is not installed; run scripts/setup.d/mcp-sdk";

  Harness h;
  TempDir work;
  // Prepared with the harness's ordinary environment; only the daemons started later get the empty
  // PATH.
  const auto project = materialized_project(h, work);
  ASSERT_FALSE(::testing::Test::HasFailure());

  const auto prefix = work.path() / "installed";
  proc::RunOptions install;
  // Installs from the build tree that holds this test into a folder under the temporary directory.
  // Both the cmake program and the build folder are fixed when the test is compiled.
  install.argv = {TAMROW_CMAKE_COMMAND, "--install", TAMROW_BINARY_DIR, "--prefix", prefix.string(), "--strip"};
  install.timeout = std::chrono::seconds(300);
  auto installed = proc::run(install);
  // Two separate checks: whether cmake could be run at all, and whether the installation itself
  // succeeded.
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_EQ(installed->exit_code, 0) << installed->out << installed->err;
  const auto installed_daemon = prefix / "bin" / "tamrow-daemon";
  // Without the program beside the installed daemon the rest of the test has no meaning, so this
  // one stops it. The libraries below are only reported if absent.
  ASSERT_TRUE(sfs::is_regular_file(prefix / "bin" / "tamrow"));
  EXPECT_TRUE(sfs::is_regular_file(prefix / "lib" / "tamrow" / "libtamrow_http.so"));
  EXPECT_TRUE(sfs::is_regular_file(prefix / "lib" / "tamrow" / "libtamrow_lean_store.so"));
  // The build-tree half of the test rests on both programs being in one folder, so that is checked
  // and not assumed.
  EXPECT_EQ(Harness::daemon_binary().parent_path(), Harness::tamrow_binary().parent_path());

  json env = json::object();
  for (const auto& kv : h.environment(HarnessRun{.env = {{"PATH", ""}}})) {
    const auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Makes sure the override won over whatever PATH the harness would pass. With a usable PATH the
  // daemon could find a `tamrow` elsewhere, and the test would prove nothing.
  ASSERT_EQ(env["PATH"], "");
  // The paths serve twice: the script starts each of them, and its output is keyed by the same
  // strings.
  const std::vector<std::string> daemons = {Harness::daemon_binary().string(), installed_daemon.string()};
  const json settings = {{"sdk_dir", sdk->string()}, {"daemons", daemons}, {"env", env},
                         {"claim", "C1"},            {"project", project.string()}};
  const json out = run_sdk_script(*node, "sdk_claim_verify.cjs", settings, work);
  ASSERT_TRUE(out.is_object()) << out;
  for (const auto& daemon : daemons) {
    // Names the daemon in a failure's output, since the same checks run for the build-tree copy
    // and the installed one.
    SCOPED_TRACE(daemon);
    const json& answer = out[daemon];
    ASSERT_FALSE(answer.contains("error")) << answer.dump();
    EXPECT_FALSE(answer["isError"].get<bool>());
    EXPECT_EQ(answer["envelope"]["ok"], true) << answer.dump();
    EXPECT_EQ(answer["envelope"]["verdict"]["kind"], "clean") << answer.dump();
    EXPECT_EQ(answer["envelope"]["meta"]["command"], "claim.verify") << answer.dump();
  }
}

// An agent authors a claim with a span and a Lean declaration as evidence
// in the daemon's workspace: the claim, its two evidence edges and one Lean
// evidence node are stored and the claim is indexed; the same call with the
// same speaker label names the same claim and adds nothing; a project key
// that leaves the Lean root is refused without opening anything.
TEST(McpSdk, AnAgentAuthorsAClaimWithSpanAndLeanEvidence) {
  const auto node = proc::find_program_on_path("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!node) GTEST_SKIP() << "node is not installed; the MCP SDK client test needs it";
  const auto sdk = sdk_dir();
  if (!sdk) GTEST_SKIP() << "the MCP TypeScript SDK is not installed; run scripts/setup.d/mcp-sdk";

  Harness h;
  FakeBin bin;
  TempDir work;
  // The workspace's id is also the name of its database file, and it is the id stored in the
  // span's node, so the daemon and the checks at the end speak of the same workspace.
  const auto ws = ids::Ulid::generate();
  const auto db_path = h.root() / "workspaces" / (ws.to_string() + ".sqlite");
  sfs::create_directories(db_path.parent_path());
  {
    auto store = paths::open_workspace_db(db_path);
    ASSERT_TRUE(store) << store.error().text();
    hypergraph::SchemaRegistry open_world(true);
    // The draft is hashed first, and it is the resulting node that gets inserted. This span is the
    // claim's first piece of evidence and accounts for one of the three nodes counted at the end.
    auto span = hypergraph::hash_node_content(
        hypergraph::NodeDraft{hypergraph::NodeId::generate(), ws, *hypergraph::SchemaKind::make("tamrow.evidence.pdf_span"),
                              {0, 1}, json{{"path", "docs/paper.pdf"}, {"page", 2}, {"y0", 0.125}, {"y1", 0.5}, {"text", "s"}},
                              {}, ws, std::nullopt},
        open_world);
    ASSERT_TRUE(span && (*store)->insert_node(*span));
  }
  using namespace compose::lean;
  sfs::create_directories(h.root() / "lean" / "proj");
  // The folder name `proj` is the project key a call names, and the single triple gives the store
  // one declaration, `Nat.ok`, to cite as evidence.
  ASSERT_TRUE(write_lean_store(h.root() / "lean" / "proj" / "store.oxi",
                               {Triple{iri("urn:a"), iri("https://tessaran.org/ontology#declName"), literal("Nat.ok")}}));
  // This worker's vectors have 384 numbers, so the index accepts them; the three-number worker of
  // the first test would not do where claims are indexed.
  const auto uv = bin.add("uv", kFakeIndexingMlWorker);

  json env = json::object();
  for (const auto& kv : h.environment(HarnessRun{.env = {{"TAMROW_UV_BIN", uv.string()}}})) {
    const auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  const json settings = {{"sdk_dir", sdk->string()}, {"daemon", Harness::daemon_binary().string()}, {"env", env}};
  const json out = run_sdk_script(*node, "sdk_author_claim.cjs", settings, work);
  ASSERT_TRUE(out.is_object()) << out;
  ASSERT_FALSE(out.contains("error")) << out["error"] << "\n" << out.value("log", "");

  ASSERT_TRUE(out["first"].contains("text")) << out["first"];
  EXPECT_FALSE(out["first"]["isError"].get<bool>());
  const json reply = json::parse(out["first"]["text"].get<std::string>());
  // The reply consists of the claim's id and nothing else.
  ASSERT_EQ(reply.size(), 1u) << reply;
  const std::string claim_id = reply["claim_id"];
  // A ULID holds 128 bits written five to a character, which takes 26 characters.
  EXPECT_EQ(claim_id.size(), 26u);
  // The second call names the same claim, down to the same text.
  EXPECT_EQ(out["again"]["text"], out["first"]["text"]);

  EXPECT_EQ(out["escape"]["code"], -32602) << out["escape"];
  EXPECT_EQ(out["escape"]["data"], (json{{"kind", "engine_bad_request"}}));
  // From the `lean` folder the key `../x` would lead to `x` directly under the data root, which is
  // the path the next check looks for.
  EXPECT_NE(out["escape"]["message"].get<std::string>().find("lean project `../x` not ingested"), std::string::npos);
  EXPECT_FALSE(sfs::exists(h.root() / "x"));
  EXPECT_EQ(out["manual"]["code"], -32602);
  // Variant names are matched with their case: `Manual` is refused although `manual` is in the
  // list.
  EXPECT_EQ(out["manual"]["message"],
            "MCP error -32602: bad claim args: unknown variant `Manual`, expected one of `typed`, `manual`, `ingested`, "
            "`mined`");
  EXPECT_EQ(out["manual"]["data"], (json{{"kind", "claim_args"}}));
  EXPECT_EQ(out["blank"]["message"], "MCP error -32602: claims: invalid claim shape: text is empty");
  EXPECT_EQ(out["unread"]["message"], "MCP error -32602: failed to deserialize parameters: missing field `text`");

  // What the two calls left in the workspace file and the index.
  auto store = paths::open_workspace_db(db_path);
  // Opened only after the client script has ended, so the checks see what was left on disk and not
  // what a reply claimed.
  ASSERT_TRUE(store);
  auto id = hypergraph::NodeId::parse(claim_id);
  ASSERT_TRUE(id);
  auto claim = (*store)->get_node(*id);
  ASSERT_TRUE(claim && *claim);
  // Authoring a claim does not verify it.
  EXPECT_FALSE((**claim).attrs["verified"].get<bool>());
  auto edges = (*store)->list_edges_from(*id);
  ASSERT_TRUE(edges);
  // One edge for the span and one for the Lean declaration; a second pair from the repeated call
  // would make four.
  EXPECT_EQ(edges->size(), 2u);
  auto lean = (*store)->list_nodes_by_kind(ws, *hypergraph::SchemaKind::make("tamrow.evidence.lean_decl"));
  ASSERT_TRUE(lean);
  EXPECT_EQ(lean->size(), 1u);
  // The span, the claim and one Lean evidence node.
  EXPECT_EQ((*store)->count_workspace_nodes(ws), 3u);
  auto index = rag::open_unified_index(h.root() / "rag", rag::StoreAccess::ReadOnly);
  ASSERT_TRUE(index) << index.error().message();
  // Limits the count to this workspace's units, so anything else in the shared index cannot alter
  // it.
  rag::UnitFilter f;
  f.corpus = rag::Corpus::Workspace;
  f.project = ws.to_string();
  auto units = rag::select_unit_ids(*(*index)->registry, f);
  ASSERT_TRUE(units) << units.error().message();
  // The span's unit (indexed when the daemon took the workspace up) and the
  // claim's, under one id however often it is written.
  EXPECT_EQ(units->size(), 2u);
}

// An agent reads the library (listing it, fetching one record, quoting OCR
// blocks by their anchors), ranks it against a claim (every entry is new,
// so all are embedded once under the library lock with the tiny model),
// files feedback with a stand-in account service and composes evidence.
TEST(McpSdk, AnAgentReadsRanksReportsAndComposesThroughTheSdk) {
  const auto node = proc::find_program_on_path("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!node) GTEST_SKIP() << "node is not installed; the MCP SDK client test needs it";
  const auto sdk = sdk_dir();
  if (!sdk) GTEST_SKIP() << "the MCP TypeScript SDK is not installed; run scripts/setup.d/mcp-sdk";

  Harness h;
  TempDir work;
  // This test gives the daemon no fake `uv`; the ranking uses the small model installed here, so
  // it has to be in place before the daemon starts.
  install_tiny_embedder(h, work.path() / "models");
  const auto library = h.root() / "library";
  sfs::create_directories(library / "entries");
  sfs::create_directories(library / "ocr");
  // Three entries, of which only the first gets an OCR file below. That is why the listing shows
  // `has_ocr` true for it.
  for (const auto& [key, title] : std::vector<std::pair<std::string, std::string>>{
           {"doe2024", "Fast multiplication of matrices"}, {"poe2019", "Bounds for matrix products"},
           {"roe2021", "Heat decay in thin rods"}}) {
    std::ofstream(library / "entries" / (key + ".toml")) << fixture_entry_toml(FixtureEntry{.key = key, .title = title});
  }
  // Lies exactly where the key `../outside` leads from the entries folder, so the refusal checked
  // below cannot be explained by the file being absent. It must not appear in the listing either,
  // which has three rows.
  std::ofstream(library / "outside.toml") << fixture_entry_toml(FixtureEntry{.key = "outside", .title = "Planted"});
  // The first line is a header and each further line is a page. Pages count from 0 in the file and
  // from 1 in anchors, while blocks keep counting from 0: the text block is the second block of
  // page 0 and becomes `doe2024#p1b1`.
  std::ofstream(library / "ocr" / "doe2024.jsonl")
      << "{\"schema_version\":1}\n"
         "{\"page\":0,\"blocks\":[{\"kind\":\"equation\",\"latex\":\"AB\"},{\"kind\":\"text\",\"text\":\"We multiply.\"}]}\n";
  FakeHttpServer service;
  service.on("POST", "/api/feedback", {FakeResponse::json(201, R"({"id":"fb_9","status":"received"})")});
  sfs::create_directories(h.root() / "lean" / "proj");
  {
    using namespace compose::lean;
    // Gives the Lean side of the composed evidence its one declaration, which the query `Nat` is
    // to find.
    ASSERT_TRUE(write_lean_store(h.root() / "lean" / "proj" / "store.oxi",
                                 {Triple{iri("urn:a"), iri("https://tessaran.org/ontology#declName"), literal("Nat.ok")}}));
  }
  const auto project = work.path() / "project";
  // Left empty, so the project folder itself offers nothing to the semantic and code sides of the
  // composition.
  sfs::create_directories(project);

  json env = json::object();
  for (const auto& kv : h.environment(HarnessRun{.env = {{"TAMROW_API_URL", service.base_url()},
                                                         {"TAMROW_API_KEY", "tok-sdk"}}})) {
    const auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  const json settings = {{"sdk_dir", sdk->string()}, {"daemon", Harness::daemon_binary().string()},
                         {"env", env},               {"key", "doe2024"},
                         {"claim", "matrix multiplication"}, {"query", "Nat"},
                         {"project", project.string()}};
  const json out = run_sdk_script(*node, "sdk_library.cjs", settings, work);
  ASSERT_TRUE(out.is_object()) << out;
  ASSERT_FALSE(out.contains("error")) << out["error"] << "\n" << out.value("log", "");

  ASSERT_EQ(out["list"].size(), 3u) << out["list"];
  // `has_embedding` is still false here, so this answer shows the library as it was before the
  // ranking embedded it.
  EXPECT_EQ(out["list"][0], (json{{"key", "doe2024"}, {"title", "Fast multiplication of matrices"}, {"doi", nullptr},
                                  {"has_pdf", false}, {"has_ocr", true}, {"has_embedding", false}}));
  EXPECT_EQ(out["entry"]["key"], "doe2024");
  EXPECT_EQ(out["entry"]["metadata"]["title"], "Fast multiplication of matrices");
  EXPECT_EQ(out["blocks"], (json::array({{{"_anchor", "doe2024#p1b1"}, {"_block_idx", 1}, {"_page", 1},
                                          {"kind", "text"}, {"text", "We multiply."}}})));
  // An attempt to leave the folder is answered like any unknown key, with the key repeated in the
  // data.
  EXPECT_EQ(out["outside"]["code"], -32602) << out["outside"];
  EXPECT_EQ(out["outside"]["data"], (json{{"key", "../outside"}, {"kind", "library_entry_not_found"}}));

  ASSERT_EQ(out["ranked"].size(), 2u) << out["ranked"];
  for (const auto& hit : out["ranked"]) {
    EXPECT_EQ(hit["model_version"], "bge-small-en-v1.5");
    EXPECT_EQ(hit["explained_by"], json::array({"embedding_similarity"}));
    EXPECT_TRUE(hit["score"].is_number()) << hit;
  }
  // Best match first; equal scores are allowed, so the order between ties is not fixed.
  EXPECT_GE(out["ranked"][0]["score"].get<double>(), out["ranked"][1]["score"].get<double>());
  // The second ranking finds all entries embedded and has to return the same rows and scores.
  EXPECT_EQ(out["ranked_again"], out["ranked"]);
  for (const char* key : {"doe2024", "poe2019", "roe2021"}) {
    // Read from the entry files themselves. All three were embedded, including the one the two-row
    // answer leaves out.
    auto entry = cite::load_entry(library, key);
    ASSERT_TRUE(entry) << key;
    EXPECT_EQ(entry->embeddings.version, 1u) << key;  // embedded by the first call only
    EXPECT_EQ(entry->embeddings.model_name, "bge-small-en-v1.5") << key;
    EXPECT_TRUE(sfs::is_regular_file(library / "embeddings" / (std::string(key) + ".bin"))) << key;
  }

  EXPECT_EQ(out["feedback"], (json{{"id", "fb_9"}, {"status", "received"}}));
  // The daemon's own start-up report and heartbeat go to the same service.
  std::vector<RecordedRequest> feedback;
  for (const auto& r : service.requests())
    if (r.path == "/api/feedback") feedback.push_back(r);
  // Exactly one report after filtering by path, so the call was neither dropped nor sent twice.
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].header("Authorization"), "Bearer tok-sdk");

  EXPECT_EQ(out["compose"]["ok"], true) << out["compose"];
  EXPECT_EQ(out["compose"]["meta"]["command"], "compose");
  // A side that cannot answer reports so in its own status, and the composition as a whole still
  // succeeds with what the Lean side found.
  EXPECT_EQ(out["compose"]["data"]["semantic"]["status"]["kind"], "unavailable");
  EXPECT_EQ(out["compose"]["data"]["code"]["status"]["kind"], "unavailable");
  EXPECT_EQ(out["compose"]["data"]["lean"]["status"], (json{{"kind", "ok"}}));
  ASSERT_EQ(out["compose"]["data"]["lean"]["hits"].size(), 1u);
  EXPECT_EQ(out["compose"]["data"]["lean"]["hits"][0]["decl_name"], "Nat.ok");
}

// The ML worker as the faithfulness scorer: a premise that mentions heat
// is entailed, any other is neutral, so each span's score shows whether it
// was paired with its own span.
constexpr const char* kFakeScoringMlWorker = R"(#!/usr/bin/env python3
import json, sys
for line in sys.stdin:
    req = json.loads(line)
    p = req["params"]
    if req["method"] == "embed_text":
        result = {"embeddings": [[0.5, 0.1, float(i)] + [0.0] * 381 for i, _ in enumerate(p["texts"])], "model": "fixture-embedder", "dim": 384}
    elif req["method"] == "score_nli":
        result = {"scores": [{"entailment": 0.75, "neutral": 0.125, "contradiction": 0.125, "label": "entailment"} if "heat" in q["premise"].lower()
                             else {"entailment": 0.25, "neutral": 0.5, "contradiction": 0.25, "label": "neutral"} for q in p["pairs"]],
                  "model": "fixture-nli"}
    else:
        print(json.dumps({"id": req["id"], "error": {"message": "unknown method"}}), flush=True)
        continue
    print(json.dumps({"id": req["id"], "result": result}), flush=True)
)";

// A reviewing agent's whole session over one claim, through the SDK client
// on a daemon bound to a temporary workspace whose scorer is the ML worker:
// every call answers, every repeat names the same records and writes
// nothing, a contradicting finding is refused, and each failure comes back
// with its code, message and kind.
TEST(McpSdk, AnAgentCommitsScoresTracesAndReviewsAClaim) {
  // The first half prepares a workspace with two spans, one client script then runs the session,
  // and the rest compares three groups of its output: the first answers, the repeats and the
  // errors.
  const auto node = proc::find_program_on_path("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!node) GTEST_SKIP() << "node is not installed; the MCP SDK client test needs it";
  const auto sdk = sdk_dir();
  if (!sdk) GTEST_SKIP() << "the MCP TypeScript SDK is not installed; run scripts/setup.d/mcp-sdk";

  Harness h;
  FakeBin bin;
  TempDir work;
  const auto ws = ids::Ulid::generate();
  const auto db_path = h.root() / "workspaces" / (ws.to_string() + ".sqlite");
  sfs::create_directories(db_path.parent_path());
  // Order matters: the ids are handed to the script in this order, and the observations are
  // expected back in the same one.
  std::vector<std::string> spans;
  {
    auto store = paths::open_workspace_db(db_path);
    ASSERT_TRUE(store) << store.error().text();
    hypergraph::SchemaRegistry open_world(true);
    // The texts are chosen for the scoring worker: the first mentions heat and is scored as
    // entailed, the second does not and is neutral. Swapped labels would show that a score was
    // attached to the wrong span.
    for (const char* text : {"The heat decays as in Lemma 4", "Table 2 lists the rates"}) {
      auto span = hypergraph::hash_node_content(
          hypergraph::NodeDraft{hypergraph::NodeId::generate(), ws,
                                *hypergraph::SchemaKind::make("tamrow.evidence.pdf_span"), {0, 1},
                                json{{"path", "docs/paper.pdf"}, {"page", spans.empty() ? 2 : 3}, {"y0", 0.125},
                                     {"y1", 0.5}, {"text", text}},
                                {}, ws, std::nullopt},
          open_world);
      // The id is recorded only after the insert succeeded. Until the first one is recorded
      // `spans` is empty, which is how the first span gets page 2 and the second page 3.
      ASSERT_TRUE(span && (*store)->insert_node(*span));
      spans.push_back(span->id.to_string());
    }
  }
  const auto uv = bin.add("uv", kFakeScoringMlWorker);
  json env = json::object();
  for (const auto& kv : h.environment(HarnessRun{.env = {{"TAMROW_UV_BIN", uv.string()}}})) {
    const auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  const json settings = {
      {"sdk_dir", sdk->string()}, {"daemon", Harness::daemon_binary().string()}, {"env", env}, {"spans", spans}};
  const json out = run_sdk_script(*node, "sdk_claim_findings.cjs", settings, work);
  ASSERT_TRUE(out.is_object()) << out;
  ASSERT_FALSE(out.contains("error")) << out["error"] << "\n" << out.value("log", "");
  const std::string claim = out["authored"]["reply"]["claim_id"];

  const json& first = out["first"];
  // All five calls must have a parsed reply before the checks below read into them.
  for (const char* call : {"commit", "score", "provenance", "finding", "no_findings"}) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(first[call].contains("reply")) << first[call];
    EXPECT_FALSE(first[call]["isError"].get<bool>());
  }
  // The two edges are the evidence edge and the verification edge that the total at the end
  // includes.
  EXPECT_EQ(first["commit"]["reply"], (json{{"claim_id", claim}, {"edges_added", 2}}));

  const json& observations = first["score"]["reply"]["observations"];
  ASSERT_EQ(observations.size(), 2u) << first["score"];
  EXPECT_EQ(first["score"]["reply"]["edges_minted"], 2);
  // Each observation is tied to its span's id as well as its label, so both the order and the
  // pairing are fixed.
  EXPECT_EQ(observations[0]["span_id"], spans[0]);
  EXPECT_EQ(observations[0]["score"]["label"], "entailment");
  EXPECT_EQ(observations[1]["span_id"], spans[1]);
  EXPECT_EQ(observations[1]["score"]["label"], "neutral");
  // The worker client names its model itself.
  EXPECT_EQ(observations[1]["model"], "cross-encoder/nli-deberta-v3-large");

  const json& provenance = first["provenance"]["reply"];
  EXPECT_EQ(provenance["claim"]["node_id"], claim);
  // Both spans were scored, but only the first is the claim's evidence, so scoring alone does not
  // make a span part of the provenance.
  ASSERT_EQ(provenance["evidence"].size(), 1u) << provenance;
  EXPECT_EQ(provenance["evidence"][0]["span"]["node_id"], spans[0]);

  const json& finding = first["finding"]["reply"];
  EXPECT_EQ(finding["edges_minted"], 2) << finding;
  EXPECT_EQ(finding["l3_status"], "no_rules_in_library");
  // The claim and the bound span mention the lemma, neither the proof.
  EXPECT_EQ(finding["l4_status"], "divergent");
  EXPECT_EQ(finding["l4_divergent_phrases"], json::array({"needs", "proof"})) << finding;
  EXPECT_EQ(first["no_findings"]["reply"]["edges_minted"], 2);

  // Repeats: the same ids, nothing new.
  const json& again = out["again"];
  // The whole answer is the same, including `edges_added` 2, so this reply does not tell whether
  // the repeat wrote anything. The edge count read from the database settles that.
  EXPECT_EQ(again["commit"], first["commit"]);
  // Only the edge ids are compared: the repeat has to find the observations already stored and not
  // mint new ones.
  EXPECT_EQ(again["score"]["reply"]["observations"][0]["edge_id"], observations[0]["edge_id"]);
  EXPECT_EQ(again["score"]["reply"]["observations"][1]["edge_id"], observations[1]["edge_id"]);
  EXPECT_EQ(again["provenance"], first["provenance"]);
  EXPECT_EQ(again["finding"]["reply"]["finding_id"], finding["finding_id"]);
  // Unlike the commit, this reply counts only what was newly written, so it drops from 2 to 0.
  EXPECT_EQ(again["finding"]["reply"]["edges_minted"], 0);
  EXPECT_EQ(again["no_findings"]["reply"], (json{{"attestation_id", first["no_findings"]["reply"]["attestation_id"]},
                                                 {"edges_minted", 0}}));
  EXPECT_EQ(out["finding_tag_object"]["reply"], again["finding"]["reply"]);
  // The scope's nodes in another order must lead to the same attestation.
  EXPECT_EQ(out["no_findings_reordered"]["reply"], again["no_findings"]["reply"]);

  // Two spans, the claim, its anchor, the finding and the attestation; the
  // evidence and verification edges, two observations, the finding's two
  // bindings and the attestation's two scope edges.
  {
    auto store = paths::open_workspace_db(db_path);
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->count_workspace_nodes(ws), 6u);
    // Matches the replies above: 2 edges from the commit, 2 from scoring, 2 from the finding and 2
    // from the attestation make 8, and the repeats add none.
    EXPECT_EQ((*store)->count_workspace_edges(ws), 8u);
  }

  // One expected failure. `call` is its label in the script's output, and `message` is the
  // server's own text without the prefix the SDK client adds.
  struct Want {
    const char* call;
    int code;
    std::string message;
    // Null stands for an error without `data`, as given for arguments that do not deserialise.
    json data;
  };
  // A well-formed ULID that names nothing in the workspace. It passes the parser and fails at the
  // lookup, while `x`, `y` and `nope` already fail for their length.
  const std::string unknown = "01HZY0A7K6C9W2N3P4Q5R6S7ZZ";
  // The cases move through the stages of a call: arguments that do not deserialise, ids that do
  // not parse, ids that resolve to nothing, and a finding that contradicts a stored one.
  const std::vector<Want> wants = {
      {"finding_contradicts", -32602,
       "bad request: finding " + finding["finding_id"].get<std::string>() +
           " is already registered with another severity; its content cannot change",
       {{"kind", "engine_bad_request"}}},
      {"finding_no_coords", -32602, "bad request: evidence_coords must contain at least one entry",
       {{"kind", "engine_bad_request"}}},
      {"finding_bad_severity", -32602,
       "failed to deserialize parameters: unknown variant `fatal`, expected one of `critical`, `warning`, `info`",
       nullptr},
      {"finding_no_args", -32602, "failed to deserialize parameters: missing field `agent`", nullptr},
      {"finding_bad_span", -32602, "bad request: bad span_id `x`: invalid ULID: invalid length",
       {{"kind", "engine_bad_request"}}},
      {"finding_unknown_claim", -32602, "bad request: claim_id `" + unknown + "` does not resolve in workspace",
       {{"kind", "engine_bad_request"}}},
      {"no_findings_no_args", -32602, "failed to deserialize parameters: missing field `agent`", nullptr},
      {"no_findings_missing_summary", -32602, "failed to deserialize parameters: missing field `scope_summary`", nullptr},
      {"no_findings_bad_scope", -32602, "bad request: bad scope_node_id `nope`: invalid ULID: invalid length",
       {{"kind", "engine_bad_request"}}},
      {"commit_no_args", -32602, "failed to deserialize parameters: missing field `claim_id`", nullptr},
      {"commit_bad_id", -32602, "invalid claim_id: invalid ULID: invalid length", {{"kind", "claim_id"}}},
      {"commit_unknown_claim", -32602, "document not found: " + unknown, {{"kind", "engine_not_found"}}},
      {"score_no_args", -32602, "failed to deserialize parameters: missing field `claim_id`", nullptr},
      {"score_bad_claim", -32602, "bad request: claim_id: invalid ULID: invalid length", {{"kind", "engine_bad_request"}}},
      {"score_bad_span", -32602, "bad request: span_id y: invalid ULID: invalid length", {{"kind", "engine_bad_request"}}},
      {"score_unknown_span", -32602, "document not found: " + unknown, {{"kind", "engine_not_found"}}},
      {"provenance_no_args", -32602, "failed to deserialize parameters: missing field `claim_id`", nullptr},
      {"provenance_bad_id", -32602, "invalid claim_id: invalid ULID: invalid length", {{"kind", "claim_id"}}},
      {"provenance_unknown", -32602, "claims: evidence not found: claim " + unknown, {{"kind", "engine_bad_request"}}},
  };
  for (const auto& want : wants) {
    SCOPED_TRACE(want.call);
    const json& got = out["errors"][want.call];
    EXPECT_EQ(got["code"], want.code) << got;
    EXPECT_EQ(got["message"], "MCP error " + std::to_string(want.code) + ": " + want.message);
    // A missing `data` reads as null here, so the entries with `nullptr` also fail if the daemon
    // starts sending one.
    EXPECT_EQ(got.value("data", json()), want.data);
  }
  // The two failures whose text comes from a reader elsewhere: the kind
  // and the start of the message.
  EXPECT_EQ(out["errors"]["commit_bad_evidence"]["data"], (json{{"kind", "evidence"}}));
  // `rfind` with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(out["errors"]["commit_bad_evidence"]["message"].get<std::string>().rfind("MCP error -32602: bad evidence: ", 0), 0u);
  EXPECT_EQ(out["errors"]["commit_unresolved"]["data"], (json{{"kind", "engine_bad_request"}}));
  EXPECT_EQ(out["errors"]["commit_unresolved"]["message"].get<std::string>().rfind("MCP error -32602: claims: ", 0), 0u);
}

// What the REST routes wrote, read back through the SDK client: a claim
// and a code tree put into the workspace over curl, then `tamrow_retrieve`
// answering the hits the retrieve route gave, and the code tools finding
// the tree's symbols. The server's instructions are there for the daemon
// run from the build tree and absent for one run from <data root>/bin.
TEST(McpSdk, AnAgentRetrievesAndFindsCodeThatTheRestRoutesStored) {
  const auto node = proc::find_program_on_path("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!node) GTEST_SKIP() << "node is not installed; the MCP SDK client test needs it";
  const auto sdk = sdk_dir();
  if (!sdk) GTEST_SKIP() << "the MCP TypeScript SDK is not installed; run scripts/setup.d/mcp-sdk";

  Harness h;
  TempDir work;
  install_tiny_embedder(h, work.path() / "models");
  // Points the library at a folder that nothing here creates, so only what the routes store can
  // supply hits.
  h.set_env("TAMROW_LIBRARY", (work.path() / "no-library").string());
  // The same settings serve the daemon behind the REST routes and the ones the SDK client starts;
  // otherwise the two sets of hits could not be compared.
  const auto env_pairs = daemon_child::healthy_env(work);
  work.write("tree/heat.py", "def decay_rate(t):\n    return t\n\n\nclass Kernel:\n    pass\n");
  // Declared outside the block because the first daemon has to be gone before its hits are
  // compared.
  json rest_hits;
  {
    daemon_child::DaemonChild rest(h, {}, env_pairs);
    ASSERT_TRUE(rest.wait_listening()) << rest.log();
    const auto socket = h.root() / "daemon.sock";
    // Requests go over the daemon's Unix socket. The host in the URL is only there to make it
    // complete, since curl connects to the socket.
    auto post = [&](const std::string& path, const json& body) {
      return daemon_child::curl({"--unix-socket", socket.string(), "-H", "content-type: application/json",
                                 "--data-binary", body.dump(), "http://daemon" + path});
    };
    auto created = post("/workspaces", json::object());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string ws = json::parse(created.body)["id"];
    ASSERT_EQ(post("/workspaces/" + ws + "/claims", {{"text", "The decay rate of the heat kernel is linear"}}).status, 201);
    auto ingested = post("/workspaces/" + ws + "/code-files", {{"root", (work.path() / "tree").string()}});
    ASSERT_EQ(ingested.status, 201) << ingested.body;
    // With `nli_top_n` 0 no hit is reranked, so the scores are the index's own and can be compared
    // with the tool's exactly.
    auto retrieved = post("/workspaces/" + ws + "/retrieve", {{"query", "decay rate"}, {"nli_top_n", 0}});
    ASSERT_EQ(retrieved.status, 200) << retrieved.body;
    rest_hits = json::parse(retrieved.body);
    // Without this, two empty answers would count as agreement later on.
    ASSERT_FALSE(rest_hits["hits"].empty()) << retrieved.body;
    // The daemon is asked to stop and waited for, so it has finished with the data root before the
    // next one opens it.
    rest.signal(SIGTERM);
    EXPECT_EQ(rest.wait(), 0) << rest.log();
  }

  // The same program, placed where a managed installation keeps it.
  const auto managed = h.root() / "bin" / "tamrow-daemon";
  sfs::create_directories(managed.parent_path());
  // A copy of the same program, so any difference between the two runs comes from where it lies
  // and not from how it was built.
  sfs::copy_file(Harness::daemon_binary(), managed);
  json env = json::object();
  for (const auto& kv : h.environment(HarnessRun{.env = env_pairs})) {
    const auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  const std::vector<std::string> daemons = {Harness::daemon_binary().string(), managed.string()};
  const json settings = {{"sdk_dir", sdk->string()}, {"daemons", daemons}, {"env", env}, {"query", "decay rate"}};
  const json out = run_sdk_script(*node, "sdk_retrieve_code.cjs", settings, work);
  ASSERT_TRUE(out.is_object()) << out;
  // The output is keyed by the daemons' paths: the first is the build-tree copy, the second the
  // managed one.
  const json& built = out[daemons[0]];
  const json& installed = out[daemons[1]];
  ASSERT_FALSE(built.contains("error")) << built.dump();
  ASSERT_FALSE(installed.contains("error")) << installed.dump();
  EXPECT_EQ(built["server"]["name"], "tamrow");
  EXPECT_EQ(installed["server"], built["server"]);
  EXPECT_NE(built["instructions"].get<std::string>().find("`tamrow migrate`"), std::string::npos) << built.dump();
  // Null and not an empty text: from the managed place there is nothing to tell the agent about
  // moving the installation.
  EXPECT_TRUE(installed["instructions"].is_null()) << installed["instructions"];

  // The full reply is compared, scores and order included, although the data was written by
  // another process.
  EXPECT_EQ(built["retrieve"]["reply"], rest_hits) << built["retrieve"].dump();
  EXPECT_EQ(built["retrieve_one_weight"]["code"], -32602) << built["retrieve_one_weight"].dump();
  EXPECT_EQ(built["retrieve_one_weight"]["data"]["kind"], "engine_bad_request") << built["retrieve_one_weight"].dump();
  for (const char* refused : {"retrieve_negative", "retrieve_fraction"}) {
    EXPECT_EQ(built[refused]["code"], -32602) << refused << ": " << built[refused].dump();
  }

  const json& found = built["find_symbol"]["reply"];
  // The path is relative to the folder that was ingested, so it is `heat.py` and not
  // `tree/heat.py`.
  ASSERT_EQ(found.size(), 1u) << built["find_symbol"].dump();
  EXPECT_EQ(found[0]["name"], "decay_rate");
  EXPECT_EQ(found[0]["file"], "heat.py");
  EXPECT_EQ(found[0]["line"], 1);
  EXPECT_EQ(found[0]["lang"], "python");
  // A search that finds nothing answers with an empty list, not an error.
  EXPECT_EQ(built["find_symbol_case"]["reply"], json::array());
  for (const char* search : {"code_search", "rag_query"}) {
    const json& hits = built[search]["reply"];
    ASSERT_TRUE(hits.is_array() && !hits.empty()) << search << ": " << built[search].dump();
    bool names_it = false;
    for (const auto& hit : hits) {
      // The stored claim speaks of the decay rate too, so a search that mixed in the workspace's
      // claims would be caught here.
      EXPECT_EQ(hit["corpus"], "code") << search;
      names_it = names_it || hit["excerpt"].get<std::string>().find("decay_rate") != std::string::npos;
    }
    // One hit that quotes the function is enough; its rank among the hits is left open.
    EXPECT_TRUE(names_it) << search << ": " << hits.dump();
  }
}

}  // namespace
}  // namespace tamrow::testing
