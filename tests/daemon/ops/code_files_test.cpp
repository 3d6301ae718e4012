// The code-files ingest and the symbol lookup through the engine: what a
// fixture tree becomes in the workspace graph (nodes, edges, ids derived
// from content) and in the unified index (one code unit per symbol), that
// an unchanged tree ingested again adds no row (counted with the sqlite3
// shell), the requests refused, and the lookup's rows. A word-bag embedder
// stands in for the model.

#include "daemon/ops/code_files.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/canonical.hpp"
#include "hypergraph-core/derive.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "rag/fake_models.hpp"
#include "rag/index.hpp"
#include "rag/registry.hpp"
#include "support/fake_exe.hpp"
#include "support/scip_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace tamrow::daemon {
namespace {

using hypergraph::NodeId;
using hypergraph::Ulid;
using nlohmann::json;

// The fixture: f defined twice in m.py (lines 1 and 5) and called on line
// 9; a Rust file with a function and its call; a file defining nothing but
// calling f (no file node, no edge); a C file, which no language takes.
void write_fixture(const tamrow::testing::TempDir& tree) {
  tree.write("pkg/m.py", "def f():\n    pass\n\n\ndef f():\n    pass\n\n\nf()\n");
  tree.write("src/lib.rs", "fn run() {}\nfn main() { run(); }\n");
  tree.write("pkg/calls.py", "f()\n");
  tree.write("c/x.c", "int f(void) { return 0; }\n");
}

// Gives a test an engine over a fresh data directory, one workspace and an empty source tree.
// Tests write files into tree_, ingest them into ws_, then compare the answer with three views of
// what was stored: the graph store, the unit index and the sqlite3 shell.
class CodeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second argument names a PDF worker that nothing here creates; these tests send no PDF.
    auto engine = new_engine(root_.path() / "data", root_.path() / "no-pdf-worker", std::nullopt);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    // The fake embedder is set together with its resolved flag, before the first ingest. The
    // fixture keeps its own pointer to the same object, so a test can make it fail, heal it or
    // read its batches while the engine uses it.
    engine_->embedder = embedder_;
    engine_->embedder_resolved = true;
    auto ws = create_workspace(*engine_);
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
    options_.workers = 2;
  }

  // The trailing false is the deep flag. must_ingest_deep starts from this same request and turns
  // it on, so the two kinds of ingest differ in that field and in the options passed along.
  CodeFilesIngestRequest request(std::vector<std::string> scope = {}) {
    return CodeFilesIngestRequest{tree_.path().string(), std::move(scope), false};
  }

  // A method that returns a value cannot use ASSERT, so a failed ingest is recorded by EXPECT and
  // a default result is returned. The caller then goes on, and its count checks may fail as well;
  // the streamed error message is the one that tells the cause.
  IngestCodeFilesResult must_ingest(const CodeFilesIngestRequest& r) {
    auto done = ingest_code_files(*engine_, ws_, r, options_);
    EXPECT_TRUE(done) << done.error().message();
    return done ? *done : IngestCodeFilesResult{};
  }

  // A count through the sqlite3 shell, an oracle apart from our store code.
  std::string shell_count(const std::string& table) {
    // The database path is in single quotes so that the shell takes it as one word, and -readonly
    // keeps the count from changing what it measures. The table name is pasted in as it stands, so
    // pass a literal such as nodes or edges.
    const std::string command =
        fmt::format("sqlite3 -readonly '{}' 'SELECT COUNT(*) FROM {}'", workspace_db_path(*engine_, ws_).string(), table);
    FILE* p = ::popen(command.c_str(), "r");
    // No count equals this text, so a shell that could not be started fails the caller's
    // comparison instead of passing for zero rows.
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose gives the exit status of the shell. A missing sqlite3 or a table that does not exist
    // makes it non-zero, which is reported here with the command that was run.
    EXPECT_EQ(::pclose(p), 0) << command;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The count stays text with its newline removed, which is why callers compare it with strings
    // such as "6".
    return out;
  }

  // The store is reached with at(), which throws when ws_ has no open store, so the workspace must
  // have been created first. A failed listing is recorded as a test failure and then looks like an
  // empty list.
  std::vector<hypergraph::Node> nodes_of(std::string_view kind) {
    auto listed = engine_->workspace_stores.at(ws_)->list_nodes_by_kind(ws_, *hypergraph::SchemaKind::make(std::string(kind)));
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<hypergraph::Node>{};
  }

  // The project of a code unit is the text form of its workspace id. It is a parameter, not ws_,
  // so that a test with two workspaces can look at the units of both.
  std::vector<rag::ScoredUnit> code_units(const std::string& project) {
    rag::UnitFilter f;
    f.corpus = rag::Corpus::Code;
    f.project = project;
    // Reading units takes two steps: the filter gives ids, then the ids are fetched with their
    // excerpt and native id. An empty selection is a valid answer, and the tests of failed ingests
    // depend on it.
    auto ids = rag::select_unit_ids(*engine_->rag->registry, f);
    EXPECT_TRUE(ids);
    if (!ids) return {};
    auto units = rag::fetch_scored_units(*engine_->rag->registry, *ids, {});
    EXPECT_TRUE(units);
    return units ? *units : std::vector<rag::ScoredUnit>{};
  }

  // The engine's data and the source tree are separate directories, so an ingest of tree_ does not
  // walk over the engine's own database. Members are destroyed in reverse order, so engine_ lets
  // go of its engine before these two directory objects go away.
  tamrow::testing::TempDir root_;
  tamrow::testing::TempDir tree_;
  std::shared_ptr<tamrow::testing::BagEmbedder> embedder_ = std::make_shared<tamrow::testing::BagEmbedder>();
  std::shared_ptr<Engine> engine_;
  Ulid ws_;
  code_index::StructuralOptions options_;
};

