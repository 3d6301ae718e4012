/*
 * Checks how a rustup home is found, how the cargo command is chosen and how the metadata document
 * becomes package rows. Shell scripts in a private directory play `id`, `getent`, `rustup` and
 * `cargo`, and guards on PATH put them before the real programs or in their place. A ToolchainEnv
 * value carries the homes, the cargo path and the time limits. Within a test the calls share that
 * value, the scripts and the temporary directories, and each step changes one of them, so the
 * order of steps matters.
 */
#include "rust-indexer/packages.hpp"
#include "rust-indexer/support.hpp"
#include "rust-indexer/toolchain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamrow::rust_indexer {
namespace {

namespace fsys = std::filesystem;
using testing::FakeBin;
using testing::ScopedPathPrepend;
using testing::TempDir;

// Sets PATH to exactly `value` for one test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // The value is copied at once because the pointer from getenv may no longer hold after setenv
    // changes the same variable.
    if (const char* v = std::getenv("PATH")) old_ = v;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Fake `id` and `getent` answering with a passwd line naming `home`.
void fake_user_db(const FakeBin& bin, const std::string& passwd_line) {
  // Any call other than `id -u` prints nothing and exits non-zero. The number 4242 is the key that
  // the `getent` script below insists on, so the home is found only if one answer is passed to the
  // other.
  bin.add("id", "#!/bin/sh\n[ \"$1\" = -u ] && echo 4242\n");
  // The line is pasted between single quotes in the script, so it must not contain a single quote
  // itself.
  bin.add("getent", "#!/bin/sh\n[ \"$1 $2\" = 'passwd 4242' ] && echo '" + passwd_line + "'\n");
}

// The entry below `toolchains` is what makes a home qualify; the directory alone is not enough.
void with_toolchain(const fsys::path& rustup_home) { fsys::create_directories(rustup_home / "toolchains/nightly-x"); }

ToolchainEnv quick_env() {
  ToolchainEnv env;
  env.limits.probe = std::chrono::milliseconds(2000);
  env.limits.rustup = std::chrono::milliseconds(2000);
  return env;
}

TEST(RustupHome, CandidatesInOrder) {
  TempDir tmp;
  FakeBin bin;
  ScopedPathPrepend path(bin.dir());

  // RUSTUP_HOME without toolchains loses to $HOME/.rustup with one.
  fake_user_db(bin, "u:x:4242:4242::" + (tmp / "passwd-home").string() + ":/bin/sh");
  with_toolchain(tmp / "home/.rustup");
  fsys::create_directories(tmp / "bare");
  ToolchainEnv env = quick_env();
  env.rustup_home = (tmp / "bare").string();
  env.home = (tmp / "home").string();
  EXPECT_EQ(find_rustup_home(env), tmp / "home/.rustup");

  // An empty toolchains directory does not qualify; with no other candidate
  // there is no rustup home.
  fsys::create_directories(tmp / "bare/toolchains");
  // The lookup now reaches the passwd home, which is named by the script but not yet on disk, so a
  // candidate that does not exist is covered too.
  env.home.reset();
  EXPECT_EQ(find_rustup_home(env), std::nullopt);

  // Without HOME, the passwd home of the current user.
  with_toolchain(tmp / "passwd-home/.rustup");
  EXPECT_EQ(find_rustup_home(env), tmp / "passwd-home/.rustup");

  // A passwd line of fewer than six fields adds no candidate.
  fake_user_db(bin, "u:x:4242:4242:" + (tmp / "passwd-home").string());
  // The line now has five fields and the path is the fifth, while the home directory is the sixth.
  // The path that won a moment ago is therefore not taken.
  EXPECT_EQ(find_rustup_home(env), std::nullopt);
}

TEST(RustupHome, AHangingUserDatabaseIsCutShort) {
  TempDir tmp;
  FakeBin bin;
  ScopedPathPrepend path(bin.dir());
  // With exec the sleep takes over the shell's process, so ending the child ends the sleep. A
  // sleep forked by the shell could live on and hold the output pipe open.
  bin.add("id", "#!/bin/sh\nexec sleep 600\n");
  ToolchainEnv env;
  env.limits.probe = std::chrono::milliseconds(200);
  env.rustup_home = (tmp / "r").string();
  with_toolchain(tmp / "r");
  EXPECT_EQ(find_rustup_home(env), tmp / "r");
}

TEST(Rustup, WhichAndTheNightlyCargo) {
  FakeBin bin;
  ScopedPathPrepend path(bin.dir());
  fake_user_db(bin, "u:x:1:1::/nonexistent:/bin/sh");
  ToolchainEnv env = quick_env();

  // The script answers this exact argument list alone, so a match proves the arguments as well.
  // The blanks and the newline around the path have to be trimmed.
  bin.add("rustup", "#!/bin/sh\n[ \"$*\" = 'which --toolchain nightly cargo' ] && printf '  /opt/nightly/cargo \\n'\n");
  EXPECT_EQ(run_rustup(env, {"which", "--toolchain", "nightly", "cargo"}), "/opt/nightly/cargo");
  const ChildCommand nightly = nightly_cargo_command(env);
  EXPECT_EQ(nightly.program, "/opt/nightly/cargo");
  EXPECT_TRUE(nightly.args.empty());
  EXPECT_EQ(nightly.env, (std::vector<std::pair<std::string, std::string>>{{"RUSTUP_TOOLCHAIN", "nightly"}}));

  // A path is printed, but the exit status of 1 makes the answer void.
  bin.add("rustup", "#!/bin/sh\necho /opt/nightly/cargo\nexit 1\n");
  EXPECT_EQ(run_rustup(env, {"which", "cargo"}), std::nullopt);
  const ChildCommand fallback = nightly_cargo_command(env);
  // With no path from rustup the command is plain `cargo`, and the argument `+nightly` selects the
  // toolchain instead of RUSTUP_TOOLCHAIN.
  EXPECT_EQ(fallback.program, "cargo");
  EXPECT_EQ(fallback.args, std::vector<std::string>{"+nightly"});

  // Success with blank output leaves nothing after trimming, which counts as no answer and not as
  // an empty path.
  bin.add("rustup", "#!/bin/sh\necho '   '\n");
  EXPECT_EQ(run_rustup(env, {"which", "cargo"}), std::nullopt);

  // The rustup home found is handed on.
  TempDir home;
  with_toolchain(home / ".rustup");
  env.home = home.path().string();
  const ChildCommand with_home = nightly_cargo_command(env);
  EXPECT_EQ(with_home.env,
            (std::vector<std::pair<std::string, std::string>>{{"RUSTUP_HOME", (home / ".rustup").string()}}));
}

TEST(Packages, ReadingTheMetadataDocument) {
  // The raw strings need the delimiter `j` because the package id ends in `)"`, which would close
  // a plain raw string early.
  const std::string doc =
      R"j({"packages": [)j"
      R"j({"id": "a 1.0.0-alpha.1+abc (path+file:///w/a)", "name": "a", "version": "1.0.0-alpha.1+abc", "manifest_path": "/w/a/Cargo.toml", "targets": [{"kind": ["proc-macro"], "name": "a"}]},)j"
      R"j({"id": "dep 0.1.0", "name": "dep", "version": "0.1.0", "manifest_path": "/d/Cargo.toml", "targets": [{"kind": ["lib"]}]},)j"
      R"j({"id": "b 0.1.0", "name": "b", "version": "0.1.0", "manifest_path": "/w/b/Cargo.toml", "targets": [{"kind": ["bin"]}, {"kind": ["example", "Lib"]}]}],)j"
      R"j("workspace_members": ["b 0.1.0", "a 1.0.0-alpha.1+abc (path+file:///w/a)"], "resolve": null, "version": 1})j";
  // The indented `{not this}` shows that the reader must not start at the first brace it meets.
  auto rows = read_workspace_packages("warning: something\r\n   {not this}\n" + doc + "\r\n");
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  // `dep` gets no row because workspace_members does not list it. The last flag is true for the
  // proc-macro target of `a` and false for `b`, whose `Lib` differs from `lib` in case.
  EXPECT_EQ(*rows, (std::vector<WorkspacePackage>{{"a", "1.0.0-alpha.1+abc", "/w/a/Cargo.toml", true, false, true},
                                                  {"b", "0.1.0", "/w/b/Cargo.toml", true, false, false}}));

  auto none = read_workspace_packages("warning only\n");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "cargo metadata failed: no JSON document on standard output");
  auto bad = read_workspace_packages("{\"packages\": []}");
  ASSERT_FALSE(bad.has_value());
  // The column is that of the closing brace, the sixteenth character, where the object ends
  // without the field.
  EXPECT_EQ(bad.error().text(), "cargo metadata failed: missing field `workspace_members` at line 1 column 16");
}

TEST(Packages, RealCargoMetadataOnTheFixtureWorkspace) {
  if (!testing::rust::real_cargo_available()) GTEST_SKIP() << "Debian's cargo is not installed";
  TempDir tmp;
  const fsys::path ws = testing::rust::copy_fixture_workspace(tmp.path());
  testing::rust::FakeToolchain fake;
  ScopedPathPrepend path(fake.bin());
  auto rows = discover_workspace_packages(ws / "Cargo.toml", quick_env());
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  // The rows hold paths as text, so symbolic links in the temporary directory's path are resolved
  // before comparing.
  const std::string root = fsys::canonical(ws).string();
  // Members only (no row for the virtual root nor the outside path
  // dependency), in cargo's order, the pre-release version kept whole.
  EXPECT_EQ(*rows, (std::vector<WorkspacePackage>{
                       {"alpha", "1.0.0-alpha.1+abc", root + "/alpha/Cargo.toml", true, false, true},
                       {"broken", "0.1.0", root + "/broken/Cargo.toml", true, false, true},
                       {"geo-lib", "0.1.0", root + "/geo-lib/Cargo.toml", true, false, true},
                       {"macros", "0.2.0", root + "/macros/Cargo.toml", true, false, true},
                       {"tool", "0.1.0", root + "/tool/Cargo.toml", true, false, false}}));
}

TEST(Packages, CargoFromTheSearchPathOrNowhere) {
  FakeBin bin;
  bin.add("cargo",
          "#!/bin/sh\n[ \"$1 $2 $3 $4 $5\" = 'metadata --format-version 1 --manifest-path /w/Cargo.toml' ] || exit 9\n"
          "echo '{\"packages\": [], \"workspace_members\": []}'\n");
  ToolchainEnv env = quick_env();
  {
    // The script still runs with this PATH, since its interpreter is an absolute path and it uses
    // shell builtins alone.
    ScopedPath only(bin.dir().string());  // no rustup, no CARGO
    auto rows = discover_workspace_packages("/w/Cargo.toml", env);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    EXPECT_TRUE(rows->empty());
  }
  TempDir empty;
  // The inner guard has already put the old PATH back, so this one saves the real value and then
  // hides the fake cargo too.
  ScopedPath nothing(empty.path().string());
  auto missing = discover_workspace_packages("/w/Cargo.toml", env);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IndexerError::Kind::Metadata);

  bin.add("cargo", "#!/bin/sh\necho 'error: could not find Cargo.toml' >&2\nexit 101\n");
  // PATH still points at the empty directory, so the script can be reached through this absolute
  // path alone.
  env.cargo = (bin.dir() / "cargo").string();  // CARGO when rustup knows nothing
  auto failed = discover_workspace_packages("/w/Cargo.toml", env);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "cargo metadata failed: error: could not find Cargo.toml\n");
}

}  // namespace
}  // namespace tamrow::rust_indexer
