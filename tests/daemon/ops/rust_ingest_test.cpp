// Indexing a Cargo workspace into a daemon workspace through the engine:
// Debian's cargo resolves a fixture offline and a fake nightly rustdoc
// writes committed documents. Counts, rows (counted with the sqlite3
// shell), the crate flags, the units in the index, and the refusals. A
// word-bag embedder stands in for the model.

#include "daemon/ops/code_graph.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/rust_ingest.hpp"
#include "daemon/ops/workspaces.hpp"
#include "rag/fake_models.hpp"
#include "rag/index.hpp"
#include "rag/registry.hpp"
#include "rust-indexer/support.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace tamrow::daemon {
namespace {

namespace fsys = std::filesystem;
using hypergraph::Ulid;
using nlohmann::json;
using tamrow::testing::ScopedPathPrepend;
using tamrow::testing::TempDir;
using tamrow::testing::rust::FakeToolchain;

// Runs Cargo workspace ingests through a real engine and checks what they store and what they
// refuse. SetUp() gives each test a new engine, an empty workspace and a copied fixture tree;
// request() builds the manifest request and ingest() passes it on with options_. The outcome is
// then read back from outside the ingest: shell_count() has the sqlite3 program count graph rows,
// and workspace_units() asks the retrieval registry. The fake toolchain settles what rustdoc
// answers for a package, and its call log shows whether it was started at all. The last test needs
// no engine and covers the parsing of the request body.
class RustIngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() returns at once and gtest then leaves out the test body, so nothing runs
    // against the null engine_.
    if (!tamrow::testing::rust::real_cargo_available()) GTEST_SKIP() << "Debian's cargo is not installed";
    ::setenv("CARGO_NET_OFFLINE", "true", 1);
    ::setenv("RUSTC", "/usr/bin/rustc", 1);
    auto engine = new_engine(root_.path() / "data", root_.path() / "no-pdf-worker", std::nullopt);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    // Both fields go together: the flag marks the embedder as settled, so the engine takes the
    // word-bag one and does not go looking for a model.
    engine_->embedder = embedder_;
    engine_->embedder_resolved = true;
    auto ws = create_workspace(*engine_);
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
    cargo_ws_ = tamrow::testing::rust::copy_deps_workspace(tree_.path());
    options_.toolchain.limits.rustdoc = std::chrono::seconds(60);
    options_.rustdoc_threads = 2;
    // Documents are keyed by package name. The fixture's tool package gets none because it has no
    // library. Despite its name, broken.json is a document the ingest accepts: the first test
    // counts local-dep among its three indexed crates.
    fake_.document("app", "geo_lib.json");
    fake_.document("helper", "macros.json");
    fake_.document("local-dep", "broken.json");
  }

  CodeIngestRequest request(bool path_deps = true) {
    return CodeIngestRequest{(cargo_ws_ / "Cargo.toml").string(), path_deps, false};
  }

  // A null ws means the fixture's own workspace; the pointer lets a test name one that does not
  // exist.
  EngineResult<IngestCodeResult> ingest(const CodeIngestRequest& r, const Ulid* ws = nullptr) {
    return ingest_rust_workspace(*engine_, ws ? *ws : ws_, r, options_);
  }

  // Returns the count as text without its newline, so callers compare with "0" or with an earlier
  // count. If the shell cannot be started, the returned words match no count, and std::stoul
  // throws on them.
  std::string shell_count(const std::string& table) {
    const std::string command = fmt::format("sqlite3 -readonly '{}' 'SELECT COUNT(*) FROM {}'",
                                            workspace_db_path(*engine_, ws_).string(), table);
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // A non-zero exit, for instance from a missing table or no sqlite3 program, fails the test
    // here instead of passing as an empty count.
    EXPECT_EQ(::pclose(p), 0) << command;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::size_t workspace_units() {
    rag::UnitFilter f;
    f.project = ws_.to_string();
    auto ids = rag::select_unit_ids(*engine_->rag->registry, f);
    EXPECT_TRUE(ids);
    return ids ? ids->size() : 0;
  }

  // Declared first and so destroyed last: the engine lets go of its files before the directories
  // are removed.
  TempDir root_, tree_;
  FakeToolchain fake_;
  // The initializer reads fake_, so this member must stay declared after it.
  ScopedPathPrepend path_{fake_.bin()};
  std::shared_ptr<tamrow::testing::BagEmbedder> embedder_ = std::make_shared<tamrow::testing::BagEmbedder>();
  std::shared_ptr<Engine> engine_;
  Ulid ws_;
  fsys::path cargo_ws_;
  RustIngestOptions options_;
};