TEST_F(CodeFilesTest, ATreeBecomesFileAndSymbolNodesEdgesAndOneCodeUnitPerSymbol) {
  write_fixture(tree_);
  const IngestCodeFilesResult r = must_ingest(request());
  EXPECT_EQ(r.files, 2u);    // pkg/m.py and src/lib.rs; calls.py defines nothing
  EXPECT_EQ(r.symbols, 4u);  // f, f, run, main
  EXPECT_EQ(r.edges, 6u);    // four defines, m.py's call of f, main's call of run
  EXPECT_FALSE(r.deep_tier);

  // emplace keeps the first node of a given symbol id and drops later ones, so the size check of 4
  // also proves that the four ids differ. The two definitions called f stay apart through their
  // line numbers, 1 and 5.
  std::map<std::string, hypergraph::Node> by_symbol;
  for (auto& n : nodes_of(kCodeSymbolKind)) by_symbol.emplace(n.attrs["symbol_id"].get<std::string>(), n);
  ASSERT_EQ(by_symbol.size(), 4u);
  const hypergraph::Node& f1 = by_symbol.at("python pkg/m.py#f:1");
  // The attributes are compared as a whole, so an added or missing attribute fails here. That
  // matters because they feed the node id: a new attribute would give the same symbol a different
  // id on the next ingest.
  EXPECT_EQ(f1.attrs, (json{{"file", "pkg/m.py"}, {"lang", "python"}, {"line", 1}, {"name", "f"},
                            {"symbol_id", "python pkg/m.py#f:1"}, {"syntax_type", "function"}, {"tier", "structural"}}));
  // The id is BLAKE3 over the symbol id, a zero byte and the canonical attributes.
  EXPECT_EQ(f1.id, hypergraph::derive_node_id("python pkg/m.py#f:1", hypergraph::canonical_json(f1.attrs)));

  std::map<std::string, NodeId> files;
  for (auto& n : nodes_of(kCodeFileKind)) {
    // A file node's id comes from the path behind the prefix file::, for example file::pkg/m.py,
    // together with its canonical attributes.
    EXPECT_EQ(n.id, hypergraph::derive_node_id("file::" + n.attrs["path"].get<std::string>(),
                                               hypergraph::canonical_json(n.attrs)));
    files.emplace(n.attrs["path"].get<std::string>(), n.id);
  }
  EXPECT_EQ(files.size(), 2u);
  ASSERT_TRUE(files.contains("pkg/m.py"));

  // The one reference of m.py goes to the first definition of f.
  auto refs = engine_->workspace_stores.at(ws_)->list_edges_by_kind(
      ws_, *hypergraph::SchemaKind::make(std::string(kCodeReferenceKind)));
  ASSERT_TRUE(refs);
  // One reference comes from m.py and one from lib.rs. The call in calls.py gives none, because
  // that file has no node an edge could start from.
  ASSERT_EQ(refs->size(), 2u);
  bool found = false;
  for (const auto& e : *refs) {
    // The edges come in no order the test relies on, so the one from m.py is picked by its source,
    // and the found flag makes sure that the checks below really ran.
    if (e.source != files.at("pkg/m.py")) continue;
    found = true;
    EXPECT_EQ(e.targets, std::vector<NodeId>{f1.id});
    EXPECT_EQ(e.attrs, (json{{"line", 9}, {"resolved", false}, {"tier", "structural"}}));
    // The edge id is made from source, kind and target. The line is an attribute and not part of
    // that input, so a second call of f from the same file would derive the same id.
    EXPECT_EQ(e.id, hypergraph::derive_edge_id(files.at("pkg/m.py"), kCodeReferenceKind, f1.id));
  }
  EXPECT_TRUE(found);

  std::set<std::pair<std::string, std::string>> units;
  for (const auto& u : code_units(ws_.to_string())) {
    EXPECT_EQ(u.kind, "tamrow.code.symbol");
    // A symbol has one unit, so its ordinal within the symbol is 0.
    EXPECT_EQ(u.ord, 0u);
    units.emplace(u.native_id, u.excerpt);
  }
  // The excerpt holds name, syntax type, path and language but no line, so both definitions of f
  // have the same text. The native id keeps them two entries in this set.
  EXPECT_EQ(units, (std::set<std::pair<std::string, std::string>>{
                       {"python pkg/m.py#f:1", "f function in pkg/m.py (python)"},
                       {"python pkg/m.py#f:5", "f function in pkg/m.py (python)"},
                       {"rust src/lib.rs#run:1", "run function in src/lib.rs (rust)"},
                       {"rust src/lib.rs#main:2", "main function in src/lib.rs (rust)"}}));
}

