// Runs of the built `tamrow rust index` on the fixture workspace with the
// fake toolchain: its plain output in every format, `Cargo.toml` as the
// workspace, the run lock, and runs killed at moments spread over a run.
#include "base/files.hpp"
#include "base/process.hpp"
#include "rust-indexer/store.hpp"
#include "rust-indexer/support.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

namespace tamrow::rust_indexer {
namespace {

namespace fsys = std::filesystem;
using testing::Harness;
using testing::HarnessRun;
using testing::TempDir;
using testing::rust::FakeToolchain;

std::string sql(const fsys::path& db, const std::string& query) {
  proc::RunOptions o;
  o.argv = {"sqlite3", db.string(), query};
  auto r = proc::run(o);
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().message());
  return r ? r->out : std::string();
}

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    out.insert(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// One copy of the fixture workspace with its fake toolchain; each Harness
// run over it has its own data root, so several stores can be compared for
// the same workspace path (crate nodes record the path).
struct Workspace {
  TempDir tmp;
  fsys::path ws = testing::rust::copy_fixture_workspace(tmp.path());
  FakeToolchain fake;

  explicit Workspace(bool all_good = true) {
    fake.document("geo-lib", "geo_lib.json");
    fake.document("macros", "macros.json");
    if (all_good)
      fake.document("broken", "broken.json");
    else
      fake.fail("broken", "error: toolchain 'nightly' is not installed\n");
  }
  std::unique_ptr<Harness> harness() const {
    auto h = std::make_unique<Harness>();
    h->prepend_path(fake.bin());
    return h;
  }
  CodeStorePaths paths(const Harness& h) const { return code_store_paths(h.root(), ws); }

  // `tamrow rust index <ws> <extra>`; with `kill_after`, the run is killed
  // (SIGKILL) when it has not ended by then.
  proc::RunResult index(const Harness& h, std::vector<std::string> extra = {},
                        std::optional<std::chrono::milliseconds> kill_after = {}) const {
    HarnessRun run{{"rust", "index", ws.string()}};
    run.args.insert(run.args.end(), extra.begin(), extra.end());
    if (!kill_after) return h.run(run);
    proc::RunOptions o;
    o.argv = {Harness::tamrow_binary().string()};
    o.argv.insert(o.argv.end(), run.args.begin(), run.args.end());
    o.env_replace = h.environment(run);
    o.timeout = *kill_after;
    auto r = proc::run(o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : proc::RunResult{};
  }
  // Every node and edge id of the store.
  std::pair<std::set<std::string>, std::set<std::string>> graph(const Harness& h) const {
    const auto store = paths(h).store;
    return {lines(sql(store, "SELECT id FROM nodes")), lines(sql(store, "SELECT id FROM edges"))};
  }
};

TEST(RustIndexCommand, PlainTextInEveryFormat) {
  if (!testing::rust::real_cargo_available()) GTEST_SKIP() << "Debian's cargo is not installed";
  Workspace w(false);
  auto h = w.harness();
  for (const char* format : {"human", "json"}) {
    auto r = h->run(HarnessRun{{"--format", format, "rust", "index", "--force", w.ws.string()}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "indexed: 2  skipped: 2  failed: 1  already-done: 0  nodes: 37  edges: 52\n") << format;
    EXPECT_NE(r.err.find("  [FAIL] broken \u2014 rustdoc JSON requires nightly"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 package(s) failed to index"), std::string::npos) << r.err;
  }
  // Once repaired, the next run documents only what is missing.
  w.fake.document("broken", "broken.json");
  auto again = w.index(*h);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("  [done] geo-lib (already indexed)\n  [done] macros (already indexed)\n"), std::string::npos)
      << again.err;
  EXPECT_EQ(again.out, "indexed: 1  skipped: 2  failed: 0  already-done: 2  nodes: 4  edges: 5\n");
}

TEST(RustIndexCommand, ACargoTomlArgumentIndexesTheCurrentDirectory) {
  if (!testing::rust::real_cargo_available()) GTEST_SKIP() << "Debian's cargo is not installed";
  Workspace w;
  auto h = w.harness();
  auto r = h->run(HarnessRun{{"rust", "index", "Cargo.toml"}, "", w.ws});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.rfind("indexing workspace: \n", 0), 0u) << r.err;
  // The store is the current directory's, not one keyed by the empty text.
  EXPECT_TRUE(fsys::exists(w.paths(*h).store));
  EXPECT_EQ(w.paths(*h).key, testing::rust::b3sum_hex(fsys::canonical(w.ws).string()).substr(0, 16));
}

// A folder named relative to the current directory: cargo is handed the
// paths as the user gave them, so it must run where the user is, for the
// manifest and for the target directory the documentation is written to.
TEST(RustIndexCommand, ARelativeFolderIsReadFromTheCurrentDirectory) {
  if (!testing::rust::real_cargo_available()) GTEST_SKIP() << "Debian's cargo is not installed";
  TempDir tmp;
  fsys::copy(testing::rust::fixture_dir() / "single", tmp.path() / "cr", fsys::copy_options::recursive);
  FakeToolchain fake;
  fake.document("single-crate", "geo_lib.json");
  Harness h;
  h.prepend_path(fake.bin());
  auto r = h.run(HarnessRun{{"rust", "index", "cr"}, "", tmp.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("discovered 1 packages\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  [ok]  single-crate"), std::string::npos) << r.err;
  EXPECT_TRUE(fsys::exists(tmp.path() / "cr" / "target" / "doc" / "single_crate.json"));
  EXPECT_FALSE(fsys::exists(tmp.path() / "cr" / "cr"));
}

TEST(RustIndexCommand, ASecondRunIsRefused) {
  Workspace w;
  auto h = w.harness();
  ASSERT_TRUE(fs::create_dirs(w.paths(*h).dir));
  auto held = fs::try_lock_exclusive(w.paths(*h).lock);
  ASSERT_TRUE(held && held->has_value());
  auto r = w.index(*h);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("another `tamrow rust index` run is indexing this workspace"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(fsys::exists(w.paths(*h).store));
}

// Kills runs at moments spread over the length of a clean run. After each,
// the store is intact, and a resumed run (or, after --force, a fresh one)
// ends with exactly the graph of a clean run.
TEST(RustIndexCommand, KilledRunsLeaveAStoreThatResumesOrStartsOverCleanly) {
  if (!testing::rust::real_cargo_available()) GTEST_SKIP() << "Debian's cargo is not installed";
  Workspace w;
  auto clean = w.harness();
  const auto start = std::chrono::steady_clock::now();
  auto first = w.index(*clean);
  const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto want = w.graph(*clean);
  ASSERT_FALSE(want.first.empty());

  for (int eighth = 1; eighth <= 7; ++eighth) {
    const auto kill_after = std::max(std::chrono::milliseconds(5), length * eighth / 8);
    for (bool force : {false, true}) {
      auto h = w.harness();
      const auto p = w.paths(*h);
      (void)w.index(*h, {}, kill_after);  // ended by the kill or, if quicker, on its own
      if (fsys::exists(p.store)) {
        EXPECT_EQ(sql(p.store, "PRAGMA integrity_check"), "ok\n");
        // The sidecar is in place whenever the store is.
        EXPECT_TRUE(read_workspace_id_sidecar(p.sidecar).has_value()) << "killed after " << kill_after.count();
      }
      const auto old_id = read_workspace_id_sidecar(p.sidecar);
      auto finished = force ? w.index(*h, {"--force"}) : w.index(*h);
      ASSERT_EQ(finished.exit_code, 0) << "killed after " << kill_after.count() << " ms:\n" << finished.err;
      EXPECT_EQ(w.graph(*h), want) << "killed after " << kill_after.count() << " ms, force " << force;
      auto id = read_workspace_id_sidecar(p.sidecar);
      ASSERT_TRUE(id.has_value());
      if (force) {
        // Nothing of the old store is left: every row carries the new id.
        if (old_id) {
          EXPECT_NE(id->to_string(), old_id->to_string());
        }
        const std::string ws = id->to_string();
        EXPECT_EQ(sql(p.store, "SELECT COUNT(*) FROM nodes WHERE workspace_id != '" + ws + "'"), "0\n");
        EXPECT_EQ(sql(p.store, "SELECT COUNT(*) FROM edges WHERE workspace_id != '" + ws + "'"), "0\n");
      }
    }
  }
}

}  // namespace
}  // namespace tamrow::rust_indexer
