// The tools over a Rust code store, driven by the official MCP TypeScript
// SDK client on `tamrow-daemon --mcp`: a store written by hand under the
// data root, a library with entries, and a fake ML worker (a word-bag
// embedder behind a fake `uv`) as the daemon's embedder. Skipped, saying
// why, when node or the SDK (scripts/setup.d/mcp-sdk) is not installed.

#include "base/files.hpp"
#include "base/process.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/semantic.hpp"
#include "rust-indexer/store.hpp"
#include "rust-indexer/support.hpp"
#include "support/fake_exe.hpp"
#include "support/harness.hpp"
#include "support/library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tamrow::testing {
namespace {

using nlohmann::json;
namespace sfs = std::filesystem;
namespace ri = rust_indexer;

// Picks one candidate folder and then checks it. A non-empty TAMROW_MCP_SDK_DIR wins, then an
// absolute XDG_CACHE_HOME, then HOME. The folder counts only if the SDK's package.json is under
// it. An empty result makes the fixture skip its tests rather than fail them.
std::optional<sfs::path> sdk_dir() {
  sfs::path dir;
  if (const char* d = std::getenv("TAMROW_MCP_SDK_DIR"); d && *d) {
    dir = d;
  } else {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CACHE_HOME is passed over, as the XDG base directory rules require absolute
    // paths. With XDG_CACHE_HOME=cache and HOME=/home/u the folder becomes
    // /home/u/.cache/tamrow/mcp-sdk.
    if (xdg && *xdg == '/') dir = sfs::path(xdg) / "tamrow" / "mcp-sdk";
    else if (home && *home) dir = sfs::path(home) / ".cache" / "tamrow" / "mcp-sdk";
    else return std::nullopt;
  }
  // The first candidate is final: an override that points at a folder without the package gives no
  // result, and the cache folders are not tried after it.
  if (!sfs::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) return std::nullopt;
  return dir;
}

// Embeds each text as a bag of its lower-cased words, hashed into the
// vector's places and normalised, so a query shares its nearest item with
// the item whose text shares its words. Each request's number of texts is
// appended to $EMBED_LOG; $DIM_FILE, when present, gives another length.
constexpr const char* kWordBagWorker = R"(#!/usr/bin/env python3
import json, math, os, re, sys
def vec(text, dim):
    v = [0.0] * dim
    for w in re.findall(r"[a-z0-9]+", text.lower()):
        v[sum(ord(c) * (i + 1) for i, c in enumerate(w)) % dim] += 1.0
    n = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / n for x in v]
for line in sys.stdin:
    req = json.loads(line)
    texts = req["params"].get("texts", [])
    dim = 384
    if os.path.exists(os.environ["DIM_FILE"]):
        dim = int(open(os.environ["DIM_FILE"]).read())
    with open(os.environ["EMBED_LOG"], "a") as log:
        log.write("%d\n" % len(texts))
    result = {"embeddings": [vec(t, dim) for t in texts], "model": "fixture-embedder", "dim": dim}
    print(json.dumps({"id": req["id"], "result": result}), flush=True)
)";