TEST_F(CodeFilesTest, AnUnchangedTreeIngestedAgainAnswersTheSameCountsAndAddsNoRow) {
  write_fixture(tree_);
  const IngestCodeFilesResult first = must_ingest(request());
  const std::string nodes = shell_count("nodes"), edges = shell_count("edges");
  // Six nodes are two files and four symbols. The count is pinned before the second ingest, so
  // that the later comparison cannot succeed on two equally wrong numbers.
  EXPECT_EQ(nodes, "6");
  const IngestCodeFilesResult second = must_ingest(request());
  // The second answer reports what the tree holds, not what was newly written: its counts equal
  // the first ones although no row was added. Callers cannot use them to tell whether anything
  // changed.
  EXPECT_EQ(std::tie(second.files, second.symbols, second.edges), std::tie(first.files, first.symbols, first.edges));
  EXPECT_EQ(shell_count("nodes"), nodes);
  EXPECT_EQ(shell_count("edges"), edges);
  EXPECT_EQ(code_units(ws_.to_string()).size(), 4u);
}

TEST_F(CodeFilesTest, AnIngestWhoseEmbedderFailsWritesNoRowAndTheRetryWritesEachOnce) {
  write_fixture(tree_);
  // The failure is set before the ingest, so the first embedding call already fails. Nodes, edges
  // and units must then all be absent, since a graph without its index units would leave symbols
  // that a search cannot find.
  embedder_->fail_with(ml::WorkerError::remote("model not loaded"));
  auto failed = ingest_code_files(*engine_, ws_, request(), options_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().http_status(), 500u);
  EXPECT_EQ(shell_count("nodes"), "0");
  EXPECT_EQ(shell_count("edges"), "0");
  EXPECT_TRUE(code_units(ws_.to_string()).empty());
  embedder_->heal();
  must_ingest(request());
  // The retry gives the numbers of a first ingest, 6 nodes, 6 edges and 4 units, so the failed
  // attempt left nothing that counts twice or blocks the rows.
  EXPECT_EQ(shell_count("nodes"), "6");
  EXPECT_EQ(shell_count("edges"), "6");
  EXPECT_EQ(code_units(ws_.to_string()).size(), 4u);
}