TEST_F(RustIngestTest, IndexesTheChosenCratesAndAnUnchangedRepeatWritesNothing) {
  auto first = ingest(request());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->crates_indexed, 3u);  // app, helper, local-dep; tool has no library
  EXPECT_GT(first->items, 40u);
  EXPECT_GT(first->edges, 40u);
  // Crates share the nodes of external declarations: fewer rows than drafts.
  const std::string nodes = shell_count("nodes"), edges = shell_count("edges");
  EXPECT_GT(std::stoul(nodes), 30u);
  EXPECT_LE(std::stoul(nodes), first->items);
  EXPECT_LE(std::stoul(edges), first->edges);
  const std::size_t units = workspace_units();
  EXPECT_GT(units, 10u);

  auto crates = list_code_crates(*engine_, ws_);
  ASSERT_TRUE(crates);
  // The flags stay json values: a null or a string then shows up as a difference from the expected
  // boolean and does not throw in a conversion.
  std::map<std::string, std::pair<json, json>> flags;  // name -> member, path dep
  for (const auto& c : *crates) flags[c["name"]] = {c["is_workspace_member"], c["is_path_dep"]};
  EXPECT_EQ(flags, (std::map<std::string, std::pair<json, json>>{
                       {"app", {true, false}}, {"helper", {true, false}}, {"local-dep", {false, true}}}));

  auto second = ingest(request());
  ASSERT_TRUE(second) << second.error().message();
  // The totals count crates and drafts handled, not rows written. An unchanged repeat therefore
  // reports the same numbers, and the proof that nothing was added lies in the row and unit counts
  // below.
  EXPECT_EQ(second->crates_indexed, first->crates_indexed);
  EXPECT_EQ(second->items, first->items);
  EXPECT_EQ(second->edges, first->edges);
  EXPECT_EQ(shell_count("nodes"), nodes);
  EXPECT_EQ(shell_count("edges"), edges);
  EXPECT_EQ(workspace_units(), units);

  // The query finds the deprecated function of the geo_lib document.
  auto query = rust_indexer::read_code_query(R"(items where kind = "fn" and has_attr "deprecated")");
  ASSERT_TRUE(query);
  auto ids = execute_code_query(*engine_, ws_, *query);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1u);
}

// app and local-dep have usable documents in the same run, so the zero counts show that one failed
// crate holds back the others too.
TEST_F(RustIngestTest, AFailedRustdocRunWritesNothing) {
  fake_.fail("helper", "error: could not compile `helper`\n");
  auto failed = ingest(request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().http_status(), 500u);
  EXPECT_EQ(failed.error().message(),
            "indexer: rustdoc subprocess for `helper` failed (exit 101): error: could not compile `helper`\n");
  EXPECT_EQ(shell_count("nodes"), "0");
  EXPECT_EQ(shell_count("edges"), "0");
  EXPECT_EQ(workspace_units(), 0u);

  // A document of another format version is refused as well, before any write.
  fake_.document("helper", "wrong_version.json");
  // Giving helper a document also lifts the failure set above; otherwise the exit 101 message
  // would come back here.
  auto mismatch = ingest(request());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().http_status(), 500u);
  EXPECT_NE(mismatch.error().message().find("indexer: format_version mismatch"), std::string::npos);
  EXPECT_EQ(shell_count("nodes"), "0");
}

