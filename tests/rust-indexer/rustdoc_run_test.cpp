// Choosing the packages of a Cargo workspace (Debian's cargo resolving a
// fixture offline) and documenting them side by side with a fake nightly
// rustdoc: order, skips, the first error, the time limit.

#include "base/files.hpp"
#include "rust-indexer/packages.hpp"
#include "rust-indexer/rustdoc_run.hpp"
#include "rust-indexer/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <tuple>

namespace tamrow::rust_indexer {
namespace {

namespace fsys = std::filesystem;
using testing::ScopedPathPrepend;
using testing::TempDir;
using testing::rust::FakeToolchain;

// The fake toolchain on PATH with a rustup home of one toolchain, offline.
struct Toolchain {
  TempDir tmp, rustup_home;
  FakeToolchain fake;
  ScopedPathPrepend path{fake.bin()};
  ToolchainEnv env;

  Toolchain() {
    ::setenv("CARGO_NET_OFFLINE", "true", 1);
    // Debian's cargo asks `rustc` on PATH, which may be a rustup proxy
    // that knows nothing of the private rustup home below.
    ::setenv("RUSTC", "/usr/bin/rustc", 1);
    fsys::create_directories(rustup_home.path() / "toolchains" / "nightly-x86_64-unknown-linux-gnu");
    env.rustup_home = rustup_home.path().string();
    env.limits.rustdoc = std::chrono::seconds(60);
  }
};

using Row = std::tuple<std::string, bool, bool, bool>;  // name, member, path dep, has lib

std::set<Row> rows_of(const std::vector<WorkspacePackage>& packages) {
  std::set<Row> out;
  for (const auto& p : packages) out.emplace(p.name, p.is_workspace_member, p.is_path_dep, p.has_lib);
  return out;
}

TEST(PackageSelection, IncludeFlagsChooseDependencies) {
  if (!testing::rust::real_cargo_available()) GTEST_SKIP() << "Debian's cargo is not installed";
  Toolchain t;
  const fsys::path ws = testing::rust::copy_deps_workspace(t.tmp.path());
  // The vendored registry is named in the workspace's own cargo
  // configuration, which cargo reads only when it runs there.
  t.env.child_dir = ws;
  const Row app{"app", true, false, true}, helper{"helper", true, false, true}, tool{"tool", true, false, false};
  const Row local{"local-dep", false, true, true}, regdep{"regdep", false, false, true}, devdep{"devdep", false, false, true};
  struct Case {
    PackageSelection selection;
    std::set<Row> want;
  };
  const std::vector<Case> cases = {
      {{false, false}, {app, helper, tool}},
      {{true, false}, {app, helper, tool, local}},
      // A local package with its manifest on disk is a path dependency,
      // never a direct one; a development dependency counts.
      {{false, true}, {app, helper, tool, regdep, devdep}},
      {{true, true}, {app, helper, tool, local, regdep, devdep}},
  };
  for (const auto& c : cases) {
    auto got = discover_workspace_packages(ws / "Cargo.toml", t.env, c.selection);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(rows_of(*got), c.want) << c.selection.include_path_deps << c.selection.include_direct_deps;
  }
  // Members keep the order cargo lists packages in.
  auto members = discover_workspace_packages(ws / "Cargo.toml", t.env);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].name, "app");
  EXPECT_EQ((*members)[2].name, "tool");
  EXPECT_EQ((*members)[0].manifest_path, (ws / "app" / "Cargo.toml").string());
}

TEST(PackageSelection, ReadsMetadataRules) {
  // A local package whose manifest is gone counts as a direct dependency
  // only; a member without its package is refused.
  const std::string with_breaks = R"({"packages":[
    {"id":"m","name":"m","version":"1.0.0","manifest_path":"/nonexistent/m/Cargo.toml","source":null,
     "dependencies":[{"name":"gone","kind":"build"}],"targets":[{"kind":["lib"]}]},
    {"id":"g","name":"gone","version":"2.0.0","manifest_path":"/nonexistent/gone/Cargo.toml","source":null,
     "dependencies":[],"targets":[{"kind":["proc-macro"]}]},
    {"id":"r1","name":"gone","version":"3.0.0","manifest_path":"/x/Cargo.toml","source":"registry+x",
     "dependencies":[],"targets":[{"kind":["bin"]}]},
    {"id":"u","name":"unrelated","version":"1.0.0","manifest_path":"/x/u/Cargo.toml","source":"registry+x",
     "dependencies":[],"targets":[]}],
   "workspace_members":["m"]})";
  std::string doc = with_breaks;
  doc.erase(std::remove(doc.begin(), doc.end(), '\n'), doc.end());  // one line, as cargo prints it
  auto members = read_workspace_packages(doc, {true, false});
  ASSERT_TRUE(members) << members.error().text();
  EXPECT_EQ(rows_of(*members), (std::set<Row>{{"m", true, false, true}}));
  auto direct = read_workspace_packages(doc, {false, true});
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->size(), 3u);
  EXPECT_EQ((*direct)[1].version, "2.0.0");
  EXPECT_EQ((*direct)[2].version, "3.0.0");
  EXPECT_FALSE((*direct)[2].has_lib);

  auto orphan = read_workspace_packages(R"({"packages":[],"workspace_members":["lost 0.1.0"]})");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "cargo metadata failed: workspace member `lost 0.1.0` has no package in the metadata");
}