TEST_F(CodeFilesTest, AnEmptyTreeAnswersZerosAndWritesNothing) {
  const IngestCodeFilesResult r = must_ingest(request());
  EXPECT_EQ(std::tie(r.files, r.symbols, r.edges, r.deep_tier), std::make_tuple(0u, 0u, 0u, false));
  EXPECT_EQ(shell_count("nodes"), "0");
  // With no symbols there is no text to embed, and the embedder must not be called even with an
  // empty batch.
  EXPECT_TRUE(embedder_->batches().empty());
}

TEST_F(CodeFilesTest, TwoSymbolsSharingAnIdAreTwoNodesAndEdgesGoToTheLaterOne) {
  // One line, one name, two kinds: the same symbol id, other attributes.
  tree_.write("x.cpp", "struct S {}; class S {}; S make() { return S(); }\n");
  const IngestCodeFilesResult r = must_ingest(request());
  // The three symbols are struct S, class S and make. Both S have the same name, file and line,
  // hence the same symbol id, but their syntax types differ and so do the node ids derived from
  // their attributes.
  EXPECT_EQ(r.symbols, 3u);
  const auto nodes = nodes_of(kCodeSymbolKind);
  ASSERT_EQ(nodes.size(), 3u);
  NodeId later;
  for (const auto& n : nodes)
    if (n.attrs["syntax_type"] == "class") later = n.id;
  auto defines = engine_->workspace_stores.at(ws_)->list_edges_by_kind(
      ws_, *hypergraph::SchemaKind::make(std::string(kCodeDefinesKind)));
  ASSERT_TRUE(defines);
  // Both definitions of S point to the node of the later one: one edge stored.
  std::size_t to_s = 0;
  for (const auto& e : *defines)
    if (e.targets.front() == later) ++to_s;
  EXPECT_EQ(to_s, 1u);
  // Three symbols give two defines edges: one to make and one to the class S, where the two equal
  // edges fall together. The struct's node is stored, yet no defines edge leads to it.
  EXPECT_EQ(defines->size(), 2u);
}

TEST_F(CodeFilesTest, RequestsThatCannotBeServedAreRefusedBeforeAnythingIsRead) {
  write_fixture(tree_);
  tree_.write("plain.txt", "");
  code_index::StructuralOptions small = options_;
  // The fixture has two Python files and a Rust file, so the limit of 2 is passed whatever the C
  // file and the text file count for.
  small.walk.max_files = 2;
  struct Case {
    const char* name;
    CodeFilesIngestRequest request;
    code_index::StructuralOptions options;
    const char* message;
  };
  // Messages are matched as substrings. Rows that use a temporary directory give only the part
  // after the path, while the others can spell out the text from its start. In the scope row the
  // bad entry comes second, so a check of the first entry alone would not catch it.
  const std::vector<Case> cases = {
      {"relative root", {"pkg", {}, false}, options_, "bad request: root \"pkg\" is not an absolute path"},
      {"missing root", {(tree_ / "absent").string(), {}, false}, options_, "is not an existing directory"},
      {"root is a file", {(tree_ / "plain.txt").string(), {}, false}, options_, "is not an existing directory"},
      {"scope leaving the root", {tree_.path().string(), {"src", "../etc"}, false}, options_,
       "bad request: scope entry \"../etc\" leaves the root"},
      {"more files than the cap", request(), small, "the cap is TAMROW_CODE_MAX_FILES=2"},
  };
  for (const auto& c : cases) {
    auto refused = ingest_code_files(*engine_, ws_, c.request, c.options);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().http_status(), 400u) << c.name;
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr(c.message)) << c.name;
  }
  EXPECT_EQ(shell_count("nodes"), "0");

  // An unknown workspace is tested apart from the table because it has its own error kind, while
  // the rows above are answered with status 400.
  auto unknown = ingest_code_files(*engine_, Ulid::generate(), request(), options_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), EngineErrorKind::UnknownWorkspace);
}

