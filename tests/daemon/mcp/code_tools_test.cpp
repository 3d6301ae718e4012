// The retrieval and code symbol tools in process, over an engine whose
// workspaces were filled by the code-files ingest: the number of hits and
// its clamps, the corpus names, that code search stays inside the bound
// workspace's code units, and the symbol rows. A word-bag embedder stands
// in for the model.

#include "daemon/mcp/registry.hpp"
#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"
#include "daemon/ops/code_files.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/workspaces.hpp"
#include "rag/fake_models.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace tamrow::daemon::mcp {
namespace {

using nlohmann::json;

// Two workspaces share one engine and the server is bound to the first, so a row from the second
// in an answer shows that a tool left its binding. ingest fills either workspace, call runs a tool
// without a transport, and rows parses what call returned. GoogleTest builds a new object for each
// test, so no test sees units ingested by another.
class CodeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = new_engine(root_.path() / "data", root_.path() / "no-pdf-worker", std::nullopt);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    engine_->embedder = embedder_;
    engine_->embedder_resolved = true;
    auto ws = create_workspace(*engine_);
    auto other = create_workspace(*engine_);
    ASSERT_TRUE(ws && other);
    ws_ = *ws;
    other_ = *other;
    // The binding is plain text in the server, so a test can bind the session to another workspace
    // by assigning a different id before its next call.
    server_.workspace_id = ws_.to_string();
    server_.engine = engine_;
    registry_ = build_tool_registry();
  }

  // The ASSERT here returns only from this helper: a failed ingest marks the test as failed, but
  // the test's own body runs on.
  void ingest(const hypergraph::Ulid& ws, const tamrow::testing::TempDir& tree) {
    code_index::StructuralOptions options;
    options.workers = 1;
    // The root of the tree is the path ingested, and the ids the tests expect name files relative
    // to it, as in python a.py#Foo:1. The temporary directory's own name therefore never enters an
    // expectation.
    auto done = ingest_code_files(*engine_, ws, CodeFilesIngestRequest{tree.path().string(), {}, false}, options);
    ASSERT_TRUE(done) << done.error().message();
  }

  // A refusal comes back as the error side of the outcome, so tests that expect one use this
  // method and not rows, which counts an error as a failure.
  ToolOutcome call(std::string_view name, const json& args) {
    const ToolDef* tool = registry_.find(name);
    EXPECT_NE(tool, nullptr) << name;
    return run_tool(*tool, server_, &args, CallContext{});
  }

  json rows(std::string_view name, const json& args) {
    auto out = call(name, args);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    // The null value has size 0 and equals no array, so the caller's own check fails too instead
    // of reading a missing outcome.
    if (!out) return json();
    EXPECT_FALSE(out->is_error);
    return json::parse(out->text);
  }

  // Declared first so that it is destroyed last: the engine's data lies under this directory, and
  // both holders of the engine below are released before it goes.
  tamrow::testing::TempDir root_;
  std::shared_ptr<tamrow::testing::BagEmbedder> embedder_ = std::make_shared<tamrow::testing::BagEmbedder>();
  std::shared_ptr<Engine> engine_;
  hypergraph::Ulid ws_, other_;
  McpServer server_;
  ToolRegistry registry_;
};

