#include "base/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tamrow::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

mode_t mode_of(const Path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const Path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReadFile, ReadsBytesAndKeepsErrno) {
  TempDir tmp;
  std::string bytes("a\0b\xff\n", 5);
  tmp.write("f.bin", bytes);
  auto r = read_file(tmp / "f.bin");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, bytes);

  auto missing = read_file(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);

  auto dir = read_file(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().sys_errno(), EISDIR);
}

TEST(AtomicWrite, CreatesAndReplacesLeavingNoTemporary) {
  TempDir tmp;
  Path target = tmp / "state.toml";
  ASSERT_TRUE(write_file_atomic(target, "one\n"));
  ASSERT_TRUE(write_file_atomic(target, "two\n"));
  EXPECT_EQ(tmp.read("state.toml"), "two\n");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.toml"});
}

TEST(AtomicWrite, ModeIsSetFromCreation) {
  TempDir tmp;
  UmaskGuard umask(022);
  ASSERT_TRUE(write_file_atomic(tmp / "token", "secret", {.mode = 0600}));
  EXPECT_EQ(mode_of(tmp / "token"), 0600u);
  ASSERT_TRUE(write_file_atomic(tmp / "plain", "x"));
  EXPECT_EQ(mode_of(tmp / "plain"), 0644u);
}

TEST(AtomicWrite, KeepsAnExistingFilesModeExactly) {
  TempDir tmp;
  UmaskGuard umask(022);
  Path doc = tmp.write("paper.tex", "old");
  ASSERT_EQ(::chmod(doc.c_str(), 0666), 0);
  ASSERT_TRUE(write_file_atomic(doc, "new", {.mode = 0600, .keep_existing_mode = true}));
  EXPECT_EQ(mode_of(doc), 0666u);
  EXPECT_EQ(tmp.read("paper.tex"), "new");
  // A file that did not exist gets the given mode.
  ASSERT_TRUE(write_file_atomic(tmp / "fresh.tex", "x", {.mode = 0600, .keep_existing_mode = true}));
  EXPECT_EQ(mode_of(tmp / "fresh.tex"), 0600u);
}

TEST(AtomicWrite, FailureLeavesTargetAndNoTemporary) {
  struct Case {
    const char* name;
    void (*arrange)(const TempDir&);
    const char* target;
    int want_errno;
  } cases[] = {
      // The rename cannot put a file over a directory.
      {"target is a directory",
       [](const TempDir& t) { stdfs::create_directories(t / "entry.toml" / "inner"); }, "entry.toml",
       EISDIR},
      // The temporary's name is taken by a directory that cannot be removed.
      {"temporary blocked",
       [](const TempDir& t) {
         t.write("entry.toml", "old");
         t.write("entry.toml.tmp/keep", "x");
       },
       "entry.toml", EISDIR},
      // A parent that is a file.
      {"parent is a file", [](const TempDir& t) { t.write("file", "old"); }, "file/entry.toml",
       ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.arrange(tmp);
    auto before = names_in(tmp.path());
    std::string old = stdfs::is_regular_file(tmp / "entry.toml") ? tmp.read("entry.toml") : "";
    auto st = write_file_atomic(tmp / c.target, "new");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().sys_errno(), c.want_errno) << st.error().message();
    EXPECT_EQ(names_in(tmp.path()), before);
    if (stdfs::is_regular_file(tmp / "entry.toml")) {
      EXPECT_EQ(tmp.read("entry.toml"), old);
    }
  }
}

TEST(AtomicWrite, StaleOrPlantedTemporaryIsReplacedNotFollowed) {
  TempDir tmp;
  tmp.write("entry.toml.tmp", "left by a crash");
  ASSERT_TRUE(write_file_atomic(tmp / "entry.toml", "new"));
  EXPECT_EQ(tmp.read("entry.toml"), "new");
  EXPECT_FALSE(stdfs::exists(tmp / "entry.toml.tmp"));

  Path victim = tmp.write("victim", "untouched");
  stdfs::create_symlink(victim, tmp / "other.json.tmp");
  ASSERT_TRUE(write_file_atomic(tmp / "other.json", "data"));
  EXPECT_EQ(tmp.read("victim"), "untouched");
  EXPECT_EQ(tmp.read("other.json"), "data");
  EXPECT_FALSE(stdfs::is_symlink(tmp / "other.json"));
}

