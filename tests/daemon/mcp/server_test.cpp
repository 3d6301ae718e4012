// The MCP server's pieces in process: argument reading and schemas, the
// task store, the version argument of cite_add, the error replies, and the
// dispatch of overlapping calls through a connection.

#include "daemon/mcp/args.hpp"
#include "daemon/mcp/errors.hpp"
#include "daemon/mcp/registry.hpp"
#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tasks.hpp"
#include "daemon/mcp/tools.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <unistd.h>
#include <set>

namespace tamrow::daemon::mcp {
namespace {

using nlohmann::json;

// Built on first use and shared by the tests that only read it. GatedServer builds a registry of
// its own, because it adds a tool and must not change the count checked here.
const ToolRegistry& registry() {
  static const ToolRegistry r = build_tool_registry();
  return r;
}
const ToolDef& tool(std::string_view name) {
  const ToolDef* t = registry().find(name);
  EXPECT_NE(t, nullptr) << name;
  return *t;
}

TEST(McpRegistry, ListsThirtyTwoToolsSortedWithTheirHintsAndDefinitions) {
  const json list = registry().list_json();
  // Fatal on purpose: with a wrong count the name lists below would only add noise.
  ASSERT_EQ(list.size(), 32u);
  std::vector<std::string> names, with_execution, with_defs;
  for (const auto& t : list) {
    names.push_back(t["name"]);
    // One negated disjunction, so a tool fails if it has even one of the three members. The tool's
    // name is printed to tell which.
    EXPECT_FALSE(t.contains("outputSchema") || t.contains("annotations") || t.contains("title")) << t["name"];
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_EQ(t["inputSchema"]["$schema"], "https://json-schema.org/draft/2020-12/schema");
    if (t.contains("execution")) {
      EXPECT_EQ(t["execution"], (json{{"taskSupport", "optional"}}));
      with_execution.push_back(t["name"]);
    }
    if (t["inputSchema"].contains("$defs")) with_defs.push_back(t["name"]);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // is_sorted accepts equal neighbours, so a name listed twice would pass the line above. The set
  // collapses duplicates and exposes it.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 32u);
  // Sorted before comparing, so that a wrong listing order fails only the is_sorted check and not
  // these lists as well.
  std::sort(with_execution.begin(), with_execution.end());
  EXPECT_EQ(with_execution, (std::vector<std::string>{"cite_add", "cite_sync_zotero", "claim_to_citations",
                                                      "tamrow_claim_verify", "tamrow_compose",
                                                      "tamrow_score_faithfulness"}));
  std::sort(with_defs.begin(), with_defs.end());
  EXPECT_EQ(with_defs, (std::vector<std::string>{"cite_add", "cite_sync_zotero", "tamrow_library_ocr_blocks",
                                                 "tamrow_register_finding", "tamrow_score_nli"}));
  // The two tools without arguments share one document.
  EXPECT_EQ(tool("cite_status").input_schema, tool("update_status").input_schema);
  // The schema is reached through a pointer to const json. There at() throws on a missing key,
  // while operator[] on a const object requires the key to exist.
  EXPECT_EQ(tool("cite_status").input_schema->at("title"), "EmptyArgs");
  EXPECT_FALSE(tool("cite_status").input_schema->contains("properties"));
}

TEST(McpRegistry, SchemaDocumentsFollowTheFragmentRules) {
  const json search = *tool("cite_search").input_schema;
  // The whole document is compared, so an extra member fails as surely as a missing one; the order
  // of members does not count. `query` is required, while `limit` may be null or left out and so
  // appears with a null default and not under `required`.
  EXPECT_EQ(search, json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "CiteSearchArgs",
    "description": "Arguments accepted by `cite_search`.",
    "type": "object",
    "properties": {
      "query": {"description": "Start of the citekeys to find: a key matches when it begins with this text, ASCII letters in either case (`_` and `%` match any one character and any run of characters).", "type": "string"},
      "limit": {"description": "Cap on the number of results (default 50, min 1, max 200).",
                "type": ["integer", "null"], "format": "uint", "minimum": 0, "default": null}
    },
    "required": ["query"]
  })"));
  const json zotero = *tool("cite_sync_zotero").input_schema;
  // A nullable enum cannot list "null" in a `type` array as `limit` does above, because its type
  // lives behind a $ref. It becomes an anyOf of the reference and null, with the description
  // beside it.
  EXPECT_EQ(zotero["properties"]["direction"],
            json::parse(R"({"description": "Defaults to `pull`.",
                            "anyOf": [{"$ref": "#/$defs/ZoteroDirection"}, {"type": "null"}]})"));
  // Three plain strings in braces make a JSON array. A list of pairs that each start with a
  // string, as in the $ref comparisons below, makes an object.
  EXPECT_EQ(zotero["$defs"]["ZoteroDirection"]["enum"], (json{"pull", "push", "both"}));
  // When no argument is required the member is left out, not written as an empty list.
  EXPECT_FALSE(zotero.contains("required"));
  // A definition referred to from inside a definition sits beside it.
  const json finding = *tool("tamrow_register_finding").input_schema;
  EXPECT_EQ(finding["$defs"]["EvidenceCoordArgs"]["properties"]["kind"], (json{{"$ref", "#/$defs/EvidenceCoordKindArg"}}));
  EXPECT_TRUE(finding["$defs"].contains("EvidenceCoordKindArg"));
  // The array's element type also refers to the root's `$defs`, so references resolve from the
  // document root however deep they stand.
  EXPECT_EQ(finding["properties"]["evidence_coords"]["items"], (json{{"$ref", "#/$defs/EvidenceCoordArgs"}}));
  // Records without a description have none, nor does their workspace_root.
  const json crates = *tool("tamrow_rust_list_crates").input_schema;
  EXPECT_FALSE(crates.contains("description"));
  EXPECT_EQ(crates["properties"]["workspace_root"], (json{{"type", "string"}}));
  // An optional free value stays `true` until a description makes it an object.
  EXPECT_EQ(tool("report_feedback").input_schema->at("properties")["context"].contains("description"), true);
  // A list that may be omitted defaults to an empty array, unlike `limit` of cite_search, whose
  // default is null.
  EXPECT_EQ(tool("tamrow_commit_claim").input_schema->at("properties")["evidence"]["default"], json::array());
}

TEST(McpArguments, ReadByTheRecordOrRefusedWithTheReadersMessage) {
  struct Case {
    const char* tool;
    const char* arguments;  // nullptr: no arguments member
    // Empty when the arguments must be accepted, otherwise the exact text of the refusal.
    std::optional<std::string> error;
  };
  // The rows come in contrasting pairs. Null is fine for an optional `limit` or `k` but not for a
  // required string or a plain boolean such as `hybrid`. An unknown field (`kye`, `extra`) is
  // ignored. An integer serves as a weight, but 1.5 does not serve as a page. An NliPair reads
  // from a two-element array or from an object, yet the arguments themselves must be an object, so
  // `[]` is refused.
  const std::vector<Case> cases = {
      {"tamrow_library_list", nullptr, std::nullopt},
      {"tamrow_library_list", R"({"limit": null})", std::nullopt},
      {"tamrow_library_get_entry", nullptr, "missing field `key`"},
      {"tamrow_library_get_entry", R"({"key": null})", "invalid type: null, expected a string"},
      {"tamrow_library_get_entry", R"({"key": "k", "kye": 1})", std::nullopt},
      {"tamrow_library_ocr_blocks", R"({"key": "k", "kind": "table"})",
       "unknown variant `table`, expected one of `text`, `figure`, `equation`"},
      {"tamrow_library_ocr_blocks", R"({"key": "k", "page": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"tamrow_rag_query", R"({"text": "q", "hybrid": null})", "invalid type: null, expected a boolean"},
      {"tamrow_rag_query", R"({"text": "q", "k": null})", std::nullopt},
      {"tamrow_retrieve", R"({"query": "q", "lex_weight": 1})", std::nullopt},
      // Zero written "-0" is a count; a negative one is not.
      {"tamrow_retrieve", R"({"query": "q", "top_k": -0})", std::nullopt},
      {"tamrow_retrieve", R"({"query": "q", "top_k": -1})", "invalid value: integer `-1`, expected usize"},
      {"tamrow_score_nli", R"({"pairs": [["a premise", "a hypothesis"]]})", std::nullopt},
      {"tamrow_score_nli", R"({"pairs": [["only one"]]})", "invalid length 1, expected struct NliPair with 2 elements"},
      {"tamrow_score_nli", R"({"pairs": [{"premise": "a"}]})", "missing field `hypothesis`"},
      {"cite_sync_zotero", R"({"direction": {"push": null}})", std::nullopt},
      {"cite_sync_zotero", R"({"direction": "sideways"})",
       "unknown variant `sideways`, expected one of `pull`, `push`, `both`"},
      {"cite_add", R"({"id": "10.1/x"})", "missing field `id_type`"},
      {"tamrow_register_finding",
       R"({"agent": "a", "explanation": "e", "severity": "info", "evidence_coords": [{"kind": "page", "value": 3}]})",
       "invalid type: integer `3`, expected a string"},
      {"tamrow_embed_text", R"({"texts": ["x"], "extra": 1})", std::nullopt},
      {"tamrow_embed_text", R"([])", "invalid type: sequence, expected struct EmbedTextArgs"},
  };
  for (const auto& c : cases) {
    // The absent case needs its own text, since a null char pointer must not be appended to a
    // std::string.
    SCOPED_TRACE(std::string(c.tool) + " " + (c.arguments ? c.arguments : "<absent>"));
    std::optional<json> args;
    if (c.arguments) args = json::parse(c.arguments);
    // A null pointer means that no arguments were sent, which is not the same as a JSON null. The
    // optional `args` owns the parsed document and outlives the call that reads it.
    auto r = read_arguments(*tool(c.tool).record, args ? &*args : nullptr);
    if (c.error) {
      // Fatal, because the next line reads the error, which exists only when reading failed.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  // Only the given fields come through; a null optional counts as not given.
  const json given = json::parse(R"({"query": "a", "limit": null, "x": 1})");
  auto read = read_arguments(*tool("cite_search").record, &given);
  ASSERT_TRUE(read);
  // The tool's body therefore never sees the null `limit` or the unknown `x`, and may take the
  // presence of a key to mean that a value was given.
  EXPECT_EQ(*read, (json{{"query", "a"}}));
}

TEST(McpCiteAdd, TheVersionArgumentPinsAnArxivIdentifierOrIsRefused) {
  struct Case {
    const char* id;
    // Empty when the caller gave no version, which differs from the empty string: that one is
    // refused as malformed.
    std::optional<std::string> version;
    std::string expected;  // the identifier, or the error message
    bool ok;
  };
  // Without a version the identifier passes through unchanged, whatever its kind. With one, the
  // suffix is replaced and not appended: "2503.10880v3" with "2" gives "2503.10880v2". Surrounding
  // blanks and a capital V are accepted, so " V7 " gives v7, but a sign is not. Zero and a number
  // too large have messages of their own, apart from the one for bad syntax.
  const std::vector<Case> cases = {
      {"10.1/x", std::nullopt, "10.1/x", true},
      {"2503.10880", "v1", "2503.10880v1", true},
      {"2503.10880v3", "2", "2503.10880v2", true},
      {"2503.10880", " V7 ", "2503.10880v7", true},
      {"2503.10880", "v", "unparseable arXiv identifier: version must be `N` or `vN`, got `v`", false},
      {"2503.10880", "+7", "unparseable arXiv identifier: version must be `N` or `vN`, got `+7`", false},
      {"2503.10880", "", "unparseable arXiv identifier: version must be `N` or `vN`, got ``", false},
      {"2503.10880", "0", "unparseable arXiv identifier: arXiv versions are 1-indexed; there is no v0", false},
      {"2503.10880", "99999999999", "unparseable arXiv identifier: version out of range: `99999999999`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.version.value_or("<none>"));
    auto r = cite_add_identifier(c.id, c.version);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, kInvalidParams);
      EXPECT_EQ(r.error().message, c.expected);
      // The three refusal messages share one kind, so a client can recognise a bad version without
      // reading the text.
      EXPECT_EQ(r.error().data, (json{{"kind", "cite_add_bad_version"}}));
    }
  }
  auto doi = cite_add_identifier("10.1/x", "2");
  ASSERT_FALSE(doi);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The rest of the message is left free.
  EXPECT_EQ(doi.error().message.rfind("version applies to arXiv identifiers only: ", 0), 0u) << doi.error().message;
}

TEST(McpErrors, LibraryErrorsMapToTheCallersFaultOrTheServers) {
  auto nf = cite_error_to_mcp_error(cite::CiteError{cite::cite_error::EntryNotFound{"doe2024"}});
  EXPECT_EQ(nf.code, kInvalidParams);
  EXPECT_EQ(nf.message, "entry not found: doe2024");
  // Compared as written text, not as a json value, so the member order is checked too: `key` comes
  // before `kind`.
  EXPECT_EQ(tamrow::json::write(*nf.data), R"({"key":"doe2024","kind":"cite_entry_not_found"})");
  auto bad = cite_error_to_mcp_error(cite::CiteError{cite::cite_error::InvalidCitekey{"key `a/b` contains `/`"}});
  EXPECT_EQ(bad.code, kInvalidParams);
  EXPECT_EQ(bad.message, "key `a/b` contains `/`");
  EXPECT_EQ(bad.data, (json{{"kind", "cite_invalid_citekey"}}));
  // Held in a variable so that the expected message comes from the error itself and its wording is
  // not repeated here.
  const cite::CiteError locked{cite::cite_error::LibraryLocked{}};
  auto l = cite_error_to_mcp_error(locked);
  // A locked library is no fault in the arguments, so it gets the internal code and the general
  // kind.
  EXPECT_EQ(l.code, kInternalError);
  EXPECT_EQ(l.message, locked.message());
  EXPECT_EQ(l.data, (json{{"kind", "cite_internal"}}));

  auto ok = json_tool_result(json{{"b", 0.5}, {"a", nullptr}});
  ASSERT_TRUE(ok);
  // The result's text is compact JSON with its keys in order, and a null member is written out,
  // not dropped.
  EXPECT_EQ(ok->text, R"({"a":null,"b":0.5})");
  EXPECT_FALSE(ok->is_error);
}

// An engine error reaches the agent with its display text; the kind says
// whose fault it was.
TEST(McpErrors, EngineErrorsMapToNotFoundBadRequestOrInternal) {
  namespace ee = engine_error;
  struct Case {
    EngineError error;
    int code;
    std::string message;
    std::string kind;
  };
  // The caller's faults share the code kInvalidParams, so only the kind separates "not found" from
  // "bad request". The message is the error's full display text with its prefix: Claims holding
  // "no evidence for c1" reads "claims: no evidence for c1". Failures of input and output, the
  // worker, retrieval, the indexer and a backend that is not configured count as internal.
  const std::vector<Case> cases = {
      {{ee::UnknownWorkspace{"01HZY0A7K6C9W2N3P4Q5R6S7TA"}}, kInvalidParams,
       "workspace not found: 01HZY0A7K6C9W2N3P4Q5R6S7TA", "engine_not_found"},
      {{ee::UnknownDocument{"doc-1"}}, kInvalidParams, "document not found: doc-1", "engine_not_found"},
      {{ee::UnknownSpan{"span-9"}}, kInvalidParams, "span not found: span-9", "engine_not_found"},
      {EngineError::bad_request("`top_k` must be at least 1"), kInvalidParams, "bad request: `top_k` must be at least 1",
       "engine_bad_request"},
      {{ee::Claims{"no evidence for c1"}}, kInvalidParams, "claims: no evidence for c1", "engine_bad_request"},
      {EngineError::io("permission denied"), kInternalError, "io: permission denied", "engine_internal"},
      {{ee::Ml{ml::WorkerError::protocol("bad line")}}, kInternalError, "ml worker: protocol violation: bad line",
       "engine_internal"},
      {EngineError::retrieval("index gone"), kInternalError, "retrieval: index gone", "engine_internal"},
      {{ee::Indexer{"no crate"}}, kInternalError, "indexer: no crate", "engine_internal"},
      {{ee::NotImplemented{"legibility backend `x` is not configured in this deployment"}}, kInternalError,
       "not implemented: legibility backend `x` is not configured in this deployment", "engine_internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const McpError e = engine_error_to_mcp_error(c.error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.data, (json{{"kind", c.kind}}));
    // Checks the object as a client receives it: code, message and data, and nothing more.
    EXPECT_EQ(e.to_json(), (json{{"code", c.code}, {"message", c.message}, {"data", {{"kind", c.kind}}}}));
  }
}

// ---- the task store ----------------------------------------------------------

struct TaskClock {
  // Time moves only when a test calls advance(), so expiry can be checked to the millisecond
  // without sleeping.
  time::ManualClock clock{time::UtcTime::from_sys(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1})};
  // Must stay below the clock: members are initialised in the order of declaration, and the store
  // is built from the clock.
  TaskStore store{clock};
};

TEST(McpTasks, AFinishedResultIsKeptUntilReadOrUntilItsTimeToLivePasses) {
  TaskClock t;
  // Three cases of time to live: an empty optional integer is an explicit null and never expires,
  // 1000 expires after a second, and std::nullopt means none was given, so the default applies.
  auto kept = t.store.start(std::optional<std::int64_t>(), nullptr);  // ttl null
  auto expiring = t.store.start(std::optional<std::int64_t>(1000), nullptr);
  auto defaulted = t.store.start(std::nullopt, nullptr);
  EXPECT_EQ(defaulted.ttl_ms, TaskStore::kDefaultTtlMs);
  EXPECT_EQ(t.store.list_running().size(), 3u);
  // Each result carries its own task's id as text, so the read further down can prove that it got
  // the right one.
  for (const auto& id : {kept.id, expiring.id, defaulted.id}) t.store.finish(id, ToolResult{id, false});
  // A finished task leaves the running list at once, but get() still finds it until it is read or
  // expires.
  EXPECT_EQ(t.store.list_running().size(), 0u);
  EXPECT_EQ(t.store.get(expiring.id)->status, TaskStatus::Completed);

  // The limit is exact: with 1000 ms the task is still there at 999 and gone at 1000.
  t.clock.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(t.store.get(expiring.id));
  t.clock.advance(std::chrono::milliseconds(1));
  // An expired task is reported just like one that never existed.
  EXPECT_EQ(t.store.get(expiring.id).error().code, kTaskNotFound);
  EXPECT_EQ(t.store.take_result(expiring.id).error().message, "task not found: " + expiring.id);

  // A year is far beyond the default time to live, so only the task started with a null one can
  // still be there.
  t.clock.advance(std::chrono::hours(24 * 365));
  auto r = t.store.take_result(kept.id);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<ToolResult>(*r).text, kept.id);
  // Taking a result removes the task, so the second attempt fails.
  EXPECT_FALSE(t.store.take_result(kept.id));
  EXPECT_FALSE(t.store.get(defaulted.id));  // its hour has long passed
}

TEST(McpTasks, IdsAreMintedUniqueAndAToolErrorReadsAsFailed) {
  TaskClock t;
  std::set<std::string> ids;
  // The clock stands still during the loop, so ids that rested on the time alone would collide.
  for (int i = 0; i < 200; ++i) ids.insert(t.store.start(std::nullopt, nullptr).id);
  EXPECT_EQ(ids.size(), 200u);
  auto failing = t.store.start(std::nullopt, nullptr);
  t.store.finish(failing.id, McpError{kInternalError, "boom", {}});
  EXPECT_EQ(t.store.get(failing.id)->status, TaskStatus::Failed);
  // A finished task that has not been read is still known, so cancelling it is an invalid request
  // and not "task not found".
  EXPECT_EQ(t.store.cancel(failing.id).error().code, kInvalidRequest);
}

TEST(McpTasks, ResultWaitsForTheCallAndCancellingWakesIt) {
  TaskClock t;
  // Shared between the store and the running call: cancel() sets it, and the call can look at it
  // to stop early.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto task = t.store.start(std::nullopt, flag);
  // Runs on a second thread because take_result blocks while the task is running. The test holds
  // in either order: if cancel() gets there first, take_result finds the cancellation already
  // stored.
  auto waiting = std::async(std::launch::async, [&] { return t.store.take_result(task.id); });
  auto cancelled = t.store.cancel(task.id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, TaskStatus::Cancelled);
  EXPECT_TRUE(flag->load());
  auto outcome = waiting.get();
  ASSERT_TRUE(outcome);
  // Taking the result succeeds even though the call did not: the cancellation is the stored
  // outcome, held as an ExecutionError.
  EXPECT_EQ(std::get<ExecutionError>(*outcome).message, "Operation cancelled");
  // The call's late outcome finds no task to land in.
  t.store.finish(task.id, ToolResult{"late", false});
  EXPECT_FALSE(t.store.get(task.id));
}

// ---- dispatch through a connection ---------------------------------------------

// A server whose one tool blocks until released, beside the real registry.
struct GatedServer {
  // Guards `open`, which the test thread sets and the threads running the tool read.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::shared_ptr<McpServer> server = std::make_shared<McpServer>();

  GatedServer() {
    // Static because the tool keeps a plain pointer to its record, which must stay valid as long
    // as the registry does.
    static const RecordSpec empty{"EmptyArgs", std::nullopt, {}, {}};
    ToolRegistry r = build_tool_registry();
    ToolDef gate;
    gate.name = "gate";
    gate.description = "waits";
    gate.record = &empty;
    // Lets the gate be called with a `task` member, which the limits test below needs.
    gate.task_optional = true;
    gate.input_schema = std::make_shared<const json>(schema_document(empty));
    // Captures `this`, so the GatedServer must outlive every call to the tool. The tests declare
    // it before the connection or the serving thread for that reason.
    gate.body = [this](const McpServer&, const json&, const CallContext&) -> ToolOutcome {
      std::unique_lock lock(mu);
      // The predicate covers spurious wake-ups and also a release() that came before the wait
      // began, whose notification would otherwise be lost.
      cv.wait(lock, [this] { return open; });
      return ToolResult{"opened", false};
    };
    r.add(std::move(gate));
    // The registry becomes const here, so the gate has to be added before this line.
    server->tools = std::make_shared<const ToolRegistry>(std::move(r));
    server->tasks = std::make_shared<TaskStore>();
  }
  // Opens the gate for good: calls waiting now wake up, and later ones return at once. It notifies
  // all waiters because a task and a direct call may be waiting together.
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(McpConnection, AnswersAPingWhileACallWaitsAndRefusesAReusedRequestId) {
  GatedServer g;
  // These three are declared outside the connection's block, because its callback uses them until
  // the connection is gone.
  std::mutex out_mu;
  std::condition_variable out_cv;
  std::vector<json> out;
  {
    Connection conn(g.server, [&](std::string_view line) {
      // Replies may come from different threads, so the callback locks before it appends.
      std::lock_guard lock(out_mu);
      out.push_back(json::parse(line));
      out_cv.notify_all();
    });
    auto wait_for = [&](std::size_t n) {
      std::unique_lock lock(out_mu);
      out_cv.wait(lock, [&] { return out.size() >= n; });
    };
    // This call stays at the gate, which keeps the number 1 in use as a request id.
    conn.on_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"gate"}})");
    conn.on_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // The string "1" and the number 1 are different ids, so this ping is answered where the one
    // before it is refused.
    conn.on_line(R"({"jsonrpc":"2.0","id":"1","method":"ping"})");
    // The gate is still shut, so two replies can arrive only if the waiting call does not hold up
    // the connection.
    wait_for(2);
    {
      std::lock_guard lock(out_mu);
      EXPECT_EQ(out[0]["error"]["code"], kInvalidRequest) << out[0].dump();
      EXPECT_EQ(out[1]["id"], "1");
      EXPECT_EQ(out[1]["result"], json::object());
    }
    g.release();
    wait_for(3);
    // Waits for the outstanding work, so that `out` no longer changes and can be read below
    // without the lock.
    conn.drain();
  }
  EXPECT_EQ(out[2]["id"], 1);
  EXPECT_EQ(out[2]["result"]["content"][0]["text"], "opened");
}

}  // namespace
}  // namespace tamrow::daemon::mcp

