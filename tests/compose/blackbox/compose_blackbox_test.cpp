// Runs of the built `tamrow compose` in a fixture project: a Cargo
// workspace with an indexed code store, a Lean declaration store and the
// workspace's own retrieval index.
#include "../layers/fixtures.hpp"
#include "../lean/fixture.hpp"

#include "support/harness.hpp"
#include "support/library_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>

namespace tamrow::compose {
namespace {

using testing::Harness;
using testing::HarnessRun;
using testing::TempDir;
namespace sfs = std::filesystem;

// A project directory and a data root kept apart, with the command run in the former. `ws` is
// initialised from `work` and must stay declared after it.
struct ComposeEnv {
  Harness h;
  TempDir work;
  sfs::path ws = work / "project";

  // Sets up the embedder and an empty project but no index, so a test that does not call
  // `index_everything` sees each layer with nothing to search.
  ComposeEnv() {
    install_tiny_embedder(h, work / "models");
    sfs::create_directories(ws);
  }

  // Gives each layer exactly one record containing "banach", which is why the tests expect one hit
  // apiece.
  void index_everything() {
    // The code layer looks for this file in the project and reports itself unavailable without it,
    // even if a code store exists.
    work.write("project/Cargo.toml", "[workspace]\n");
    fixture::make_code_store(h.root(), ws, {{"tamrow.code.fn", "banach_contraction", "src/lib.rs", 7}});
    lean::fixture::make_store(h.root() / "lean", "mathlib",
                              lean::fixture::decl("<urn:b>", "declName", "\"banach_fixed_point\""));
    // The id `ws1` ties the project to its index under the data root; the test without an index
    // shows the resulting path, `workspaces/ws1.fts5`.
    fixture::make_workspace(ws, h.root(), "ws1", {{"n1", "theorem", "the banach fixed point theorem", std::nullopt}});
  }

  // `args` is taken by value so the subcommand can be put in front of it. The working directory is
  // what selects the project; no argument names it.
  proc::RunResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), "compose");
    return h.run(HarnessRun{.args = std::move(args), .cwd = ws, .env = std::move(env)});
  }
};