TEST(AtomicWrite, TemporaryNames) {
  EXPECT_EQ(atomic_tmp_path("lib/k.toml"), Path("lib/k.toml.tmp"));
  EXPECT_EQ(atomic_tmp_path("ocr/k.jsonl", {.tmp_extension = "jsonl.tmp"}), Path("ocr/k.jsonl.tmp"));
  EXPECT_EQ(atomic_tmp_path("emb/k.bin", {.tmp_extension = "bin.tmp"}), Path("emb/k.bin.tmp"));

  AtomicWriteOptions unique{.unique_tmp = true};
  Path a = atomic_tmp_path("d/state.json", unique);
  Path b = atomic_tmp_path("d/state.json", unique);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), Path("d"));
  EXPECT_TRUE(a.filename().string().starts_with(".state.json.")) << a;
  EXPECT_TRUE(a.filename().string().ends_with(".tmp")) << a;
  unique.unique_prefix = ".tamrow-update-";
  EXPECT_TRUE(atomic_tmp_path("bin/tamrow", unique).filename().string().starts_with(".tamrow-update-"));

  TempDir tmp;
  ASSERT_TRUE(write_file_atomic(tmp / "state.json", "{}", {.unique_tmp = true}));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
  ASSERT_TRUE(write_file_atomic(tmp / "k.jsonl", "x", {.tmp_extension = "jsonl.tmp"}));
  EXPECT_EQ(tmp.read("k.jsonl"), "x");
}

TEST(CreateDirs, MakesParentsAndRefusesFiles) {
  TempDir tmp;
  ASSERT_TRUE(create_dirs(tmp / "a/b/c"));
  EXPECT_TRUE(stdfs::is_directory(tmp / "a/b/c"));
  EXPECT_TRUE(create_dirs(tmp / "a/b"));  // already there
  tmp.write("file", "x");
  auto through = create_dirs(tmp / "file/sub");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().sys_errno(), ENOTDIR);
  auto onto = create_dirs(tmp / "file");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().sys_errno(), ENOTDIR);
}

TEST(FileLock, SecondOpenFileDescriptionSeesTheLockHeld) {
  TempDir tmp;
  Path lock_path = tmp / "library.lock";
  auto first = try_lock_exclusive(lock_path);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->held());

  auto second = try_lock_exclusive(lock_path);
  ASSERT_TRUE(second) << "contention must not be an I/O error";
  EXPECT_FALSE(second->has_value());

  (*first)->release();
  auto third = try_lock_exclusive(lock_path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());

  // Moving the lock keeps it held; destroying the holder frees it.
  {
    FileLock moved = std::move(**third);
    auto blocked = try_lock_exclusive(lock_path);
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(blocked->has_value());
  }
  auto blocking = lock_exclusive(lock_path);
  ASSERT_TRUE(blocking);
  EXPECT_TRUE(blocking->held());
  auto while_blocking = try_lock_exclusive(lock_path);
  ASSERT_TRUE(while_blocking);
  EXPECT_FALSE(while_blocking->has_value());
}

TEST(FileLock, OpenFailureIsAnErrorNotContention) {
  TempDir tmp;
  tmp.write("file", "x");
  auto r = try_lock_exclusive(tmp / "file/lock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), ENOTDIR);
  auto b = lock_exclusive(tmp / "missing/lock");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().sys_errno(), ENOENT);
}

std::vector<std::string> listing(const std::vector<WalkEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    const char* t = e.type == EntryType::File        ? "f"
                    : e.type == EntryType::Directory ? "d"
                    : e.type == EntryType::Symlink   ? "l"
                                                     : "o";
    out.push_back(fmt::format("{}{}{} {}", t, e.is_symlink ? "@" : "", e.revisit ? "!" : "",
                              e.relative.string()));
  }
  return out;
}

TEST(Walk, SortedDepthFirstWithTypes) {
  TempDir tmp;
  tmp.write("b/z.txt", "");
  tmp.write("b/a.txt", "");
  tmp.write("a.txt", "");
  tmp.write("B.txt", "");
  stdfs::create_directories(tmp / "c");
  stdfs::create_symlink("b", tmp / "link");
  auto r = walk(tmp.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(listing(*r), (std::vector<std::string>{"f B.txt", "f a.txt", "d b", "f b/a.txt",
                                                   "f b/z.txt", "d c", "l@ link"}));
  EXPECT_EQ((*r)[3].depth, 2);
  EXPECT_EQ((*r)[3].path, tmp / "b/a.txt");

  auto files = walk(tmp.path(), {.include_directories = false});
  ASSERT_TRUE(files);
  EXPECT_EQ(listing(*files),
            (std::vector<std::string>{"f B.txt", "f a.txt", "f b/a.txt", "f b/z.txt", "l@ link"}));
}

TEST(Walk, FollowingLinksEndsOnCyclesAndKeepsDanglingLinks) {
  TempDir tmp;
  tmp.write("d/f.txt", "");
  stdfs::create_symlink("..", tmp / "d/up");          // back to the root: a cycle
  stdfs::create_symlink("d", tmp / "e");              // a second way into d
  stdfs::create_symlink("nowhere", tmp / "dangling");
  auto r = walk(tmp.path(), {.follow_symlinks = true});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(listing(*r), (std::vector<std::string>{"d d", "f d/f.txt", "d@! d/up", "l@ dangling",
                                                   "d@! e"}));
}

TEST(Walk, RootErrorsKeepErrno) {
  TempDir tmp;
  tmp.write("file", "");
  auto missing = walk(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  auto file = walk(tmp / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().sys_errno(), ENOTDIR);
}

}  // namespace
}  // namespace tamrow::fs