// Holds one data root and one workspace root for a whole test. A test writes a store at `paths_`,
// passes a list of calls to `run` and reads the answers by label. Every `run` starts a new node
// process over the same folders, so stores, library entries and the embedding log carry over from
// one `run` to the next within a test.
class RustToolsTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and also keeps the test body from running. Bodies and helpers
  // may therefore dereference `node_` and `sdk_` without checking them.
  void SetUp() override {
    node_ = proc::find_program_on_path("node", std::getenv("PATH") ? std::getenv("PATH") : "");
    if (!node_) GTEST_SKIP() << "node is not installed; the MCP SDK client test needs it";
    sdk_ = sdk_dir();
    if (!sdk_) GTEST_SKIP() << "the MCP TypeScript SDK is not installed; run scripts/setup.d/mcp-sdk";
    root_ = work_.path() / "crate-root";
    sfs::create_directories(root_);
    // The store's place is derived from the data root and the workspace root together. A test that
    // replaces `root_` must compute `paths_` again, or the tools would be asked about one store
    // while the test looks at another.
    paths_ = ri::code_store_paths(h_.root(), root_);
    // The hand-written stores are opened straight at `paths_`, without the index command running
    // first, so their folder has to exist already.
    sfs::create_directories(paths_.dir);
    // The script is only reached through TAMROW_UV_BIN, which `run` sets to this path.
    uv_ = bin_.add("uv", kWordBagWorker);
  }

  // Runs the calls on one daemon session; the answers by label.
  json run(const json& calls) {
    // The environment travels to the client script as a JSON object, so the harness's KEY=VALUE
    // strings are taken apart here. EMBED_LOG and DIM_FILE are read by the word-bag worker, which
    // needs both variables to be set even when the DIM_FILE file itself does not exist.
    json env = json::object();
    for (const auto& kv : h_.environment(HarnessRun{.env = {{"TAMROW_UV_BIN", uv_.string()},
                                                            {"TAMROW_EMBEDDER", "none"},
                                                            {"EMBED_LOG", embed_log().string()},
                                                            {"DIM_FILE", (work_.path() / "dim").string()}}})) {
      // Splits at the first `=` only, so `A=b=c` gives the key `A` and the value `b=c`. Every
      // string must hold at least one `=`.
      const auto eq = kv.find('=');
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    const json settings = {{"sdk_dir", sdk_->string()},
                           {"daemon", Harness::daemon_binary().string()},
                           {"env", env},
                           {"calls", calls}};
    const auto settings_path = work_.path() / "settings.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before node is started on it. A later `run` in the same test overwrites it.
    std::ofstream(settings_path) << settings.dump();
    proc::RunOptions run;
    run.argv = {node_->string(), std::string(TAMROW_SOURCE_DIR) + "/tests/daemon/mcp/sdk_calls.cjs",
                settings_path.string()};
    // The limit covers the whole script with all its calls, not a single call.
    run.timeout = std::chrono::seconds(120);
    auto ran = proc::run(run);
    // The text after `<<` is evaluated only when the expectation fails, so `ran.error()` is not
    // touched on a successful run.
    EXPECT_TRUE(ran) << ran.error().message();
    if (!ran) return json();
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    // With exceptions turned off, output that is not JSON becomes a discarded value. The next
    // expectation can then show the raw output and the error stream instead of a bare parse
    // exception.
    auto out = json::parse(ran->out, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << ran->out << ran->err;
    EXPECT_FALSE(out.contains("error")) << out.dump();
    return out;
  }

  // A successful answer's JSON.
  static json reply(const json& answer) {
    // A tool's result arrives as a string that itself holds JSON, hence the second parse below. An
    // answer with `code`, `message` and `data` in place of `text` is a protocol error; tests that
    // expect one read it directly and do not come through here.
    EXPECT_TRUE(answer.contains("text")) << answer.dump();
    if (!answer.contains("text")) return json();
    EXPECT_FALSE(answer["isError"].get<bool>());
    return json::parse(answer["text"].get<std::string>());
  }

  // The label becomes the key of the answer in what `run` returns, so labels within one list must
  // differ. This helper always writes `arguments`; a call without them has to be built by hand.
  json call(std::string label, std::string name, json args) {
    return {{"label", std::move(label)}, {"name", std::move(name)}, {"arguments", std::move(args)}};
  }
  // Works on a copy, so the caller's arguments stay as they were. `with_root({})` starts from a
  // null value, which the first `operator[]` turns into an object.
  json with_root(json args) {
    args["workspace_root"] = root_.string();
    return args;
  }

  // The same path is given to the worker as EMBED_LOG and read back by `embed_requests`, so the
  // two cannot drift apart.
  sfs::path embed_log() const { return work_.path() / "embed.log"; }
  // The number of texts of each embedding request so far (the daemon's
  // start asks for an empty list, which is left out).
  std::vector<int> embed_requests() const {
    // A log that does not exist yet reads as no requests. The worker opens it for appending, so
    // the numbers of earlier `run` calls in the same test come first and later ones are found by
    // their position.
    std::ifstream in(embed_log());
    std::vector<int> out;
    for (int n; in >> n;)
      if (n != 0) out.push_back(n);
    return out;
  }

  // Its root is the data root shared by the index command, the daemon and the library files that
  // the tests write.
  Harness h_;
  FakeBin bin_;
  // Holds the workspace root, settings.json, the embedding log and the `dim` file, all outside the
  // data root's own layout.
  TempDir work_;
  // What `with_root` sends as `workspace_root`; the answers are expected to repeat this exact
  // string.
  sfs::path root_;
  ri::CodeStorePaths paths_;
  sfs::path uv_;
  std::optional<sfs::path> node_;
  std::optional<sfs::path> sdk_;
};

// Sends three calls for each of the seven tools in one session, 21 in all: a workspace that was
// never indexed, no arguments at all, and a store whose sidecar is absent. Labels are the tool's
// name plus a suffix, so the checking loop can find each answer again.
TEST_F(RustToolsTest, ErrorsOfEveryToolComeBackWithTheirKinds) {
  // Each tool is given the other arguments it takes, so that the workspace is what the error
  // speaks about. Without `name`, for example, a symbol search could fail on that field first.
  const std::vector<std::pair<std::string, json>> tools = {
      {"tamrow_rust_stats", json::object()},
      {"tamrow_rust_list_crates", json::object()},
      {"tamrow_rust_cites", {{"target", ""}}},
      {"tamrow_rust_find_symbol", {{"name", ""}}},
      {"tamrow_rust_find_impls", {{"target", ""}}},
      {"tamrow_rust_find_references", {{"target", ""}}},
      {"tamrow_rust_semantic_search", {{"query", "q"}}},
  };
  // This folder is never created, and the last check makes sure that asking about it did not
  // create a store folder for it either.
  const sfs::path never = work_.path() / "never-indexed";
  json calls = json::array();
  for (const auto& [name, args] : tools) {
    json a = args;
    a["workspace_root"] = never.string();
    calls.push_back(call(name + "/never", name, a));
    // Built without `call`, because the `arguments` key itself must be absent.
    calls.push_back({{"label", name + "/bare"}, {"name", name}});
    calls.push_back(call(name + "/no-sidecar", name, with_root(args)));
  }
  // A store without its sidecar.
  { ri::create_or_open_graph(paths_.store).value(); }
  // The store opened above is closed by now; only the store file without a sidecar is left for the
  // daemon to find.
  const json out = run(calls);
  for (const auto& [name, args] : tools) {
    SCOPED_TRACE(name);
    const json& never_answer = out[name + "/never"];
    // -32602 is JSON-RPC's code for invalid parameters. The SDK client puts `MCP error -32602: `
    // in front of the server's text, which is why the expected messages begin that way.
    EXPECT_EQ(never_answer["code"], -32602);
    EXPECT_EQ(never_answer["data"], (json{{"kind", "rust_no_index"}}));
    EXPECT_EQ(never_answer["message"], "MCP error -32602: no index found for workspace at " + never.string() +
                                           "; run `tamrow rust index " + never.string() + "` first");
    EXPECT_EQ(out[name + "/bare"]["message"],
              "MCP error -32602: failed to deserialize parameters: missing field `workspace_root`");
    // Arguments that do not deserialise fail before a tool has anything to say about a store, so
    // the error carries no `kind`.
    EXPECT_FALSE(out[name + "/bare"].contains("data"));
    EXPECT_EQ(out[name + "/no-sidecar"]["code"], -32602);
    EXPECT_EQ(out[name + "/no-sidecar"]["data"], (json{{"kind", "rust_corrupt_index"}}));
  }
  EXPECT_FALSE(sfs::exists(ri::code_store_paths(h_.root(), never).dir)) << "a failed call creates nothing";
}

// Stats, crates, cites, symbols, impls and references on one store.
TEST_F(RustToolsTest, TheStructuralToolsAnswerFromTheStore) {
  using namespace ri;
  // The ids are kept as strings outside the block because the store is closed at its end, before
  // the daemon opens the same files.
  std::string impl_id, anon_impl_id, referrer_id;
  {
    rust::HandStore s(paths_.store, paths_.sidecar);
    // The crates are added as b, a, a while the answer lists a, a, b, so the order of insertion is
    // not what comes back. The third has no version, which is answered as an empty string.
    s.add(kind::crate_, {{"name", "b"}, {"version", "0.2.0"}, {"manifest_path", "/b/Cargo.toml"}});
    s.add(kind::crate_, {{"name", "a"}, {"version", "1.0.0"}, {"manifest_path", "/a1/Cargo.toml"}});
    s.add(kind::crate_, {{"name", "a"}, {"manifest_path", "/a2/Cargo.toml"}});
    const auto parser = s.item(kind::struct_, "Parser", "src/parse.rs", 10);
    const auto parse_par = s.item(kind::fn, "parse_Par", "src/parse.rs", 40);
    const auto lower = s.item(kind::fn, "parser", "src/parse.rs", 50);
    s.item(kind::macro, "parse_Par", "src/macros.rs", 3);
    // A kind outside the known ones. It raises `total_nodes` to 13 while the counts by kind add up
    // to 12, and its name contains `Par` yet must not show up in the symbol search.
    s.add("tamrow.code.unknown_thing", {{"name", "Parsing"}});
    const auto impl = s.item(kind::impl, "impl Display for Parser", "src/parse.rs", 20);
    impl_id = impl.to_string();
    const auto anon = s.add(kind::impl, {{"span", {{"file", "src/x.rs"}, {"begin", {7, 0}}}}});
    anon_impl_id = anon.to_string();
    // The two edge kinds link impls and types in opposite directions. The named impl is reachable
    // through both, the unnamed one only through `has_impl`. An edge with two targets still counts
    // as one edge in the statistics.
    s.edge(kind::impls_for, impl, {parser});
    s.edge(kind::has_impl, parser, {impl, anon});
    // One item referencing two targets named Parser, with a reference to
    // ParserKind collected between them.
    const auto kind_enum = s.item(kind::enum_, "ParserKind", "src/parse.rs", 60);
    const auto other_parser = s.item(kind::trait, "Parser", "src/other.rs", 5);
    const auto referrer = s.item(kind::fn, "run", "src/main.rs", 2);
    referrer_id = referrer.to_string();
    s.edge(kind::references, referrer, {parser});
    s.edge(kind::references, referrer, {lower});
    s.edge(kind::references, referrer, {kind_enum});
    s.edge(kind::references, referrer, {other_parser});
    // Citations: an entry with a title, one without, a missing one and a
    // key that would leave the library.
    s.edge(kind::cites, parser, {parser}, {{"cite_key", "doe2024"}});
    // A citation is an edge from an item to itself, and the key lives in the edge's attributes.
    // This key has a library entry with an empty title, so it must come back as resolved with a
    // null title.
    s.edge(kind::cites, parse_par, {parse_par}, {{"cite_key", "notitle"}});
    s.edge(kind::cites, lower, {lower}, {{"cite_key", "missing"}});
    s.edge(kind::cites, referrer, {referrer}, {{"cite_key", "../secret"}});
  }
  const auto library = h_.root() / "library";
  sfs::create_directories(library / "entries");
  std::ofstream(library / "entries" / "doe2024.toml")
      << fixture_entry_toml(FixtureEntry{.key = "doe2024", .title = "Fast multiplication"});
  std::ofstream(library / "entries" / "notitle.toml") << fixture_entry_toml(FixtureEntry{.key = "notitle", .title = ""});
  std::ofstream(work_.path() / "secret.toml") << fixture_entry_toml(FixtureEntry{.key = "secret", .title = "Leaked"});

  const json out = run(json::array({
      call("stats", "tamrow_rust_stats", with_root({})),
      call("crates", "tamrow_rust_list_crates", with_root({})),
      call("cites_all", "tamrow_rust_cites", with_root({{"target", ""}})),
      call("cites_par", "tamrow_rust_cites", with_root({{"target", "Par"}})),
      call("sym_par", "tamrow_rust_find_symbol", with_root({{"name", "Par"}})),
      call("sym_fn", "tamrow_rust_find_symbol", with_root({{"name", "Par"}, {"kind", "fn"}})),
      call("sym_function", "tamrow_rust_find_symbol", with_root({{"name", "Par"}, {"kind", "function"}})),
      call("sym_full", "tamrow_rust_find_symbol", with_root({{"name", "Par"}, {"kind", "tamrow.code.fn"}})),
      call("sym_widget", "tamrow_rust_find_symbol", with_root({{"name", "Par"}, {"kind", "widget"}})),
      call("impls", "tamrow_rust_find_impls", with_root({{"target", "Parser"}})),
      call("refs", "tamrow_rust_find_references", with_root({{"target", "arser"}})),
      call("refs_none", "tamrow_rust_find_references", with_root({{"target", "zzz"}})),
  }));

  const json stats = reply(out["stats"]);
  EXPECT_EQ(stats["workspace_root"], root_.string());
  EXPECT_EQ(stats["store_path"], paths_.store.string());
  // Three crates, nine other code items and the one node of an unknown kind make 13.
  EXPECT_EQ(stats["total_nodes"], 13) << stats;
  EXPECT_EQ(stats["nodes_by_kind"],
            (json{{"tamrow.code.crate", 3}, {"tamrow.code.enum", 1}, {"tamrow.code.fn", 3}, {"tamrow.code.impl", 2}, {"tamrow.code.macro", 1},
                  {"tamrow.code.struct", 1}, {"tamrow.code.trait", 1}}))
      << "kinds without nodes and kinds outside the code kinds are left out";
  // Four references, four citations, one `impls_for` and one `has_impl` make 10.
  EXPECT_EQ(stats["total_edges"], 10);
  EXPECT_EQ(stats["edges_by_kind"],
            (json{{"tamrow.code.cites", 4}, {"tamrow.code.has_impl", 1}, {"tamrow.code.impls_for", 1},
                  {"tamrow.code.references", 4}}));

  // Compares the raw text, because parsing into `json` would sort the keys and hide the field
  // order. The crate from /a1 precedes the one from /a2 although the latter's empty version would
  // sort first.
  EXPECT_EQ(out["crates"]["text"],
            R"([{"name":"a","version":"1.0.0","manifest_path":"/a1/Cargo.toml"},)"
            R"({"name":"a","version":"","manifest_path":"/a2/Cargo.toml"},)"
            R"({"name":"b","version":"0.2.0","manifest_path":"/b/Cargo.toml"}])");

  const json cites = reply(out["cites_all"]);
  ASSERT_EQ(cites.size(), 4u) << cites;
  std::vector<std::string> order;
  for (const auto& r : cites) order.push_back(r["citing"]["name"].get<std::string>() + "/" + r["cite_key"].get<std::string>());
  // The rows agree with byte order of the names: capitals come before small letters, and in
  // `parse_Par` against `parser` the `_` (0x5F) comes before `r` (0x72).
  EXPECT_EQ(order, (std::vector<std::string>{"Parser/doe2024", "parse_Par/notitle", "parser/missing", "run/../secret"}));
  EXPECT_EQ(cites[0]["resolved"], true);
  EXPECT_EQ(cites[0]["title"], "Fast multiplication");
  EXPECT_EQ(cites[0]["citing"], (json{{"file", "src/parse.rs"}, {"kind", "tamrow.code.struct"}, {"line", 10}, {"name", "Parser"}}));
  EXPECT_EQ(cites[1]["resolved"], true);
  EXPECT_EQ(cites[1]["title"], nullptr);
  EXPECT_EQ(cites[2]["resolved"], false);
  EXPECT_EQ(cites[2]["title"], nullptr);
  EXPECT_EQ(cites[3]["resolved"], false) << "a key that leaves the library opens nothing";
  EXPECT_EQ(cites[3]["title"], nullptr);
  EXPECT_EQ(reply(out["cites_par"]).size(), 2u) << "Par matches Parser and parse_Par, not parser";

  std::vector<std::string> names;
  for (const auto& r : reply(out["sym_par"])) names.push_back(r["name"].get<std::string>() + " " + r["kind"].get<std::string>());
  // Rows run by name in byte order, then by kind: the struct Parser before the trait, the fn
  // parse_Par before the macro. The match is a substring, so the impl is found through the
  // `Parser` inside its name.
  EXPECT_EQ(names, (std::vector<std::string>{"Parser tamrow.code.struct", "Parser tamrow.code.trait",
                                             "ParserKind tamrow.code.enum", "impl Display for Parser tamrow.code.impl",
                                             "parse_Par tamrow.code.fn", "parse_Par tamrow.code.macro"}));
  EXPECT_EQ(reply(out["sym_fn"]).size(), 1u);
  // `function` and the full kind name are other spellings of `fn`, so the three answers must be
  // the same text.
  EXPECT_EQ(out["sym_function"]["text"], out["sym_fn"]["text"]);
  EXPECT_EQ(out["sym_full"]["text"], out["sym_fn"]["text"]);
  // An unknown kind is an error in this tool, while semantic search answers an empty list for the
  // same word.
  EXPECT_EQ(out["sym_widget"]["code"], -32603);
  EXPECT_EQ(out["sym_widget"]["data"], (json{{"kind", "rust_query_internal"}}));
  EXPECT_NE(out["sym_widget"]["message"].get<std::string>().find("invalid schema kind"), std::string::npos)
      << out["sym_widget"];

  // The named impl is found through both of its edges: one row.
  EXPECT_EQ(out["impls"]["text"],
            R"([{"impl_id":")" + anon_impl_id + R"x(","impl_name":"(impl)","impl_file":"src/x.rs","impl_line":7,"target_name":"Parser"},)x"
            R"({"impl_id":")" + impl_id + R"(","impl_name":"impl Display for Parser","impl_file":"src/parse.rs","impl_line":20,"target_name":"Parser"}])");

  // `run` references two nodes named Parser: one row per target name.
  const json refs = reply(out["refs"]);
  // Four reference edges end in names containing `arser`, and the two that end in a `Parser` fold
  // into one row, which leaves three.
  ASSERT_EQ(refs.size(), 3u) << refs;
  EXPECT_EQ(refs[0]["target_name"], "Parser");
  EXPECT_EQ(refs[0]["referencing_id"], referrer_id);
  EXPECT_EQ(refs[0]["referencing_kind"], "tamrow.code.fn");
  EXPECT_EQ(refs[1]["target_name"], "ParserKind");
  EXPECT_EQ(refs[2]["target_name"], "parser");
  EXPECT_EQ(out["refs_none"]["text"], "[]");
}

// Semantic search: items embedded from their location, signature and
// documentation; a current index embeds only the query; an edit of a doc
// comment that keeps the item count rebuilds the index; a vector of the
// wrong length fails with the dimension message.
TEST_F(RustToolsTest, SemanticSearchAnswersFromTheCurrentDocumentation) {
  using namespace ri;
  // Rebuilds the whole store with another documentation text for `tokenize` and everything else
  // unchanged. The `-wal` and `-shm` files are removed along with the store, since SQLite would
  // otherwise find the old log beside a new database. The error code swallows the case of the
  // first call, when none of them exists.
  auto write_store = [&](const std::string& tokenizer_doc) {
    std::error_code ignored;
    for (const auto& f : {paths_.store, sfs::path(paths_.store.string() + "-wal"), sfs::path(paths_.store.string() + "-shm")})
      sfs::remove(f, ignored);
    rust::HandStore s(paths_.store, paths_.sidecar);
    const auto tok = s.add(kind::fn, {{"name", "tokenize"}, {"canonical_path", "lexer::scan::tokenize"},
                                      {"signature_summary", "pub fn tokenize(s: &str)"},
                                      {"span", {{"file", "src/scan.rs"}, {"begin", {4, 0}}}}});
    // Documentation is a node of its own, tied to its item by a `has_doc` edge, so the indexer has
    // to follow that edge to embed the text.
    const auto doc = s.add(kind::doc_block, {{"text", tokenizer_doc}});
    s.edge(kind::has_doc, tok, {doc});
    const auto cache = s.add(kind::struct_, {{"name", "Cache"}, {"canonical_path", "store::Cache"},
                                             {"span", {{"file", "src/cache.rs"}, {"begin", {9, 0}}}}});
    const auto cache_doc = s.add(kind::doc_block, {{"text", "Keeps recently used pages in memory"}});
    s.edge(kind::has_doc, cache, {cache_doc});
    // Five nodes are now in the store, but only the function and the struct are embedded; the
    // module and the two documentation blocks are not items of the index.
    s.add(kind::module, {{"name", "scan"}});
    return std::pair{tok.to_string(), cache.to_string()};
  };
  // These ids are compared again after the store has been rewritten, so an item's id must not
  // depend on its documentation.
  const auto [tokenize_id, cache_id] = write_store("Splits source text into tokens");

  const json first = run(json::array({
      call("tokens", "tamrow_rust_semantic_search", with_root({{"query", "split source text into tokens"}, {"k", 1}})),
      call("again", "tamrow_rust_semantic_search", with_root({{"query", "split source text into tokens"}, {"k", 0}})),
      call("fn", "tamrow_rust_semantic_search", with_root({{"query", "pages in memory"}, {"kind", "fn"}})),
      call("full", "tamrow_rust_semantic_search", with_root({{"query", "pages in memory"}, {"kind", "tamrow.code.fn"}})),
      call("module", "tamrow_rust_semantic_search", with_root({{"query", "scan"}, {"kind", "module"}})),
      call("widget", "tamrow_rust_semantic_search", with_root({{"query", "scan"}, {"kind", "widget"}})),
      call("many", "tamrow_rust_semantic_search", with_root({{"query", "pages"}, {"k", 500}})),
  }));
  const json tokens = reply(first["tokens"]);
  ASSERT_EQ(tokens.size(), 1u) << tokens;
  EXPECT_EQ(tokens[0]["id"], tokenize_id);
  EXPECT_EQ(tokens[0]["kind"], "tamrow.code.fn");
  EXPECT_EQ(tokens[0]["file"], "src/scan.rs");
  EXPECT_EQ(tokens[0]["line"], 4);
  EXPECT_EQ(first["again"]["text"], first["tokens"]["text"]) << "k 0 asks for one row";
  // The query's words come from the documentation of `Cache`, yet the filter leaves only the
  // function, so the kind is applied even against the better match.
  const json only_fn = reply(first["fn"]);
  ASSERT_EQ(only_fn.size(), 1u);
  EXPECT_EQ(only_fn[0]["id"], tokenize_id);
  EXPECT_EQ(first["full"]["text"], first["fn"]["text"]);
  // `module` is a known kind with nothing embedded, `widget` is no kind at all; both give an empty
  // list. They differ in the embedding log: the first still embeds its query, the second does not.
  EXPECT_EQ(first["module"]["text"], "[]");
  EXPECT_EQ(first["widget"]["text"], "[]");
  // Asking for 500 rows gives the two that exist.
  EXPECT_EQ(reply(first["many"]).size(), 2u);
  // One build of the two items, then only queries; a filter that names no
  // kind embeds nothing.
  EXPECT_EQ(embed_requests(), (std::vector<int>{2, 1, 1, 1, 1, 1, 1}));

  // The doc comment changes; the number of items does not.
  write_store("Breaks a string into lexemes");
  const json second = run(json::array({
      call("pages", "tamrow_rust_semantic_search", with_root({{"query", "breaks a string into lexemes"}, {"k", 1}})),
  }));
  const json pages = reply(second["pages"]);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["id"], tokenize_id) << "answered from the new documentation";
  const auto requests = embed_requests();
  // Seven requests from the first session, then the rebuild at position 7 and the query at
  // position 8.
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[7], 2) << "the edit rebuilt the index";
  auto meta = read_index_meta(*fs::read_file(semantic_meta_path(semantic_base_path(paths_))));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->count, 2u);
  EXPECT_EQ(meta->digest.size(), 64u);

  // Vectors of another length: the rebuild fails with the dimension message.
  write_store("Splits source text into tokens");
  // The worker reads this file for every request, so the next `run` gets vectors of 768 numbers.
  // The store was rewritten just before because a current index would not be built again, and the
  // failure is expected from the build.
  std::ofstream(work_.path() / "dim") << "768";
  const json third = run(json::array({call("dim", "tamrow_rust_semantic_search", with_root({{"query", "tokens"}}))}));
  EXPECT_EQ(third["dim"]["code"], -32603);
  EXPECT_EQ(third["dim"]["data"], (json{{"kind", "rust_query_internal"}}));
  EXPECT_EQ(third["dim"]["message"],
            "MCP error -32603: semantic index error: embedding dim mismatch: expected 384, got 768");
}