TEST(ComposeCommand, JsonEnvelopeWithHitsFromAllThreeLayers) {
  ComposeEnv e;
  e.index_everything();
  auto r = e.run({"banach", "--format", "json"}, {{"TAMROW_DETERMINISTIC", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The envelope has to be a single line ending in a newline, with nothing else on standard
  // output, so that a caller can read it as one record.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto env = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(env["ok"], true);
  const auto& data = env["data"];
  EXPECT_EQ(data["query"], "banach");
  for (const char* layer : {"semantic", "code", "lean"}) {
    EXPECT_EQ(data[layer]["status"]["kind"], "ok") << layer << ": " << data[layer].dump();
    EXPECT_EQ(data[layer]["hits"].size(), 1u) << layer;
  }
  EXPECT_EQ(data["semantic"]["hits"][0]["node_id"], "n1");
  EXPECT_EQ(data["code"]["hits"][0]["signature"], "fn banach_contraction");
  EXPECT_EQ(data["lean"]["hits"][0]["decl_name"], "banach_fixed_point");
  // The time per layer stays in the output even in deterministic mode; what disappears is the
  // total.
  EXPECT_TRUE(data["meta"].contains("elapsed_ms_per_layer"));
  EXPECT_FALSE(data["meta"].contains("total_elapsed_ms"));

  // Setting the variable to `true` does not switch deterministic mode on as `1` does, so the total
  // is back.
  auto timed = e.run({"banach", "--format", "json"}, {{"TAMROW_DETERMINISTIC", "true"}});
  ASSERT_EQ(timed.exit_code, 0) << timed.err;
  EXPECT_TRUE(nlohmann::json::parse(timed.out)["data"]["meta"].contains("total_elapsed_ms"));
}

TEST(ComposeCommand, HumanOutputIsTheQueryAndThreeStatusLines) {
  ComposeEnv e;
  e.index_everything();
  auto r = e.run({"banach", "--format", "human"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compares the whole output, so the padding of the layer names and the order of the three lines
  // are fixed as well.
  EXPECT_EQ(r.out,
            "query: banach\n"
            "  semantic   1 hits  [ok]\n"
            "  code       1 hits  [ok]\n"
            "  lean       1 hits  [ok]\n");
  // Asking for no hits is a valid request: the layer still reports `ok`, which keeps it distinct
  // from a layer that could not be searched.
  auto none = e.run({"banach", "--top-k", "0", "--format", "human"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_NE(none.out.find("  code       0 hits  [ok]\n"), std::string::npos) << none.out;
}

// A missing index is reported as a layer's status and not as a failure of the command, so scripts
// have to read the status and cannot rely on the exit code.
TEST(ComposeCommand, WithNoIndexAnywhereEachLayerSaysWhyAndTheExitIsZero) {
  ComposeEnv e;
  auto r = e.run({"banach", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto data = nlohmann::json::parse(r.out)["data"];
  for (const char* layer : {"semantic", "code", "lean"}) {
    EXPECT_EQ(data[layer]["status"]["kind"], "unavailable") << layer;
    EXPECT_TRUE(data[layer]["hits"].empty());
  }
  // The reason names both indexes looked for, and what makes the one a
  // user has.
  EXPECT_EQ(data["semantic"]["status"]["reason"],
            "layer unavailable: no .tamrow/workspace.json at " + e.ws.string() +
                "; nor is there a retrieval index at " + (e.h.root() / "rag").string() +
                ", which the daemon keeps: the daemon has not run on this data root (start it with `tamrow daemon "
                "start`)");
  // `rfind` with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(data["code"]["status"]["reason"].get<std::string>().rfind("no Cargo.toml at " + e.ws.string(), 0), 0u);

  // A project whose own index was never written says so, and the same of
  // the daemon's.
  e.work.write("project/.tamrow/workspace.json", R"({"id":"ws1"})");
  // The project now has an id but no index, so the first half of the reason changes from the
  // missing workspace file to the missing index of `ws1`. The search is for a part of the output
  // because the reason goes on after the text given here.
  auto unindexed = e.run({"banach", "--format", "human"});
  ASSERT_EQ(unindexed.exit_code, 0) << unindexed.err;
  EXPECT_NE(unindexed.out.find("  semantic   0 hits  [unavailable (layer unavailable: no fts5 full-text index at " +
                               (e.h.root() / "workspaces" / "ws1.fts5").string() +
                               " (workspace not indexed yet); nor is there a retrieval index at " +
                               (e.h.root() / "rag").string() + ", which the daemon keeps"),
            std::string::npos)
      << unindexed.out;
}

TEST(ComposeCommand, AUnifiedIndexDirectoryIsUsedAndTheWorkspaceIndexNeverConsulted) {
  ComposeEnv e;
  e.index_everything();
  // Not a retrieval store: the layer says why, with no prefix of its own.
  {
    // Leaves a plain file where the directory should be. The temporary stream is closed at the end
    // of the statement, so the content is on disk before the command starts.
    std::ofstream(e.h.root() / "rag") << "not a directory";
  }
  auto r = e.run({"banach", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto sem = nlohmann::json::parse(r.out)["data"]["semantic"];
  // The project's own index is complete and would give a hit, so `unavailable` shows that an
  // existing `rag` path settles the choice and there is no falling back when it cannot be opened.
  EXPECT_EQ(sem["status"]["kind"], "unavailable");
  EXPECT_EQ(sem["status"]["reason"].get<std::string>().find("layer unavailable: "), std::string::npos);
  EXPECT_TRUE(sem["hits"].empty());
}

TEST(ComposeCommand, AnUnknownEmbedderFailsBeforeAnyLayerRuns) {
  ComposeEnv e;
  e.index_everything();
  // Both names must be refused alike, with the name in the error so the user can see which value
  // was rejected.
  for (const char* name : {"onnx-minilm", "nonsense"}) {
    auto r = e.run({"banach", "--embedder", name});
    EXPECT_NE(r.exit_code, 0) << name;
    // The human output begins with `query:`, so its absence shows that no result was printed
    // before the failure.
    EXPECT_EQ(r.out.find("query:"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
  }
}

TEST(ComposeCommand, TwoRunsOnOneProjectAtOnceBothKeepTheirSemanticLayer) {
  ComposeEnv e;
  e.index_everything();
  // `std::launch::async` is needed for the overlap: a deferred task would not start until `get()`,
  // after the second run had already ended.
  auto a = std::async(std::launch::async, [&] { return e.run({"banach", "--format", "json"}); });
  auto b = e.run({"banach", "--format", "json"});
  auto ar = a.get();
  // Checked after both runs have ended, so a failed assertion does not leave the other process
  // running against the fixture.
  for (const auto* r : {&ar, &b}) {
    ASSERT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(nlohmann::json::parse(r->out)["data"]["semantic"]["status"]["kind"], "ok") << r->out;
  }
}

}  // namespace
}  // namespace tamrow::compose
