/*
 * Checks how a program directory is mapped to an install method, first from plain path text, then
 * through symbolic links, and last for the running test program itself. The last test moves the
 * data root through TAMROW_ROOT, since the managed directory is the bin below that root.
 */
#include "paths/install.hpp"

#include "paths/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrow::paths {
namespace {

namespace fsys = std::filesystem;

TEST(InstallTest, ClassifiesByWholeDirectoryComponents) {
  const fsys::path bin = "/home/u/.tamrow/bin";
  struct Case {
    const char* dir;
    InstallMethod want;
  };
  // Names match as whole components and without regard to case, so scoopy and a cargo without its
  // dot do not count. When several match, rank decides and not position: .cargo/scoop/homebrew is
  // Homebrew, and scoop beats .cargo.
  const Case cases[] = {
      {"/usr/local/Cellar/tamrow/1.0/bin", InstallMethod::Homebrew},
      {"/home/linuxbrew/.linuxbrew/bin", InstallMethod::Homebrew},
      {"/opt/HOMEBREW/bin", InstallMethod::Homebrew},
      {"/home/u/scoop/apps/x/.cargo/bin", InstallMethod::Scoop},
      {"/home/u/.cargo/scoop/homebrew", InstallMethod::Homebrew},
      {"/home/u/.cargo/bin", InstallMethod::Cargo},
      {"/home/u/.CARGO/bin", InstallMethod::Cargo},
      {"/home/u/cargo/bin", InstallMethod::Unpacked},
      {"/srv/scoopy/bin", InstallMethod::Unpacked},
      {"/srv/tools", InstallMethod::Unpacked},
      {"/home/u/.tamrow/bin", InstallMethod::Managed},  // neither exists: compared as given
  };
  for (const auto& c : cases) EXPECT_EQ(classify_install_path(c.dir, bin), c.want) << c.dir;
  EXPECT_EQ(install_method_name(InstallMethod::Scoop), "scoop");
}

TEST(InstallTest, ManagedThroughASymbolicLink) {
  testing::TempDir t;
  fsys::create_directories(t.path() / "root/bin");
  fsys::create_directory_symlink(t.path() / "root/bin", t.path() / "link");
  EXPECT_EQ(classify_install_path(t.path() / "link", t.path() / "root/bin"), InstallMethod::Managed);
  EXPECT_EQ(classify_install_path(t.path() / "root/./bin/", t.path() / "root/bin"),
            InstallMethod::Managed);
}

TEST(InstallTest, DetectsTheRunningProgram) {
  testing::TempDir t;
  testing::EnvGuard env;
  const auto exe = current_exe();
  ASSERT_TRUE(exe.has_value());
  // Point the data root's bin at this test program's own directory.
  fsys::create_directory_symlink(exe->parent_path(), t.path() / "bin");
  env.set("TAMROW_ROOT", t.path().string());
  EXPECT_EQ(detect_install_method(), InstallMethod::Managed);

  // Now the managed directory is somewhere else. Where this test program was built is not known,
  // so the check only rules out Managed.
  env.set("TAMROW_ROOT", (t.path() / "elsewhere").string());
  const auto other = detect_install_method();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, InstallMethod::Managed);
}

}  // namespace
}  // namespace tamrow::paths