TEST_F(CodeToolsTest, AnEmptyIndexAnswersAnEmptyList) {
  auto out = call("tamrow_rag_query", json{{"text", "anything"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "[]");
}

TEST_F(CodeToolsTest, RagQueryClampsKAndChecksTheCorpusName) {
  tamrow::testing::TempDir tree;
  std::string many;
  // 120 functions are more than the upper limit of 100, so the counts below come from the clamps
  // and not from a shortage of units.
  for (int i = 0; i < 120; ++i) many += fmt::format("def parse_{}(): pass\n", i);
  tree.write("many.py", many);
  ingest(ws_, tree);

  // Without k there are 10 rows; a k of 0 is raised to 1 and 250 is cut to 100, and neither is
  // refused.
  EXPECT_EQ(rows("tamrow_rag_query", json{{"text", "parse function"}}).size(), 10u);
  EXPECT_EQ(rows("tamrow_rag_query", json{{"text", "parse function"}, {"k", 0u}}).size(), 1u);
  EXPECT_EQ(rows("tamrow_rag_query", json{{"text", "parse function"}, {"k", 250u}}).size(), 100u);
  EXPECT_EQ(rows("tamrow_rag_query", json{{"text", "parse function"}, {"k", 3u}, {"hybrid", true}}).size(), 3u);

  // Every corpus name is accepted, case-sensitively.
  for (const char* corpus : {"library", "lean", "code", "workspace", "filesystem"})
    EXPECT_TRUE(call("tamrow_rag_query", json{{"text", "x"}, {"corpus", corpus}})) << corpus;
  auto bad = call("tamrow_rag_query", json{{"text", "x"}, {"corpus", "Library"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, kInvalidParams);
  EXPECT_EQ(bad.error().message, "unknown corpus Library");
  EXPECT_EQ(bad.error().data, (json{{"kind", "rag_bad_corpus"}}));

  auto misnamed = call("tamrow_rag_query", json{{"query", "x"}});
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().message, "failed to deserialize parameters: missing field `text`");

  // A row's members in the order clients read them.
  const json one = rows("tamrow_rag_query", json{{"text", "parse_7"}, {"k", 1u}, {"corpus", "code"}});
  ASSERT_EQ(one.size(), 1u);
  auto raw = call("tamrow_rag_query", json{{"text", "parse_7"}, {"k", 1u}, {"corpus", "code"}});
  ASSERT_TRUE(raw);
  // Parsing into json sorts members by name, so their order shows only in the raw text. Offset 1
  // is the place just after the list's opening bracket.
  EXPECT_EQ(raw->text.find("{\"corpus\":\"code\",\"project\":\"" + ws_.to_string() + "\",\"kind\":\"tamrow.code.symbol\","
                           "\"native_id\":"),
            1u)
      << raw->text;
  // Any number fits the pattern: the form of the excerpt is fixed here, not which of the 120
  // functions ranks first.
  EXPECT_THAT(one[0]["excerpt"].get<std::string>(),
              ::testing::MatchesRegex("parse_[0-9]+ function in many\\.py \\(python\\)"));
}

TEST_F(CodeToolsTest, CodeSearchReturnsOnlyTheBoundWorkspacesCodeUnits) {
  tamrow::testing::TempDir mine, theirs;
  mine.write("geo/shapes.py", "def area_of_circle(r): pass\nclass Circle: pass\n");
  theirs.write("geo/shapes.py", "def area_of_square(s): pass\nclass Square: pass\n");
  // The other workspace repeats both the path geo/shapes.py and the name area_of_circle, so only
  // the workspace itself can keep its units out.
  theirs.write("geo/more.py", "def area_of_circle(r): pass\n");
  ingest(ws_, mine);
  ingest(other_, theirs);

  // The two trees hold five units in all, so with a k of 100 the cut by rank cannot hide a leaked
  // one.
  const json hits = rows("tamrow_code_search", json{{"query", "area of circle"}, {"k", 100u}});
  ASSERT_EQ(hits.size(), 2u) << hits;
  std::set<std::string> ids;
  for (const auto& h : hits) {
    EXPECT_EQ(h["corpus"], "code");
    EXPECT_EQ(h["project"], ws_.to_string());
    ids.insert(h["native_id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"python geo/shapes.py#area_of_circle:1", "python geo/shapes.py#Circle:2"}));
}

TEST_F(CodeToolsTest, FindSymbolMatchesTheExactNameInTheBoundWorkspace) {
  tamrow::testing::TempDir mine, theirs;
  // foo differs only in case and FooBar only by what follows, so a match that folds case or takes
  // prefixes would give more than one row.
  mine.write("a.py", "def Foo(): pass\ndef foo(): pass\ndef FooBar(): pass\n");
  theirs.write("b.py", "def Foo(): pass\n");
  ingest(ws_, mine);
  ingest(other_, theirs);

  auto out = call("tamrow_code_find_symbol", json{{"name", "Foo"}});
  ASSERT_TRUE(out) << out.error().message;
  const json found = json::parse(out->text);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["symbol_id"], "python a.py#Foo:1");
  EXPECT_EQ(out->text.rfind("[{\"file\":\"a.py\",\"id\":", 0), 0u) << out->text;
  EXPECT_EQ(rows("tamrow_code_find_symbol", json{{"name", "fo"}}), json::array());

  // A fresh id names no workspace of this engine. That is an error, unlike a name without a match,
  // which gives an empty list.
  server_.workspace_id = hypergraph::Ulid::generate().to_string();
  auto unbound = call("tamrow_code_find_symbol", json{{"name", "Foo"}});
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().code, kInternalError);
  EXPECT_EQ(unbound.error().message, "code find symbol: workspace not found: " + server_.workspace_id);
  EXPECT_EQ(unbound.error().data, (json{{"kind", "code_query"}}));
}

}  // namespace
}  // namespace tamrow::daemon::mcp