// The manifest in this first request is a good one, so the unknown workspace alone causes the
// refusal, and it does so before cargo metadata or rustdoc could matter.
TEST_F(RustIngestTest, RefusesUnknownWorkspacesAndManifestsThatAreNoAbsoluteCargoToml) {
  const Ulid unknown = Ulid::generate();
  auto missing = ingest(request(), &unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "workspace not found: " + unknown.to_string());
  EXPECT_EQ(fake_.calls(), "") << "no program runs for an unknown workspace";

  std::ofstream(tree_.path() / "Other.toml") << "[package]\n";
  struct Case {
    std::string manifest;
    std::string message;
  };
  // Each path passes the checks before the one it aims at: Other.toml is absolute and exists but
  // has the wrong name, and nowhere/Cargo.toml has the right name but no file.
  const std::vector<Case> cases = {
      {"ws/Cargo.toml", R"(bad request: manifest_path "ws/Cargo.toml" is not an absolute path)"},
      {"", R"(bad request: manifest_path "" is not an absolute path)"},
      {(tree_.path() / "Other.toml").string(),
       fmt::format(R"(bad request: manifest_path "{}" does not name a Cargo.toml)", (tree_.path() / "Other.toml").string())},
      {(tree_.path() / "nowhere" / "Cargo.toml").string(),
       fmt::format(R"(bad request: manifest_path "{}" is not an existing regular file)",
                   (tree_.path() / "nowhere" / "Cargo.toml").string())},
  };
  for (const auto& c : cases) {
    auto refused = ingest(CodeIngestRequest{c.manifest, true, true});
    ASSERT_FALSE(refused) << c.manifest;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(refused.error().http_status(), 400u);
  }
  // A directory called Cargo.toml is absolute and rightly named, so the regular-file check has to
  // catch it.
  fsys::create_directories(tree_.path() / "dir" / "Cargo.toml");
  auto directory = ingest(CodeIngestRequest{(tree_.path() / "dir" / "Cargo.toml").string(), false, false});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().http_status(), 400u);
  EXPECT_EQ(fake_.calls(), "");
}

TEST_F(RustIngestTest, AWorkspaceOfBinariesIndexesNothing) {
  const fsys::path bins = tree_.path() / "bins";
  fsys::create_directories(bins / "src");
  // The empty [workspace] table makes this package its own root, which keeps cargo from searching
  // the parent directories for one.
  std::ofstream(bins / "Cargo.toml") << "[package]\nname = \"only-bin\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[workspace]\n";
  std::ofstream(bins / "src" / "main.rs") << "fn main() {}\n";
  auto r = ingest(CodeIngestRequest{(bins / "Cargo.toml").string(), true, true});
  ASSERT_TRUE(r) << r.error().message();
  // The doubled braces are fmt escapes. The duration differs from run to run, so it is taken from
  // the result itself.
  EXPECT_EQ(code_ingest_result_json(*r),
            fmt::format(R"({{"crates_indexed":0,"duration_ms":{},"edges":0,"items":0}})", r->duration_ms));
  EXPECT_EQ(fake_.calls(), "");
}

// Unknown keys such as "other" are ignored and both flags default to false, but a body without
// manifest_path is refused.
TEST(CodeIngestRequestBody, ReadsFlagsWithDefaults) {
  auto only = parse_code_ingest_request(R"({"manifest_path":"/a/Cargo.toml","other":1})");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->manifest_path, "/a/Cargo.toml");
  EXPECT_FALSE(only->include_path_deps);
  EXPECT_FALSE(only->include_direct_deps);
  auto both = parse_code_ingest_request(R"({"manifest_path":"/a/Cargo.toml","include_direct_deps":true})");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->include_direct_deps);
  EXPECT_FALSE(parse_code_ingest_request(R"({"include_path_deps":true})"));
}

}  // namespace
}  // namespace tamrow::daemon
