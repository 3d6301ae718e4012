/*
 * Pins down where the data root, the files below it and a project's workspace directory are found,
 * and when old .vorlane names are renamed to .tamrow. Resolving is not a pure lookup: it may
 * rename directories on disk, so the tests work in a temporary HOME or project directory. The
 * fixture clears the root, config and library variables, and table tests add a second EnvGuard per
 * case so that one case's settings are gone before the next.
 */
#include "paths/paths.hpp"

#include "paths/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace tamrow::paths {
namespace {

namespace fsys = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Every test runs with a private HOME and no root or override variables.
class PathsTest : public ::testing::Test {
 protected:
  // Resolving the root can rename .vorlane under HOME, so without a private HOME these tests could
  // move a developer's real data. The variables are cleared because values from the calling shell
  // would override the expected defaults.
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : {"TAMROW_ROOT", "VORLANE_ROOT", "TAMROW_CONFIG", "VORLANE_CONFIG",
                             "TAMROW_LIBRARY", "VORLANE_LIBRARY"})
      env_.unset(name);
  }
  TempDir home_;
  EnvGuard env_;
};

TEST_F(PathsTest, DataRootFromOverridesAndHome) {
  struct Case {
    const char* name;
    std::optional<const char*> root, legacy_root;
    fsys::path want;  // relative to HOME when it starts with "~", else to the current directory
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "~/.tamrow"},
      {"empty primary counts as unset", "", std::nullopt, "~/.tamrow"},
      {"legacy variable", std::nullopt, "/x", "/x"},
      {"primary wins over legacy", "/a", "/b", "/a"},
      {"relative resolved against the current directory", "relative/./dir", std::nullopt, "relative/dir"},
      {"empty primary, empty legacy", "", "", "~/.tamrow"},
  };
  for (const auto& c : cases) {
    // Destroyed at the end of each round, which puts both variables back to the unset state left
    // by SetUp.
    EnvGuard local;
    if (c.root) local.set("TAMROW_ROOT", *c.root);
    if (c.legacy_root) local.set("VORLANE_ROOT", *c.legacy_root);
    auto root = resolve_data_root();
    ASSERT_TRUE(root.has_value()) << c.name;
    const std::string want = c.want.string();
    // For ~/.tamrow, substr(2) drops the tilde and slash, leaving .tamrow below HOME. Path
    // equality compares component by component, so relative/./dir matches only if the resolver has
    // removed the dot.
    const fsys::path expected = want.rfind("~/", 0) == 0 ? home_.path() / want.substr(2)
                                : c.want.is_relative()     ? fsys::current_path() / c.want
                                                           : c.want;
    EXPECT_EQ(*root, expected) << c.name;
  }
}

TEST_F(PathsTest, LegacyDataRootIsRenamedOnceWithItsContents) {
  home_.write(".vorlane/library/entries/a.toml", "x");
  auto root = resolve_data_root();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, home_.path() / ".tamrow");
  EXPECT_EQ(home_.read(".tamrow/library/entries/a.toml"), "x");
  EXPECT_FALSE(fsys::exists(home_.path() / ".vorlane"));
  // The old location is still reported after the rename, though nothing exists there any more.
  EXPECT_EQ(legacy_data_root(), home_.path() / ".vorlane");
}

TEST_F(PathsTest, BothDataRootsPresentLeavesLegacyAlone) {
  home_.write(".vorlane/keep", "old");
  fsys::create_directory(home_.path() / ".tamrow");
  EXPECT_EQ(resolve_data_root().value(), home_.path() / ".tamrow");
  EXPECT_EQ(home_.read(".vorlane/keep"), "old");
}

TEST_F(PathsTest, FailedRenameWarnsAndUsesLegacyInPlace) {
  home_.write(".vorlane/keep", "old");
  // A dangling link counts as absent, yet a directory cannot be renamed
  // over it (ENOTDIR): the take-over fails on every attempt.
  fsys::create_symlink(home_.path() / "nowhere", home_.path() / ".tamrow");
  // The second round shows that a failure is not remembered: the rename is tried again and the
  // whole warning is printed again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ::testing::internal::CaptureStderr();
    auto root = resolve_data_root();
    // Collected before the first assertion, because an ASSERT that returned earlier would leave
    // stderr captured.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, home_.path() / ".vorlane");
    EXPECT_EQ(err, "tamrow: could not migrate " + (home_.path() / ".vorlane").string() + " to " +
                       (home_.path() / ".tamrow").string() +
                       ": Not a directory; using legacy dir in place\n");
  }
}

TEST_F(PathsTest, DerivedPathsHangOffTheRoot) {
  env_.set("TAMROW_ROOT", "/r");
  // The test does not create /r, so these functions must work out their paths without needing the
  // root to exist.
  const std::pair<std::function<Res<Path>()>, const char*> cases[] = {
      {resolve_config_path, "/r/config.toml"},
      {resolve_library_root, "/r/library"},
      {secrets_file_path, "/r/secrets.toml"},
      {credentials_file_path, "/r/credentials.json"},
      {daemon_port_path, "/r/daemon.port"},
      {daemon_token_path, "/r/daemon.token"},
      {daemon_pid_path, "/r/daemon.pid"},
      {rag_dir, "/r/rag"},
      {citation_graph_path, "/r/graph.sqlite"},
      {pdf_ml_hf_cache_dir, "/r/pdf-ml/hf-cache"},
      {pdf_ml_ready_marker_path, "/r/pdf-ml/.ready"},
      {managed_bin_dir, "/r/bin"},
  };
  for (const auto& [fn, want] : cases) EXPECT_EQ(fn().value(), Path(want)) << want;
}