// The path an agent takes: `tamrow rust index` over the fixture workspace
// (Debian's cargo for the metadata, a fake nightly rustdoc writing the
// committed documents), then every tool on what it stored; a doc comment
// edited and re-indexed changes what semantic search answers.
TEST_F(RustToolsTest, AnAgentExploresAWorkspaceTheIndexCommandIndexed) {
  if (!rust::real_cargo_available()) GTEST_SKIP() << "Debian's cargo is not installed";
  rust::FakeToolchain fake;
  fake.document("geo-lib", "geo_lib.json");
  fake.document("macros", "macros.json");
  fake.document("broken", "broken.json");
  sfs::create_directories(work_.path() / "fixture");
  // From here on `root_` is the copied workspace, and `paths_` is computed again so that
  // `with_root` and the store path expected below refer to it.
  root_ = rust::copy_fixture_workspace(work_.path() / "fixture");
  paths_ = ri::code_store_paths(h_.root(), root_);
  // Has to come before the first `index` call, so that the fake toolchain's programs are found
  // first on PATH.
  h_.prepend_path(fake.bin());
  auto index = [&](bool force) {
    std::vector<std::string> args = {"rust", "index"};
    if (force) args.push_back("--force");
    args.push_back(root_.string());
    const auto r = h_.run(HarnessRun{args});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  };
  index(false);
  const auto library = h_.root() / "library";
  // The entry is written after indexing and its key is still expected to resolve, so a citation is
  // looked up in the library when the tool is called, not when the workspace is indexed.
  sfs::create_directories(library / "entries");
  std::ofstream(library / "entries" / "smith2020.toml")
      << fixture_entry_toml(FixtureEntry{.key = "smith2020", .title = "Points in the plane"});

  const json out = run(json::array({
      call("stats", "tamrow_rust_stats", with_root({})),
      call("crates", "tamrow_rust_list_crates", with_root({})),
      call("cites", "tamrow_rust_cites", with_root({{"target", ""}})),
      call("symbols", "tamrow_rust_find_symbol", with_root({{"name", "Point"}})),
      call("impls", "tamrow_rust_find_impls", with_root({{"target", "Point"}})),
      call("refs", "tamrow_rust_find_references", with_root({{"target", "Point"}})),
      call("semantic", "tamrow_rust_semantic_search", with_root({{"query", "makes a point"}, {"k", 1}})),
  }));
  const json stats = reply(out["stats"]);
  EXPECT_EQ(stats["workspace_root"], root_.string());
  EXPECT_EQ(stats["store_path"], paths_.store.string());
  // These totals belong to the committed fixture documents; a change to the documents or to what
  // the indexer stores moves them.
  EXPECT_EQ(stats["total_nodes"], 41) << stats;
  EXPECT_EQ(stats["total_edges"], 60) << stats;
  EXPECT_EQ(stats["nodes_by_kind"]["tamrow.code.fn"], 6) << stats;

  std::vector<std::string> crates;
  for (const auto& c : reply(out["crates"])) crates.push_back(c["name"].get<std::string>());
  EXPECT_EQ(crates, (std::vector<std::string>{"broken", "geo-lib", "macros"}));

  // The doc comments' keys: an entry of the library resolves with its
  // title; a key without an entry stays unresolved; `Smith2020` is not a key.
  std::vector<std::string> cites;
  // Each row is flattened to name/key/resolved/title, with `-` for a null title, so one comparison
  // covers order and content.
  for (const auto& r : reply(out["cites"]))
    cites.push_back(fmt::format("{}/{}/{}/{}", r["citing"]["name"].get<std::string>(), r["cite_key"].get<std::string>(),
                                r["resolved"].get<bool>(), r["title"].is_string() ? r["title"].get<std::string>() : "-"));
  EXPECT_EQ(cites, (std::vector<std::string>{"Point/smith2020/true/Points in the plane",
                                             "Widget/smith2020/true/Points in the plane",
                                             "distance/doe-2021_b/false/-", "load/smith2020/true/Points in the plane"}));

  std::vector<std::string> symbols;
  for (const auto& r : reply(out["symbols"]))
    symbols.push_back(fmt::format("{} {}:{}", r["name"].get<std::string>(), r["file"].get<std::string>(),
                                  r["line"].get<int>()));
  EXPECT_EQ(symbols, (std::vector<std::string>{"Point src/geo.rs:3", "impl Point src/geo.rs:8",
                                               "impl Shape for Point src/geo.rs:24",
                                               "impl fmt::Display for Point src/geo.rs:14"}));
  std::vector<std::string> impls;
  for (const auto& r : reply(out["impls"])) impls.push_back(r["impl_name"].get<std::string>());
  EXPECT_EQ(impls, (std::vector<std::string>{"impl Point", "impl Shape for Point", "impl fmt::Display for Point"}));
  const json refs = reply(out["refs"]);
  ASSERT_EQ(refs.size(), 1u) << refs;
  EXPECT_EQ(refs[0]["referencing_name"], "distance");
  EXPECT_EQ(refs[0]["target_name"], "Point");
  const json semantic = reply(out["semantic"]);
  ASSERT_EQ(semantic.size(), 1u) << semantic;
  EXPECT_EQ(semantic[0]["name"], "new");
  EXPECT_EQ(semantic[0]["file"], "src/geo.rs");

  // `Point::new`'s doc comment is rewritten and the workspace indexed anew.
  auto doc = json::parse(rust::read_fixture("geo_lib.json"));
  // The edit below addresses the item by its number in the document. This stops the test if the
  // fixture is ever regenerated with other numbers.
  ASSERT_EQ(doc["index"]["9"]["name"], "new");
  doc["index"]["9"]["docs"] = "Builds a location from its coordinates.";
  // Replaces the document the fake rustdoc hands out for this crate. The workspace's own sources
  // stay untouched, which is why the run after it is forced.
  std::ofstream(fake.control() / "geo-lib.json") << doc.dump();
  index(true);
  // Counted after indexing and before the search, so the requests added later belong to the search
  // alone.
  const auto before = embed_requests().size();
  const json edited = run(json::array({
      call("semantic", "tamrow_rust_semantic_search",
           with_root({{"query", "builds a location from coordinates"}, {"k", 1}})),
  }));
  const json hits = reply(edited["semantic"]);
  ASSERT_EQ(hits.size(), 1u) << hits;
  EXPECT_EQ(hits[0]["name"], "new") << "answered from the new doc comment";
  const auto requests = embed_requests();
  ASSERT_EQ(requests.size(), before + 2) << "the new store's items, then the query";
  // More than one text marks the request as the items' batch; a query is a single text.
  EXPECT_GT(requests[before], 1);

  // A library root that is there but is no directory is the library's
  // failure, not a list of unresolved keys.
  sfs::remove_all(library);
  // The folder must be gone before a plain file can take its name. Unlike a missing entry, which
  // only gives `resolved` false, this has to fail the whole call.
  std::ofstream(library) << "not a library\n";
  const json broken = run(json::array({call("cites", "tamrow_rust_cites", with_root({{"target", ""}}))}));
  EXPECT_EQ(broken["cites"]["code"], -32603) << broken;
  EXPECT_EQ(broken["cites"]["data"], (json{{"kind", "cite_internal"}})) << broken;
}

}  // namespace
}  // namespace tamrow::testing