WorkspacePackage package(const fsys::path& dir, std::string name, bool has_lib = true) {
  fsys::create_directories(dir / name);
  const fsys::path manifest = dir / name / "Cargo.toml";
  std::ofstream(manifest) << "[package]\n";
  return WorkspacePackage{name, "0.1.0", manifest.string(), true, false, has_lib};
}

TEST(ParallelRustdoc, KeepsOrderSkipsAndStopsAtTheFirstError) {
  Toolchain t;
  const fsys::path target = t.tmp.path() / "target";
  std::vector<WorkspacePackage> packages;
  for (const char* name : {"p-0", "p-1", "p-2", "p-3", "p-4", "p-5"}) {
    packages.push_back(package(t.tmp.path(), name));
    t.fake.document(name, "geo_lib.json");
  }
  packages.push_back(package(t.tmp.path(), "bin-only", false));
  t.fake.clear("p-3");  // exits 0 without a document

  auto all = build_rustdoc_artifacts(packages, target, t.env, 3);
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> names;
  for (const auto& a : *all) names.push_back(a.package.name);
  EXPECT_EQ(names, (std::vector<std::string>{"p-0", "p-1", "p-2", "p-4", "p-5"}));
  EXPECT_EQ((*all)[3].json_path, target / "doc" / "p_4.json");
  EXPECT_TRUE(fs::path_exists((*all)[3].json_path));
  EXPECT_EQ(t.fake.calls().find("bin-only"), std::string::npos) << "a binary alone is never documented";

  // One run at a time: the failure stops every later package.
  fsys::remove(t.fake.control() / "calls.log");
  t.fake.fail("p-1", "error: could not compile `p-1`\n");
  t.fake.fail("p-4", "error: the later one\n");
  auto failed = build_rustdoc_artifacts(packages, target, t.env, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "rustdoc subprocess for `p-1` failed (exit 101): error: could not compile `p-1`\n");
  EXPECT_EQ(t.fake.calls(), "p-0\np-1\n");

  // Run side by side, the error is still reported and nothing is returned.
  auto parallel = build_rustdoc_artifacts(packages, target, t.env, 4);
  ASSERT_FALSE(parallel);
  EXPECT_EQ(parallel.error().kind, IndexerError::Kind::Rustdoc);
}

TEST(ParallelRustdoc, AHungRunIsKilledAtItsLimitAndAMissingProgramIsIo) {
  Toolchain t;
  const auto pkg = package(t.tmp.path(), "slow");
  t.fake.hang("slow");
  t.env.limits.rustdoc = std::chrono::milliseconds(300);
  auto hung = build_rustdoc_json(pkg, t.tmp.path() / "target", t.env);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, IndexerError::Kind::Rustdoc);
  EXPECT_EQ(hung.error().status, -1);

  std::atomic<bool> cancel{true};
  t.fake.clear("slow");
  t.fake.hang("slow");
  t.env.limits.rustdoc = std::chrono::seconds(600);
  auto cancelled = build_rustdoc_json(pkg, t.tmp.path() / "target", t.env, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "cancelled");

  // rustup names a cargo that is not there.
  std::ofstream(t.fake.bin() / "rustup", std::ios::trunc) << "#!/bin/sh\necho " << (t.tmp.path() / "no-cargo").string() << "\n";
  auto missing = build_rustdoc_json(pkg, t.tmp.path() / "target", t.env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IndexerError::Kind::Io);
  EXPECT_EQ(missing.error().path, pkg.manifest_path);
}

}  // namespace
}  // namespace tamrow::rust_indexer