TEST_F(CodeFilesTest, SymbolLookupIsExactAndCaseSensitiveInStoreOrderWithNullForMissingAttributes) {
  // Two near misses stand beside the match: foo differs in case and FooBar starts with the name. A
  // lookup that ignored case or matched prefixes would return more than the three expected rows.
  tree_.write("a.py", "def Foo(): pass\ndef foo(): pass\ndef FooBar(): pass\n");
  tree_.write("b.py", "class Foo: pass\n");
  must_ingest(request());
  // A symbol node written by hand without a syntax type.
  auto registry = lookup_workspace(*engine_, ws_);
  ASSERT_TRUE(registry);
  // The draft has a name and a file but none of the other attributes an ingest writes. It goes
  // straight into the store, past the ingest, so the lookup has to cope with a symbol node of
  // another writer.
  auto bare = hypergraph::hash_node_content(
      hypergraph::NodeDraft{NodeId::generate(), ws_, *hypergraph::SchemaKind::make(std::string(kCodeSymbolKind)),
                            {0, 1}, json{{"name", "Foo"}, {"file", "c.py"}}, {}, Ulid::generate(), std::nullopt},
      **registry);
  ASSERT_TRUE(bare);
  ASSERT_TRUE(engine_->workspace_stores.at(ws_)->insert_node(*bare));

  auto rows = find_code_symbols(*engine_, ws_, "Foo");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  // A multiset keeps repeated ids, so a row returned twice would show. The comparison does not
  // look at the order of the rows.
  std::multiset<std::string> ids;
  for (const auto& row : *rows) {
    EXPECT_EQ(row["name"], "Foo");
    ids.insert(row["symbol_id"].is_null() ? "null" : row["symbol_id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::multiset<std::string>{"python a.py#Foo:1", "python b.py#Foo:1", "null"}));
  // Keys in byte order, an absent attribute as null.
  for (const auto& row : *rows) {
    if (!row["symbol_id"].is_null()) continue;
    // The doubled braces are fmt's way to write a single one. Comparing the dumped text, not the
    // parsed values, pins the key order and shows that absent attributes appear as null instead of
    // being left out.
    EXPECT_EQ(row.dump(), fmt::format(R"({{"file":"c.py","id":"{}","lang":null,"line":null,"name":"Foo",)"
                                      R"("symbol_id":null,"syntax_type":null,"tier":null}})",
                                      bare->id.to_string()));
  }

  auto none = find_code_symbols(*engine_, ws_, "foo_");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");
  auto unknown = find_code_symbols(*engine_, Ulid::generate(), "Foo");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), EngineErrorKind::UnknownWorkspace);
}

TEST_F(CodeFilesTest, TwoWorkspacesIngestingOneTreeKeepTheirOwnCodeUnits) {
  write_fixture(tree_);
  auto other = create_workspace(*engine_);
  ASSERT_TRUE(other);
  must_ingest(request());
  // must_ingest is tied to ws_, so the second workspace calls the ingest directly. Both ingests
  // give the same native ids; if units were told apart by those alone, the two workspaces could
  // not hold four each.
  ASSERT_TRUE(ingest_code_files(*engine_, *other, request(), options_));
  EXPECT_EQ(code_units(ws_.to_string()).size(), 4u);
  EXPECT_EQ(code_units(other->to_string()).size(), 4u);
}

// The deep tier through the engine: a CMake project whose build tool and
// indexer are stand-ins on a PATH that holds nothing else. The indexer's
// index covers src/a.cpp only.
class CodeFilesDeepTest : public CodeFilesTest {
 protected:
  // The base fixture comes first, since the lines below write into its tree. Once PATH is
  // replaced, a bare program name is found only in bin_, so shell_count, which needs sqlite3 from
  // PATH, cannot be used in these tests.
  void SetUp() override {
    CodeFilesTest::SetUp();
    tree_.write("CMakeLists.txt", "project(p CXX)\n");
    tree_.write("src/a.cpp", "int helper() { return 0; }\nint main() { return helper(); }\n");
    tree_.write("src/b.cpp", "int other() { return 1; }\n");
    testing::write_scip_fixture(tools_ / "cpp.scip", R"(
documents { relative_path: "src/a.cpp"
  occurrences { range: [0, 4, 10] symbol: "cxx . . $ helper(49f6e7a06ebc5aa8)." symbol_roles: 1 }
  occurrences { range: [1, 20, 26] symbol: "cxx . . $ helper(49f6e7a06ebc5aa8)." symbol_roles: 8 }
  symbols { symbol: "cxx . . $ helper(49f6e7a06ebc5aa8)." display_name: "helper" } }
)");
    bin_.add("cmake", "#!/bin/sh\n/bin/mkdir -p build && echo '[{\"file\":\"src/a.cpp\"}]' > build/compile_commands.json\n");
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
    // optional tells a PATH that was unset from one that was set, and TearDown restores either
    // state.
    if (const char* cur = std::getenv("PATH")) old_path_ = cur;
    ::setenv("PATH", bin_.dir().string().c_str(), 1);
    deep_.indexer.time_limit = std::chrono::seconds(60);
    deep_.build.time_limit = std::chrono::seconds(60);
  }
  void TearDown() override {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  // The body becomes a shell script called scip-clang. Writing it again under the same name lets
  // one test go through several behaviours.
  void indexer(const std::string& body) { bin_.add("scip-clang", "#!/bin/sh\n" + body + "\n"); }
  IngestCodeFilesResult must_ingest_deep() {
    CodeFilesIngestRequest r = request();
    r.deep = true;
    auto done = ingest_code_files(*engine_, ws_, r, options_, time::system_clock(), deep_);
    EXPECT_TRUE(done) << done.error().message();
    return done ? *done : IngestCodeFilesResult{};
  }
  // (tier, file) of each symbol node called `name`.
  std::vector<std::pair<std::string, std::string>> tiers_of(std::string_view name) {
    // Going through the lookup also tests that it sees the deep tier. The tier and file are read
    // as strings, so a symbol node lacking one of them would throw here.
    auto rows = find_code_symbols(*engine_, ws_, name);
    EXPECT_TRUE(rows);
    std::vector<std::pair<std::string, std::string>> out;
    if (rows)
      for (const auto& row : *rows) out.emplace_back(row["tier"].get<std::string>(), row["file"].get<std::string>());
    return out;
  }

  testing::FakeBin bin_;
  // Kept outside tree_, so the prepared index and the marker file of the last deep test are not
  // part of what is ingested.
  testing::TempDir tools_;
  code_index::DeepOptions deep_;
  std::optional<std::string> old_path_;
};

TEST_F(CodeFilesDeepTest, SemanticSymbolsReplaceTheStructuralOnesOfTheFilesTheyCover) {
  indexer(fmt::format("/bin/cp '{}' index.cpp.scip", (tools_ / "cpp.scip").string()));
  const IngestCodeFilesResult r = must_ingest_deep();
  EXPECT_TRUE(r.deep_tier);
  // other() from b.cpp stays structural; a.cpp's helper and main give way
  // to the indexer's one definition.
  EXPECT_EQ(r.symbols, 2u);
  EXPECT_EQ(r.files, 2u);
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(tiers_of("helper"), (Rows{{"semantic", "src/a.cpp"}}));
  // The index does not know main, and still its structural symbol is gone: replacement works by
  // file, not by symbol. Keeping unmatched structural symbols would mix two tiers within one file.
  EXPECT_EQ(tiers_of("main"), Rows{});
  EXPECT_EQ(tiers_of("other"), (Rows{{"structural", "src/b.cpp"}}));
  auto refs = engine_->workspace_stores.at(ws_)->list_edges_by_kind(
      ws_, *hypergraph::SchemaKind::make(std::string(kCodeReferenceKind)));
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ(refs->front().attrs["resolved"], true);
  EXPECT_EQ(refs->front().attrs["tier"], "semantic");
  EXPECT_EQ(refs->front().attrs["line"], 2);
}

TEST_F(CodeFilesDeepTest, AFailingOrHangingIndexerLeavesTheStructuralResult) {
  // The three bodies are an error exit, a hang and a death by signal. exec puts sleep in place of
  // the shell, so the process that gets stopped at the time limit is the sleeping one and no child
  // stays behind.
  const std::string cases[] = {"exit 2", "exec /bin/sleep 600", "kill -9 $$"};
  deep_.indexer.time_limit = std::chrono::milliseconds(300);
  for (const auto& body : cases) {
    indexer(body);
    const IngestCodeFilesResult r = must_ingest_deep();
    EXPECT_FALSE(r.deep_tier) << body;
    // helper, main and other all stay structural. The rounds share one workspace, and the single
    // row for helper below shows that repeated ingests do not pile up nodes.
    EXPECT_EQ(r.symbols, 3u) << body;
    EXPECT_EQ(tiers_of("helper"), (std::vector<std::pair<std::string, std::string>>{{"structural", "src/a.cpp"}}))
        << body;
  }
}

TEST_F(CodeFilesDeepTest, WithoutDeepNoProgramRuns) {
  indexer(fmt::format("/bin/cp '{}' index.cpp.scip", (tools_ / "cpp.scip").string()));
  // This cmake leaves a file behind when it runs, so its absence proves that it was not started.
  // The indexer would work if called, which leaves the deep flag as the reason for the structural
  // result.
  bin_.add("cmake", fmt::format("#!/bin/sh\n/usr/bin/touch '{}'\n", (tools_ / "cmake-ran").string()));
  const IngestCodeFilesResult r = must_ingest(request());
  EXPECT_FALSE(r.deep_tier);
  EXPECT_EQ(r.symbols, 3u);
  EXPECT_FALSE(std::filesystem::exists(tools_ / "cmake-ran"));
}

TEST(CodeFilesRequest, TheBodyReadsRootScopeAndDeepAndRefusesWhatIsMissingOrRepeated) {
  // The unknown key other is ignored, so a client may send more than this parser knows. root is
  // the one required field; without them, scope is empty and deep is false.
  auto full = parse_code_files_request(R"({"root":"/a","scope":["src"],"deep":true,"other":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->root, "/a");
  EXPECT_EQ(full->scope, std::vector<std::string>{"src"});
  EXPECT_TRUE(full->deep);
  auto bare = parse_code_files_request(R"({"root":"/a"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->scope.empty());
  EXPECT_FALSE(bare->deep);

  // A repeated root is an error, although a plain JSON parse would keep one of the two values
  // without a word. Values of the wrong type are not converted: "yes" is no boolean and 5 is no
  // path.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"scope":[]})", "missing field `root`"},
      {R"({"root":"/a","root":"/b"})", "duplicate field `root`"},
      {R"({"root":"/a","deep":"yes"})", "invalid type"},
      {R"({"root":5})", "invalid type"},
  };
  for (const auto& [body, message] : refused) {
    auto r = parse_code_files_request(body);
    ASSERT_FALSE(r) << body;
    EXPECT_THAT(r.error(), ::testing::HasSubstr(message)) << body;
  }
  // The initialiser is positional: files 2, symbols 3, edges 4, deep tier, duration 17. The counts
  // differ so that swapped fields would show in the text, where the keys come out in byte order.
  EXPECT_EQ(ingest_result_json({2, 3, 4, false, 17}),
            R"({"deep_tier":false,"duration_ms":17,"edges":4,"files":2,"symbols":3})");
}

}  // namespace
}  // namespace tamrow::daemon
