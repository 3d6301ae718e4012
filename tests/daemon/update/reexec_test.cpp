// The re-exec after an install: the built helper swaps its own program
// file as the installer does and re-executes the installed path; the new
// image records what it got.
#include "base/files.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace tamrow::testing {
namespace {

TEST(Reexec, SameProcessSameArgumentsTheInstalledProgramAndNoInheritedDescriptors) {
  TempDir dir;
  const auto target = dir / "tamrow-daemon";
  std::filesystem::copy_file(std::filesystem::path(TAMROW_BINARY_DIR) / "tests/daemon/update/update_reexec_helper",
                             target);
  std::filesystem::create_directory(dir / "record");
  proc::RunOptions o;
  o.argv = {target.string(), (dir / "record").string(), target.string(), "--tcp", "arg with space", ""};
  o.timeout = std::chrono::seconds(60);
  auto r = proc::run(o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(dir.read("record/pid1"), dir.read("record/pid2"));
  EXPECT_EQ(dir.read("record/args"), target.string() + "\n" + (dir / "record").string() + "\n" + target.string() +
                                         "\n--tcp\narg with space\n\n");
  // The installed path, not the renamed old file.
  EXPECT_EQ(dir.read("record/exe"), target.string());
  // Nothing the first image opened (its lock, its log) reached the second.
  const std::string fds = dir.read("record/fds2");
  EXPECT_EQ(fds, dir.read("record/fds1"));
  EXPECT_TRUE(fds.starts_with("0\n1\n2\n")) << fds;
  const std::string held = dir.read("record/held");
  std::size_t start = 0;
  while (start < held.size()) {
    const auto nl = held.find('\n', start);
    const std::string fd = held.substr(start, nl - start);
    EXPECT_EQ(("\n" + fds).find("\n" + fd + "\n"), std::string::npos) << "descriptor " << fd << " survived";
    start = nl + 1;
  }
}

}  // namespace
}  // namespace tamrow::testing