TEST_F(PathsTest, ConfigAndLibraryOverrides) {
  env_.set("TAMROW_ROOT", "/r");
  struct Case {
    const char* var;
    const char* value;
    std::function<Res<Path>()> fn;
    const char* want;
  };
  // A relative override is resolved against the current directory, not the data root. An empty one
  // counts as unset, so the library falls back to the root's own.
  const Case cases[] = {
      {"TAMROW_CONFIG", "/etc/x.toml", resolve_config_path, "/etc/x.toml"},
      {"VORLANE_CONFIG", "rel.toml", resolve_config_path, "rel.toml"},  // under the current directory
      {"TAMROW_LIBRARY", "", resolve_library_root, "/r/library"},
      {"VORLANE_LIBRARY", "/lib", resolve_library_root, "/lib"},
  };
  for (const auto& c : cases) {
    EnvGuard local;
    local.set(c.var, c.value);
    const Path want = Path(c.want).is_relative() ? fsys::current_path() / c.want : Path(c.want);
    EXPECT_EQ(c.fn().value(), want) << c.var << "=" << c.value;
  }
}

TEST_F(PathsTest, EnvVarWithLegacy) {
  struct Case {
    const char* name;
    std::optional<std::string> primary, legacy, want;
  };
  // The two variables treat empty text differently: an empty primary is passed over, while an
  // empty legacy value is returned as it is. A caller therefore gets no value only when the legacy
  // variable is unset or not UTF-8 and the primary is unusable too.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"primary", "p", "l", "p"},
      {"empty primary falls back", "", "l", "l"},
      {"empty legacy is a value", "", "", ""},
      {"bad UTF-8 primary is unset", "\xff", "l", "l"},
      {"bad UTF-8 legacy is unset", std::nullopt, "\xc3", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard local;
    // The unset branch keeps a value from the surrounding environment out of a case that expects
    // none.
    if (c.primary) local.set("TAMROW_T_PRIMARY", *c.primary); else local.unset("TAMROW_T_PRIMARY");
    if (c.legacy) local.set("VORLANE_T_LEGACY", *c.legacy); else local.unset("VORLANE_T_LEGACY");
    EXPECT_EQ(env_var_with_legacy("TAMROW_T_PRIMARY", "VORLANE_T_LEGACY"), c.want) << c.name;
  }
}

TEST_F(PathsTest, WorkspaceDirectoryChoice) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // created before the call; "x/" is a directory
    const char* want;
    std::vector<const char*> after;  // must exist afterwards
  };
  // A directory holding workspace.json outranks a bare one, so an initialised .vorlane is used in
  // place beside an empty .tamrow. The rename happens only when .tamrow is absent, and it takes
  // .vorlane.toml along. If .tamrow.toml already exists, the old file stays rather than replacing
  // it.
  const Case cases[] = {
      {"neither", {}, ".tamrow", {}},
      {"current initialised", {".tamrow/workspace.json", ".vorlane/workspace.json"}, ".tamrow", {}},
      {"legacy initialised beats bare current", {".tamrow/", ".vorlane/workspace.json"}, ".vorlane", {}},
      {"only legacy: renamed", {".vorlane/workspace.json", ".vorlane.toml"}, ".tamrow",
       {".tamrow/workspace.json", ".tamrow.toml"}},
      {"bare current", {".tamrow/"}, ".tamrow", {}},
      {"legacy metadata file beside current", {".tamrow.toml", ".vorlane.toml"}, ".tamrow",
       {".vorlane.toml", ".tamrow.toml"}},
  };
  for (const auto& c : cases) {
    TempDir project;
    // Each file's content is its own name, since only its presence matters here.
    for (std::string f : c.files) {
      if (f.back() == '/')
        fsys::create_directories(project.path() / f);
      else
        project.write(f, f);
    }
    EXPECT_EQ(resolve_workspace_dir(project.path()), project.path() / c.want) << c.name;
    for (const char* a : c.after) EXPECT_TRUE(fsys::exists(project.path() / a)) << c.name << ": " << a;
  }
}

TEST_F(PathsTest, LegacyProjectRenameFailureKeepsLegacyName) {
  TempDir project;
  project.write(".vorlane/workspace.json", "{}");
  // A dangling link named .tamrow: absent to a status read, but a directory
  // cannot replace it, so the legacy workspace is used in place.
  fsys::create_symlink(project.path() / "gone", project.path() / ".tamrow");
  EXPECT_EQ(resolve_workspace_dir(project.path()), project.path() / ".vorlane");
}

}  // namespace
}  // namespace tamrow::paths