namespace tamrow::daemon::mcp {
namespace {

TEST(McpServe, ALineLongerThanTheLimitIsAnsweredAndDroppedAndServingGoesOn) {
  GatedServer g;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Serving blocks until its input ends, so it gets a thread of its own. The last argument is the
  // line limit in bytes.
  auto served = std::async(std::launch::async, [&] { return serve_mcp(g.server, in[0], out[1], 1024); });
  // Blanks between JSON tokens are legal, so the padded ping is valid apart from its length, and
  // only the limit can be the reason for refusing it.
  const std::string big(5000, ' ');  // over the limit within one read and across reads
  const std::string input = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})") + "\n" +
                            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"" + big + "}\n" +
                            R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n";
  // In two writes, so the long line may also arrive split across reads.
  const std::size_t cut = input.find(big) + 2000;
  ASSERT_EQ(::write(in[1], input.data(), cut), static_cast<ssize_t>(cut));
  ASSERT_EQ(::write(in[1], input.data() + cut, input.size() - cut), static_cast<ssize_t>(input.size() - cut));
  ::close(in[1]);
  // Returns once the server meets the end of its input, which the closing of in[1] brings about.
  // The replies wait in the pipe meanwhile, so they have to stay smaller than its buffer.
  auto status = served.get();
  ::close(in[0]);
  ::close(out[1]);
  // An overlong line is answered with an error but does not make serving itself fail.
  EXPECT_TRUE(status) << status.error().message();
  std::string text;
  char buf[4096];
  // The loop ends because both the server and this test are done with out[1]: while a write end
  // stayed open, read() would block instead of returning 0.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  std::vector<json> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(json::parse(text.substr(start, nl - start)));
  // One reply for each line sent: the long one is answered once, not once for each piece read.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[1]["error"]["code"], kParseError);
  EXPECT_EQ(lines[1]["error"]["message"], "Parse error: a message is longer than 1024 bytes");
  EXPECT_EQ(lines[2]["id"], 3);
}

}  // namespace
}  // namespace tamrow::daemon::mcp

