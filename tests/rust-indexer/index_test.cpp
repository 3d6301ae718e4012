/*
 * Runs the indexer from end to end on a copied workspace and checks its progress text, summary,
 * stored ids and errors. IndexFixture puts a scripted toolchain first on PATH, so the outcome of
 * each package is chosen by the test while real cargo is still needed for the full runs. One
 * fixture is run several times against the same data root, which is how resuming and starting over
 * are exercised. Separate tests cover the lock, a missing manifest, the search for the workspace
 * root and a real nightly toolchain.
 */
#include "base/files.hpp"
#include "base/process.hpp"
#include "rust-indexer/index.hpp"
#include "rust-indexer/store.hpp"
#include "rust-indexer/support.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tamrow::rust_indexer {
namespace {

namespace fsys = std::filesystem;
using testing::ScopedPathPrepend;
using testing::TempDir;
using testing::rust::FakeToolchain;

// One workspace copy, a data root and the fake toolchain on PATH.
struct IndexFixture {
  // The order of the members matters: path takes its directory from fake, so fake has to be built
  // first, and path is destroyed before it.
  TempDir tmp, data;
  fsys::path ws;
  FakeToolchain fake;
  ScopedPathPrepend path{fake.bin()};
  std::string progress, summary;

  // The workspace is copied because a run writes into its target directory. Only geo-lib and
  // macros get documents and broken gets a failure; alpha is left unscripted and produces no
  // output, which the indexer reports as a skip.
  IndexFixture() {
    ws = testing::rust::copy_fixture_workspace(tmp.path());
    fake.document("geo-lib", "geo_lib.json");
    fake.document("macros", "macros.json");
    fake.fail("broken", "error: toolchain 'nightly-x86_64-unknown-linux-gnu' is not installed\n");
  }

