/*
 * Checks writing a file only when its content differs, reading modification times, creating the
 * library's directories, and one fixed migration row. The tests work on real files in a temporary
 * directory; in the rewrite test set_mtime first gives the file an old time, so that a later read
 * tells whether it was written again. Failures are compared by full message, which pins down the
 * path and the system error text a caller sees.
 */
#include "file-routines/file_routines.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace tamrow::file_routines {
namespace {

using testing::TempDir;

// Puts the file's modification time at `secs` plus `nanos`.
void set_mtime(const std::filesystem::path& p, std::int64_t secs, long nanos = 0) {
  timespec times[2] = {{static_cast<time_t>(secs), nanos}, {static_cast<time_t>(secs), nanos}};
  // A fatal assertion in a helper returns from the helper alone; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(WriteIfChanged, RewritesOnlyWhenTheContentDiffers) {
  TempDir dir;
  const auto file = dir.write("a.txt", "hello\n");
  set_mtime(file, 1000);

  ASSERT_TRUE(write_if_changed(file, "hello\n").has_value());
  EXPECT_EQ(*file_mtime(file), 1000);

  // The new text has the same length, so comparing sizes alone would miss the change.
  ASSERT_TRUE(write_if_changed(file, "hellO\n").has_value());
  EXPECT_EQ(dir.read("a.txt"), "hellO\n");
  EXPECT_NE(*file_mtime(file), 1000);

  ASSERT_TRUE(write_if_changed(file, "").has_value());
  EXPECT_EQ(dir.read("a.txt"), "");
}

TEST(WriteIfChanged, CreatesMissingParentsAndNamesWhatFailed) {
  TempDir dir;
  ASSERT_TRUE(write_if_changed(dir / "x/y/z.md", "body").has_value());
  EXPECT_EQ(dir.read("x/y/z.md"), "body");

  // A plain file where a directory is needed.
  dir.write("plain", "");
  auto st = write_if_changed(dir / "plain/sub/f", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "creating " + (dir / "plain/sub").string() + ": Not a directory");

  // A directory where the file should be.
  std::filesystem::create_directories(dir / "isdir");
  st = write_if_changed(dir / "isdir", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "writing " + (dir / "isdir").string() + ": Is a directory");
}

TEST(FileMtime, WholeSecondsAndMissingFiles) {
  TempDir dir;
  const auto file = dir.write("f", "");
  // The extra 0.9 seconds are dropped, not rounded up to 1700000002.
  set_mtime(file, 1700000001, 900000000);
  EXPECT_EQ(*file_mtime(file), 1700000001);
  // A time before 1970 reads as 0, not as a negative number.
  set_mtime(file, -5);
  EXPECT_EQ(*file_mtime(file), 0);

  std::filesystem::create_symlink(file, dir / "link");
  set_mtime(file, 42);
  // The time is that of the link's target, set to 42 after the link was made.
  EXPECT_EQ(*file_mtime(dir / "link"), 42);

  auto missing = file_mtime(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(OpenLibraryLayout, CreatesTheFourDirectoriesAndIsRepeatable) {
  TempDir dir;
  for (int run = 0; run < 2; ++run) {
    auto lib = open_library_layout(dir / "lib");
    ASSERT_TRUE(lib.has_value());
    EXPECT_EQ(lib->root, dir / "lib");
    for (const char* sub : {"entries", "pdfs", "supplements", "embeddings"})
      EXPECT_TRUE(std::filesystem::is_directory(dir / "lib" / sub)) << sub;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "lib/.lock"));

  // A plain file as the root fails with the bare system text, without the path that
  // write_if_changed puts in its errors.
  dir.write("file-root", "");
  auto bad = open_library_layout(dir / "file-root");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Not a directory");
}

TEST(MigratePlan, HookAlreadyPresentRow) {
  const auto row = new_hook_already_present_row();
  EXPECT_EQ(row.action, "hook");
  EXPECT_EQ(row.detail, "every profile already sources it");
  EXPECT_FALSE(row.note.has_value());
}

}  // namespace
}  // namespace tamrow::file_routines