namespace tamrow::daemon::mcp {
namespace {

TEST(McpConnection, RequestsAndTasksBeyondTheLimitsAreRefusedNotQueued) {
  GatedServer g;
  std::mutex out_mu;
  std::condition_variable out_cv;
  std::vector<json> out;
  // Waits for the reply with a given id, not for a number of replies, because calls that overlap
  // may be answered in any order.
  auto reply_to = [&](const json& id) {
    std::unique_lock lock(out_mu);
    // Null stands for "not seen yet"; a real reply is an object, so the two cannot be confused.
    json found;
    out_cv.wait(lock, [&] {
      for (const auto& m : out)
        if (m["id"] == id) found = m;
      return !found.is_null();
    });
    return found;
  };
  {
    Connection conn(
        g.server,
        [&](std::string_view line) {
          std::lock_guard lock(out_mu);
          out.push_back(json::parse(line));
          out_cv.notify_all();
        },
        ConnectionLimits{.max_requests = 1, .max_tasks = 1});
    // One gated task fills the task places.
    conn.on_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"gate","task":{}}})");
    // The reply to a task call comes at once, while the task itself is still at the gate and keeps
    // its place.
    EXPECT_EQ(reply_to(2)["result"]["task"]["status"], "working");
    conn.on_line(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"gate","task":{}}})");
    auto no_task = reply_to(4);
    // This call is refused for want of a task place, not a request place: a running task does not
    // count against max_requests, which is also 1 here.
    EXPECT_EQ(no_task["error"]["message"], "failed to enqueue task: 1 tasks are running already") << no_task.dump();
    // One gated direct call fills the request places.
    conn.on_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"gate"}})");
    conn.on_line(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    auto busy = reply_to(3);
    EXPECT_EQ(busy["error"]["code"], kInternalError) << busy.dump();
    // Only the beginning is compared, up to the number of requests that hold places.
    EXPECT_EQ(busy["error"]["message"].get<std::string>().rfind("server busy: 1 requests", 0), 0u) << busy.dump();
    // Wakes both the task and the direct call, which wait at the same gate.
    g.release();
    EXPECT_EQ(reply_to(1)["result"]["content"][0]["text"], "opened");
    // Sent as soon as reply 1 has been seen, so the call must have given back its request place by
    // then, or this ping would be refused as busy.
    conn.on_line(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
    EXPECT_EQ(reply_to(5)["result"], json::object());
    conn.drain();
  }
}

}  // namespace
}  // namespace tamrow::daemon::mcp