  // Both texts are cleared first, so a test can compare the complete output of its latest run. The
  // data root pointer lets the same workspace be indexed into a second, separate store.
  Res<IndexSummary> run(bool force = false, std::chrono::milliseconds rustdoc_limit = std::chrono::seconds(60),
                        const fsys::path* data_root = nullptr) {
    progress.clear();
    summary.clear();
    IndexOptions o;
    o.force = force;
    o.data_root = data_root ? *data_root : data.path();
    o.toolchain.limits.rustdoc = rustdoc_limit;
    return run_index(ws, o, IndexOutput{[this](std::string_view t) { progress += t; },
                                        [this](std::string_view t) { summary += t; }});
  }
  CodeStorePaths paths(const fsys::path* data_root = nullptr) const {
    return code_store_paths(data_root ? *data_root : data.path(), ws);
  }
};

// The ids of every node and edge of a store, via the sqlite3 program.
std::set<std::string> stored_ids(const fsys::path& store, const char* table) {
  proc::RunOptions o;
  o.argv = {"sqlite3", store.string(), std::string("SELECT id FROM ") + table};
  auto r = proc::run(o);
  EXPECT_TRUE(r && r->success());
  std::set<std::string> ids;
  // The view points into the output held by r, which therefore has to stay alive until the loop
  // ends.
  std::string_view out = r ? std::string_view(r->out) : std::string_view();
  while (!out.empty()) {
    const auto nl = out.find('\n');
    // Without a final newline nl is npos, and substr then takes the rest as the last id before the
    // loop stops.
    ids.emplace(out.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return ids;
}

// The stages build on each other: a first run with one failure, a resumed run after the repair, a
// clean run elsewhere, then a forced one. Each leaves the state that the next compares against, so
// they cannot be reordered or split without rebuilding it.
TEST(IndexRun, IndexesResumesAndStartsOver) {
  if (!testing::rust::real_cargo_available()) GTEST_SKIP() << "Debian's cargo is not installed";
  IndexFixture f;
  const auto p = f.paths();

  auto first = f.run();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "1 package(s) failed to index");
  EXPECT_EQ(f.progress,
            "indexing workspace: " + f.ws.string() + "\n" + "store: " + p.store.string() + "\n" +
                "discovered 5 packages\n"
                "  [skip] alpha (rustdoc exited 0 with no output)\n"
                "  [FAIL] broken \u2014 rustdoc JSON requires nightly; install via: rustup toolchain install nightly\n"
                "  [ok]  geo-lib                                  nodes=   33 edges=   48\n"
                "  [ok]  macros                                   nodes=    4 edges=    4\n"
                "  [skip] tool (no lib target)\n"
                "  [link] same_decl edges: linked=3 ambiguous=0 unresolved=4\n");
  // The totals are sums over the two indexed packages: 33 + 4 = 37 nodes and 48 + 4 = 52 edges.
  // The 3 linked same_decl edges are not included. The skipped ones are alpha and tool.
  EXPECT_EQ(f.summary, "indexed: 2  skipped: 2  failed: 1  already-done: 0  nodes: 37  edges: 52\n");
  // The fake checked every argument and the target directory.
  EXPECT_EQ(f.fake.calls(), "alpha\nbroken\ngeo-lib\nmacros\n");
  EXPECT_TRUE(fsys::exists(f.ws / "target/doc/geo_lib.json"));
  auto sidecar_id = read_workspace_id_sidecar(p.sidecar);
  ASSERT_TRUE(sidecar_id.has_value());

  // The second run resumes: done packages are not documented again, the
  // repaired one is, and a citation node it shares is not counted twice.
  f.fake.document("broken", "broken.json");
  // Of 5 packages 2 are done, which leaves 3 candidates: alpha, broken and tool. A package that
  // was skipped or failed is thus tried again, and the summary counts only what this run added.
  auto second = f.run();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(f.progress,
            "resuming workspace: " + f.ws.string() + "\n" + "store: " + p.store.string() + "\n" +
                "discovered 5 packages\n"
                "resume: 2 crates already indexed; 3 candidates remaining\n"
                "  [skip] alpha (rustdoc exited 0 with no output)\n"
                "  [ok]  broken                                   nodes=    4 edges=    5\n"
                "  [done] geo-lib (already indexed)\n"
                "  [done] macros (already indexed)\n"
                "  [skip] tool (no lib target)\n"
                "  [link] same_decl edges: linked=3 ambiguous=0 unresolved=4\n");
  EXPECT_EQ(f.summary, "indexed: 1  skipped: 2  failed: 0  already-done: 2  nodes: 4  edges: 5\n");
  // Resuming must keep the workspace id.
  EXPECT_EQ(read_workspace_id_sidecar(p.sidecar)->to_string(), sidecar_id->to_string());

  // A resumed run ends where a clean run in one go ends.
  TempDir clean;
  const fsys::path clean_root = clean.path();
  // A different data root gives an empty store, so this run indexes all three packages in one go
  // for comparison.
  auto once = f.run(false, std::chrono::seconds(60), &clean_root);
  ASSERT_TRUE(once.has_value());
  // Comparing ids across two stores works only if a node's id does not depend on the run or the
  // workspace id that created it. The forced run below relies on the same property.
  EXPECT_EQ(stored_ids(p.store, "nodes"), stored_ids(f.paths(&clean_root).store, "nodes"));
  EXPECT_EQ(stored_ids(p.store, "edges"), stored_ids(f.paths(&clean_root).store, "edges"));

  // --force starts over under a new workspace id, with the same graph.
  const auto before = stored_ids(p.store, "nodes");
  auto forced = f.run(true);
  ASSERT_TRUE(forced.has_value());
  // rfind with start 0 can match only at the beginning, so this checks the prefix without
  // searching the text.
  EXPECT_EQ(f.progress.rfind("--force: removing existing store at " + p.store.string() + "\nindexing workspace: ", 0), 0u)
      << f.progress;
  // These totals equal the first two runs together: 37 + 4 = 41 nodes and 52 + 5 = 57 edges.
  EXPECT_EQ(f.summary, "indexed: 3  skipped: 2  failed: 0  already-done: 0  nodes: 41  edges: 57\n");
  EXPECT_NE(read_workspace_id_sidecar(p.sidecar)->to_string(), sidecar_id->to_string());
  EXPECT_EQ(stored_ids(p.store, "nodes"), before);
}

// In each row only broken misbehaves. The message is taken from its stderr: the error line without
// its carriage return, a note when there is no output, or the install hint when nightly is
// mentioned, even if another line follows it. A document in the wrong format is reported as a
// parse failure although rustdoc itself succeeded.
TEST(IndexRun, RustdocFailuresAreReportedPerPackage) {
  if (!testing::rust::real_cargo_available()) GTEST_SKIP() << "Debian's cargo is not installed";
  IndexFixture f;
  // Only the hanging case runs under a short limit; the others allow real
  // cargo a minute, so a loaded machine cannot turn them into time-outs.
  const auto lax = std::chrono::milliseconds(60'000);
  const struct {
    std::function<void(const FakeToolchain&)> setup;
    std::string line;
    std::chrono::milliseconds limit;
  } cases[] = {
      {[](const FakeToolchain& t) { t.fail("broken", ""); }, "  [FAIL] broken \u2014 rustdoc: (no stderr)\n", lax},
      {[](const FakeToolchain& t) { t.fail("broken", "warning: x\nerror: could not compile\r\n"); },
       "  [FAIL] broken \u2014 rustdoc: error: could not compile\n", lax},
      {[](const FakeToolchain& t) { t.fail("broken", "the nightly channel is gone\nbye\n"); },
       "  [FAIL] broken \u2014 rustdoc JSON requires nightly; install via: rustup toolchain install nightly\n", lax},
      {[](const FakeToolchain& t) { t.hang("broken"); },
       "  [FAIL] broken \u2014 rustdoc did not finish within 5 s; raise TAMROW_RUSTDOC_TIMEOUT_SECS to allow "
       "longer runs\n",
       std::chrono::milliseconds(5'000)},
      {[](const FakeToolchain& t) { t.document("broken", "wrong_version.json"); },
       "  [FAIL] broken \u2014 parse: format_version mismatch: rustdoc emitted 61, indexer pinned to 60; bump the "
       "toolchain or `tamrow-rustdoc-reader` to match\n",
       lax},
  };
  for (const auto& c : cases) {
    c.setup(f.fake);
    // Forced, because a resumed run would report geo-lib as done and the check for its ok line
    // below would fail. The fake is shared by the rows, so each setup has to replace the one
    // before.
    auto r = f.run(true, c.limit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "1 package(s) failed to index");
    EXPECT_NE(f.progress.find(c.line), std::string::npos) << f.progress;
    // The other packages are stored and linked all the same.
    EXPECT_NE(f.progress.find("  [ok]  geo-lib "), std::string::npos);
    EXPECT_NE(f.progress.find("linked=3 ambiguous=0 unresolved=4"), std::string::npos);
  }
}

// The lock must be tried before anything is written or printed: the refused run leaves no store,
// no sidecar and no progress text. It is also refused before cargo is needed, so there is no skip
// here.
TEST(IndexRun, ASecondRunIsRefusedWhileTheFirstHoldsTheLock) {
  IndexFixture f;
  const auto p = f.paths();
  // The lock file lives in the store directory, which no run has created yet.
  ASSERT_TRUE(fs::create_dirs(p.dir));
  auto held = fs::try_lock_exclusive(p.lock);
  // The outer value reports an error while locking, the inner one whether the lock was obtained.
  // Keeping held in scope keeps the lock during the run below.
  ASSERT_TRUE(held && held->has_value());
  auto r = f.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "another `tamrow rust index` run is indexing this workspace (it holds " +
                                     p.lock.string() + "); wait for it to finish");
  EXPECT_FALSE(fsys::exists(p.store));
  EXPECT_FALSE(fsys::exists(p.sidecar));
  EXPECT_TRUE(f.progress.empty());
}

// Covers a directory with no Cargo.toml: the run must fail with the path it looked for.
TEST(IndexRun, ResumingWithoutSidecarOrManifestFails) {
  IndexFixture f;
  TempDir bare;
  IndexOptions o;
  o.data_root = f.data.path();
  auto no_manifest = run_index(bare.path(), o, IndexOutput{[](std::string_view) {}, [](std::string_view) {}});
  ASSERT_FALSE(no_manifest.has_value());
  EXPECT_EQ(no_manifest.error().message(), "no Cargo.toml at " + (bare / "Cargo.toml").string());
}

// The manifests are nested, so the deep directory must resolve to ws/pkg and not go on to ws. A
// file resolves through its directory, and a path that does not exist still walks up through its
// parents.
TEST(WorkspaceRoot, WalksUpToTheNearestManifest) {
  TempDir tmp;
  fsys::create_directories(tmp / "ws/pkg/src/deep");
  tmp.write("ws/Cargo.toml", "");
  tmp.write("ws/pkg/Cargo.toml", "");
  tmp.write("ws/pkg/src/lib.rs", "");
  EXPECT_EQ(resolve_workspace_root(tmp / "ws/pkg/src/deep").value(), tmp / "ws/pkg");
  EXPECT_EQ(resolve_workspace_root(tmp / "ws/Cargo.toml").value(), tmp / "ws");
  EXPECT_EQ(resolve_workspace_root(tmp / "ws/pkg/src/lib.rs").value(), tmp / "ws/pkg");
  EXPECT_EQ(resolve_workspace_root(tmp / "ws/missing/dir").value(), tmp / "ws");

  const fsys::path old = fsys::current_path();
  // The working directory belongs to the whole process. The checks up to its restoration are not
  // fatal, so a mismatch does not return early and leave later tests in a directory that is about
  // to be deleted.
  fsys::current_path(tmp / "ws");
  EXPECT_EQ(resolve_workspace_root(fsys::path("Cargo.toml")).value(), fsys::path(""));  // the empty path
  // With no path given, the search starts at the working directory.
  EXPECT_EQ(resolve_workspace_root(std::nullopt).value(), tmp / "ws");
  fsys::current_path(old);

  // Relies on there being no Cargo.toml in /proc or in the root directory; the message repeats the
  // path as it was given.
  auto none = resolve_workspace_root(fsys::path("/proc/self"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no Cargo.toml found walking up from /proc/self");
}

}  // namespace
}  // namespace tamrow::rust_indexer

namespace tamrow::rust_indexer {
namespace {

// With a real nightly toolchain installed, its rustdoc either writes the
// pinned format (the crate is indexed) or another one (the package fails
// with the mismatch naming the emitted version).
TEST(IndexRun, RealNightlyToolchainWhenInstalled) {
  ToolchainEnv env = ToolchainEnv::from_process();
  if (!run_rustup(env, {"which", "--toolchain", "nightly", "cargo"})) GTEST_SKIP() << "no nightly toolchain";
  TempDir tmp, data;
  // Copied so that build output does not land in the fixture directory.
  fsys::copy(testing::rust::fixture_dir() / "single", tmp / "single", fsys::copy_options::recursive);
  // A real toolchain may be slow, so the limit is far above the one used with the fake.
  env.limits.rustdoc = std::chrono::minutes(10);
  std::string progress;
  auto r = run_index(tmp / "single", IndexOptions{false, data.path(), env},
                     IndexOutput{[&](std::string_view t) { progress += t; }, [](std::string_view) {}});
  const bool indexed = progress.find("  [ok]  single-crate ") != std::string::npos;
  const bool mismatch =
      progress.find("  [FAIL] single-crate \u2014 parse: format_version mismatch: rustdoc emitted ") != std::string::npos;
  // Exactly one of the two outcomes must appear; neither or both is a failure, and so is any other
  // error from rustdoc.
  EXPECT_TRUE(indexed != mismatch) << progress;
  // The result has to agree with the progress text: a mismatch must fail the whole run, not just
  // print a line.
  EXPECT_EQ(r.has_value(), indexed) << progress;
}

}  // namespace
}  // namespace tamrow::rust_indexer
